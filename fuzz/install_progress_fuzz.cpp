// Feeds arbitrary bytes, as the package tool's standard error, to the install progress reader:
// in chunks of the size the first byte gives, a clock moving 700 ms per chunk, to a setup job.
// The job's message is only ever one of the installer's phases, its download record only ever a
// progress record, and the failure text of the same output is one of its lines (never a
// progress record) or the runner's own text.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_check.hpp"
#include "package_center/install_progress.hpp"

namespace json = vexo::json;
namespace pc = vexo::desktop::package_center;
using vexo::fuzz::check;

namespace {

constexpr std::string_view kInitialMessage = "Downloading and verifying\u2026";
constexpr std::string_view kRunnerText = "the installer failed";

bool is_phase_message(std::string_view message) {
  return message == kInitialMessage || message == "Verifying signed model\u2026" ||
         message == "Installing model\u2026" || message == "Downloading model\u2026";
}

void check_job(const pc::JobEntry& job) {
  const auto snapshot = job.copy();
  check(is_phase_message(snapshot.message));
  const json::Value* download = snapshot.setup_result->find("download");
  if (!download) return;
  const json::Value* protocol = download->find("protocol");
  check(protocol && protocol->is_string() && protocol->as_string() == pc::kInstallProgressProtocol);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t chunk = data[0] + 1u;
  std::string_view text = vexo::fuzz::text_of(data + 1, size - 1);

  pc::PackageCenterJobSnapshot initial;
  initial.id = "setup-1-1";
  initial.operation = pc::PackageCenterJobOperation::SetupInstallation;
  initial.message = std::string(kInitialMessage);
  initial.setup_result = json::Value(json::Object{});
  auto [job, receiver] = pc::new_job(initial);
  auto now = std::chrono::steady_clock::time_point(std::chrono::seconds(10));
  const pc::RateClock clock = [&now] { return now; };
  pc::InstallProgressStream stream;
  for (std::string_view rest = text; !rest.empty();) {
    const auto piece = rest.substr(0, chunk);
    rest.remove_prefix(piece.size());
    pc::drain_install_progress(*job, piece, stream, clock);
    now += std::chrono::milliseconds(700);
    check_job(*job);
  }
  check(stream.line.size() <= pc::kProgressLineMaxBytes);

  const std::string failure = pc::install_failure_text(text, kRunnerText);
  if (failure != kRunnerText) {
    check(failure.find('\n') == std::string::npos);
    check(text.find(failure) != std::string_view::npos);
    auto value = json::parse(failure);
    const json::Value* protocol = value && value->is_object() ? value->find("protocol") : nullptr;
    check(!protocol || !protocol->is_string() ||
          protocol->as_string() != pc::kInstallProgressProtocol);
  }
  return 0;
}
