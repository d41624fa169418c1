// The readers of what the package tool prints when a run finishes: the setup installation's
// receipt, the acquisition's package reference, the scaffold receipt and the Solution's
// completion report. Each row changes one thing of one valid output.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "package_center/acquisition_receipt.hpp"
#include "package_center/authoring/completion_receipts.hpp"
#include "package_center/authoring/scaffold.hpp"
#include "package_center/setup/install_receipt.hpp"

namespace vexo::desktop::package_center {
namespace {

namespace fs = std::filesystem;

// The output with `key` set to `value` (written as JSON), on top of a valid output.
std::string with(std::string_view valid, std::string_view key, std::string_view value) {
  // Both texts must be JSON already, since value() has nothing to give when a parse fails. Because
  // the value is JSON, a string brings its own quotation marks: `"true"` with them sets a string,
  // `true` without them a boolean.
  auto object = json::parse(valid).value();
  object.set(std::string(key), json::parse(value).value());
  return json::write_compact(object);
}

// The first row has U+3000 in front and U+00A0 behind. Neither is white space in JSON's grammar,
// so the reader has to strip more than a JSON parser skips by itself.
TEST(SetupInstallReceipt, AnyOneJsonValueBetweenWhiteSpace) {
  struct Case {
    std::string output;
    std::optional<std::string> receipt;  // compact; none when unreadable
  };
  // The receipt need not be an object: a bare JSON string is one too. Empty text, a bare word and
  // two values in a row are unreadable, and all three give the same error text.
  const std::vector<Case> cases = {
      {"\u3000\n{\"installed\":\"tiny\"}\u00a0\r\n", R"({"installed":"tiny"})"},
      {R"("installed")", R"("installed")"},
      {"", std::nullopt},
      {"installed!", std::nullopt},
      {R"({"installed":"tiny"} {})", std::nullopt},
  };
  for (const auto& c : cases) {
    auto receipt = setup::decode_install_receipt(c.output);
    if (c.receipt) {
      // ASSERT and not EXPECT, because the next line dereferences the receipt.
      ASSERT_TRUE(receipt) << c.output;
      EXPECT_EQ(json::write_compact(*receipt), *c.receipt);
    } else {
      EXPECT_EQ(receipt, std::unexpected(std::string(setup::kUnreadableReceiptText))) << c.output;
    }
  }
}

// Two kinds of failure are kept apart: JSON that holds no usable reference gives the fixed
// identity text, while text that is not one JSON value gives a decode error with its position.
TEST(PackageCenterAcquisitionReceipt, TheReferenceMustStandBetweenQuotationMarks) {
  const std::string valid = R"({"package":"pkg:acme/tables@1.2.0"})";
  EXPECT_EQ(decode_package_reference(" " + valid + "\u2029"), "pkg:acme/tables@1.2.0");
  // All four outputs parse. The control characters are JSON escapes, so DEL and the tab exist only
  // in the decoded string, and the check has to run after decoding. The array holds a good
  // reference but has no "package" member.
  for (const auto& output :
       {with(valid, "package", "null"), with(valid, "package", R"("a\u007fb")"),
        with(valid, "package", R"("a\tb")"), std::string(R"(["pkg:acme/tables@1.2.0"])")}) {
    EXPECT_EQ(decode_package_reference(output), std::unexpected(std::string(kPackageIdentityText)))
        << output;
  }
  // The valid text is 35 characters long, so the added "x" stands at column 36, counted from 1.
  EXPECT_EQ(decode_package_reference(valid + "x"),
            std::unexpected(std::string("decode vexoctl package result: trailing characters at "
                                        "line 1 column 36")));
}

using authoring::decode_scaffold_receipt;
using authoring::ScaffoldReceipt;
using authoring::solution::CompiledCounts;
using authoring::solution::decode_solution_report;
using authoring::solution::QualificationCounts;
using authoring::solution::SolutionReport;

// The digest "sha256:00" is far shorter than a real one and still has to come through unchanged:
// the decoder looks at a member's type, not at its form.
constexpr std::string_view kLibraryReceipt =
    R"({"ok":true,"name":"acme/forecast","version":"0.1.0","language":"typescript",)"
    R"("manifestDigest":"sha256:00","path":"/projects/forecast","coordinate":"template:a/b@1.0.0",)"
    R"("id":"forecast"})";

// The values go by position: ok, path, id, name, version, language, manifest digest, coordinate.
// That is not the order of the JSON text, and as all but the first have the same type, two swapped
// values would still compile.
ScaffoldReceipt library_receipt() {
  return {true,    "/projects/forecast", "forecast",  "acme/forecast",
          "0.1.0", "typescript",         "sha256:00", "template:a/b@1.0.0"};
}

TEST(AuthoringScaffoldReceipt, EachMemberIsReadOnlyWithItsType) {
  struct Case {
    std::string key;
    std::string value;
    // One loop can clear whichever member a row names through this pointer. "ok" has no such
    // pointer because it is a plain bool and has no absent state.
    std::optional<std::string> ScaffoldReceipt::*member;  // none: the "ok" row
  };
  // A wrongly typed "ok", such as the string "true" or the number 1, reads as false. Nothing is
  // converted: 7 does not become the id "7".
  const std::vector<Case> cases = {
      {"ok", R"("true")", nullptr},
      {"ok", "1", nullptr},
      {"path", "null", &ScaffoldReceipt::path},
      {"id", "7", &ScaffoldReceipt::id},
      {"name", R"(["acme/forecast"])", &ScaffoldReceipt::name},
      {"version", "0.1", &ScaffoldReceipt::version},
      {"language", "false", &ScaffoldReceipt::language},
      {"manifestDigest", "{}", &ScaffoldReceipt::manifest_digest},
      {"coordinate", "null", &ScaffoldReceipt::coordinate},
  };
  // Each row below is this receipt with one change, so the rows mean nothing unless the unchanged
  // one decodes.
  ASSERT_EQ(decode_scaffold_receipt(kLibraryReceipt), library_receipt());
  for (const auto& c : cases) {
    auto expected = library_receipt();
    if (c.member) {
      expected.*c.member = std::nullopt;
    } else {
      expected.ok = false;
    }
    // Whole receipts are compared, so a bad member must vanish alone and leave the other seven as
    // they were.
    EXPECT_EQ(decode_scaffold_receipt(with(kLibraryReceipt, c.key, c.value)), expected) << c.key;
  }
  // A receipt that is not an object says nothing; output that is no JSON value is no receipt.
  EXPECT_EQ(decode_scaffold_receipt(R"([{"ok":true}])"), ScaffoldReceipt{});
  for (const auto* output : {"", "{\"ok\":true", "done"}) {
    EXPECT_EQ(decode_scaffold_receipt(output),
              std::unexpected(std::string(authoring::kNoCompletionReceiptText)))
        << output;
  }
}

TEST(AuthoringScaffoldReceipt, ADestinationThatIsNotUtf8MatchesOnlyAnAbsentPath) {
  // The byte E9 would begin a longer UTF-8 sequence, but the text ends there, so this path has no
  // UTF-8 spelling a JSON receipt could carry.
  const fs::path destination("/projects/caf\xe9");
  auto receipt = library_receipt();
  EXPECT_FALSE(authoring::names_destination(receipt, destination));
  // In UTF-8 this "é" is the two bytes C3 A9, not the single byte E9, so the paths look alike and
  // still differ.
  receipt.path = "/projects/caf\u00e9";
  EXPECT_FALSE(authoring::names_destination(receipt, destination));
  receipt.path = std::nullopt;
  EXPECT_TRUE(authoring::names_destination(receipt, destination));
  // An absent path is no wildcard: it fails to match as soon as the destination is valid UTF-8.
  EXPECT_FALSE(authoring::names_destination(receipt, "/projects/forecast"));
}

// "later" is a member the decoder does not know and has to pass over. The six compiled counts all
// differ, so two of them read into each other's place would show.
constexpr std::string_view kTestReport =
    R"({"ok":true,"source":"/projects/claims","path":"/projects/claims","id":"claims",)"
    R"("version":"1.0.0","check":false,"updated":["modules/b.wasm"],)"
    R"("compiled":{"modules":2,"templates":1,"conformanceModels":3,"declaredRuntimeAssertions":4,)"
    R"("executedRuntimeAssertions":5,"admittedDecisionPackages":6,"later":true},)"
    R"("qualification":{"suites":1,"cases":2,"passedCases":2}})";

SolutionReport test_report() {
  return {"/projects/claims",
          "/projects/claims",
          "claims",
          "1.0.0",
          false,
          CompiledCounts{2, 1, 3, 4, 5, 6},
          QualificationCounts{1, 2, 2},
          std::vector<std::string>{"modules/b.wasm"}};
}

// The report is stricter than the scaffold receipt about "ok": anything but true is an error here,
// where the scaffold reader returns a receipt with ok false.
TEST(AuthoringSolutionReport, OkMustBeTrueAndEachMemberIsReadOnlyWithItsType) {
  ASSERT_EQ(decode_solution_report(kTestReport), test_report());
  struct Case {
    std::string key;
    std::string value;
    // The members have different types, so no single member pointer type fits them all. A lambda
    // without captures converts to this plain function pointer.
    void (*absent)(SolutionReport&);
  };
  // A group stands or falls as a whole: a "compiled" with only one count, or a "qualification"
  // with one negative count, is absent altogether, and so is an "updated" list with one wrong
  // element.
  const std::vector<Case> cases = {
      {"source", "1", [](SolutionReport& r) { r.source.reset(); }},
      {"path", "null", [](SolutionReport& r) { r.path.reset(); }},
      {"id", "[]", [](SolutionReport& r) { r.id.reset(); }},
      {"version", "{}", [](SolutionReport& r) { r.version.reset(); }},
      {"check", R"("false")", [](SolutionReport& r) { r.check.reset(); }},
      {"compiled", R"({"modules":1})", [](SolutionReport& r) { r.compiled.reset(); }},
      {"qualification", R"({"suites":1,"cases":-1,"passedCases":0})",
       [](SolutionReport& r) { r.qualification.reset(); }},
      {"updated", "[1]", [](SolutionReport& r) { r.updated.reset(); }},
  };
  for (const auto& c : cases) {
    auto expected = test_report();
    c.absent(expected);
    EXPECT_EQ(decode_solution_report(with(kTestReport, c.key, c.value)), expected) << c.key;
  }
  // The array row parses but has no "ok" of its own, so it counts as no success. Text that does
  // not parse gets a different message, checked last.
  for (const auto& output : {with(kTestReport, "ok", "false"), with(kTestReport, "ok", R"("true")"),
                             with(kTestReport, "ok", "null"), std::string(R"([{"ok":true}])")}) {
    EXPECT_EQ(decode_solution_report(output),
              std::unexpected(std::string(authoring::solution::kNotSuccessText)))
        << output;
  }
  EXPECT_EQ(decode_solution_report("not json"),
            std::unexpected(std::string(authoring::solution::kNoReportText)));
}

}  // namespace
}  // namespace vexo::desktop::package_center
