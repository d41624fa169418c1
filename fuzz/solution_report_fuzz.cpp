// Feeds arbitrary bytes, as the standard output of a Solution's synchronize or test run, to the
// reader of its completion report. A failure is one of the report's two texts; a report,
// written back as the object it says, reads to the same report.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "fuzz_check.hpp"
#include "package_center/authoring/completion_receipts.hpp"

namespace json = vexo::json;
namespace solution = vexo::desktop::package_center::authoring::solution;
using vexo::fuzz::check;

namespace {

template <class T>
void put(json::Value& object, std::string key, const std::optional<T>& member) {
  if (member) object.set(std::move(key), json::to_value(*member));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto report = solution::decode_solution_report(vexo::fuzz::text_of(data, size));
  if (!report) {
    check(report.error() == solution::kNoReportText || report.error() == solution::kNotSuccessText);
    return 0;
  }
  json::Value written = json::Object{};
  written.set("ok", true);
  put(written, "source", report->source);
  put(written, "path", report->path);
  put(written, "id", report->id);
  put(written, "version", report->version);
  put(written, "check", report->check);
  put(written, "compiled", report->compiled);
  put(written, "qualification", report->qualification);
  put(written, "updated", report->updated);
  auto again = solution::decode_solution_report(json::write_compact(written));
  check(again && *again == *report);
  return 0;
}
