/*
 * Turns the printed output of a finished run into a typed receipt or report. Both decoders trim
 * the text, parse it as one JSON value and pick members leniently, but only the Solution decoder
 * insists on a true "ok".
 */
#include "package_center/authoring/completion_receipts.hpp"

#include "vexo/foundation/text.hpp"

namespace vexo::desktop::package_center::authoring {
namespace {

// The member `key` of an object read as a T; absent when missing or of another type.
template <class T>
std::optional<T> member_as(const json::Value& object, std::string_view key) {
  const json::Value* member = object.is_object() ? object.find(key) : nullptr;
  if (!member) return std::nullopt;
  // A record is read whole or not at all: {"suites":2,"cases":5} lacks "passedCases", so the
  // counts are absent instead of showing 0 passed.
  auto read = json::from_value<T>(*member);
  if (!read) return std::nullopt;
  return std::move(*read);
}

std::optional<std::string> string_member(const json::Value& object, std::string_view key) {
  const json::Value* member = object.is_object() ? object.find(key) : nullptr;
  if (!member || !member->is_string()) return std::nullopt;
  return member->as_string();
}

// Strict on type: 1 and "true" both count as not ok.
bool ok_is_true(const json::Value& value) {
  const json::Value* ok = value.is_object() ? value.find("ok") : nullptr;
  return ok && ok->is_bool() && ok->as_bool();
}

}  // namespace

// {"ok":false} still decodes successfully, with ok false, so the caller must test that field.
TextResult<ScaffoldReceipt> decode_scaffold_receipt(std::string_view output) {
  auto value = json::parse(trim_unicode_whitespace(output));
  if (!value) return failure(kNoCompletionReceiptText);
  const auto text = [&value](std::string_view key) { return string_member(*value, key); };
  // Positional initialisation: the order must match the struct's fields, and swapping two strings
  // would still compile.
  return ScaffoldReceipt{ok_is_true(*value),     text("path"),      text("id"),
                         text("name"),           text("version"),   text("language"),
                         text("manifestDigest"), text("coordinate")};
}

TextResult<solution::SolutionReport> solution::decode_solution_report(
    std::string_view stdout_text) {
  auto value = json::parse(trim_unicode_whitespace(stdout_text));
  if (!value) return failure(kNoReportText);
  // Checked before any member is read, so a failed run yields no partial report.
  if (!ok_is_true(*value)) return failure(kNotSuccessText);
  const auto text = [&value](std::string_view key) { return string_member(*value, key); };
  return SolutionReport{text("source"),
                        text("path"),
                        text("id"),
                        text("version"),
                        member_as<bool>(*value, "check"),
                        member_as<CompiledCounts>(*value, "compiled"),
                        member_as<QualificationCounts>(*value, "qualification"),
                        member_as<std::vector<std::string>>(*value, "updated")};
}

}  // namespace vexo::desktop::package_center::authoring
