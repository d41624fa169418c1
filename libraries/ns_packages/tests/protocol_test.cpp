/*
 * Checks the validation rules and the JSON forms of the submission messages. The table tests take
 * one valid record, apply one row's change to a fresh copy and compare the whole error text, so a
 * row pins both the rule and its wording. The JSON tests write a record compactly, edit that text
 * and read it back, which shows what the reader refuses by itself and what is left to validate().
 */
#include "vexo/ns_packages/protocol.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <functional>

namespace vexo::ns_packages {
namespace {

using State = SubmissionState;

// The result is well formed only if c is a lowercase hexadecimal digit, as in the calls below; the
// length after the prefix is always 64.
std::string digest_of(char c) {
  return "sha256:" + std::string(64, c);
}

// No expiry and no required headers are set, so a row that adds either one tests that field alone.
UploadInstruction upload(char digest) {
  return {digest_of(digest), 10, "PUT", "https://uploads.example/o", std::nullopt, {}};
}

// The two uploads stand in ascending digest order, '1' before '2', because validation refuses
// unsorted instructions. AwaitingUpload is the state that needs at least one of them.
CreateSubmissionResponse created() {
  return {std::string(kSubmissionProtocol),
          "sub-1",
          digest_of('d'),
          State::AwaitingUpload,
          {upload('1'), upload('2')}};
}

// Both optional fields stay unset, which makes the record valid in any state the tests give it
// before a row adds a code or a receipt.
SubmissionStatusResponse status(State state) {
  return {std::string(kSubmissionProtocol), "sub-1", digest_of('d'), state, {}, {}};
}

// One table row. The text is compared with the full display text, so it has to include the kind's
// prefix.
template <class R>
struct Case {
  std::string what;
  std::function<void(R&)> change;
  std::string text;  // empty: valid
};

// Runs every row against its own copy of the valid record. A row with an empty text must pass
// validation; any other row must fail with exactly that text.
template <class R>
void expect_cases(R valid, const std::vector<Case<R>>& cases) {
  for (const auto& c : cases) {
    // Copying inside the loop keeps one row's change from leaking into the next.
    auto r = valid;
    c.change(r);
    auto result = r.validate();
    if (c.text.empty()) {
      // The streamed part is evaluated only when the expectation fails, so error() is not called
      // on a successful result.
      EXPECT_TRUE(result) << c.what << ": " << result.error().text();
    } else {
      // A fatal assertion leaves this function, so the remaining rows are skipped; without it the
      // next line would read an error that is not there.
      ASSERT_FALSE(result) << c.what;
      EXPECT_EQ(result.error().text(), c.text) << c.what;
    }
  }
}

// Limits are tried from both sides: a URL of 4096 bytes passes and 4097 fails, and the largest
// object size passes while one byte more fails. An expiry in 2001 is accepted, so validation
// checks the form of the time and not the clock.
TEST(CreateSubmissionResponse, Rules) {
  const std::string p = "invalid package data: ";
  using C = Case<CreateSubmissionResponse>;
  // The "too many" row also fixes the order of checks: growing from 2 to 4097 entries appends 4095
  // copies of upload('1') after upload('2'), which is unsorted, yet the count is what gets
  // reported.
  expect_cases(
      created(),
      std::vector<C>{
          {"valid", [](auto&) {}, ""},
          {"protocol", [](auto& r) { r.protocol = "vexo-registry-submission/2"; },
           p + "unsupported registry submission protocol \"vexo-registry-submission/2\""},
          {"id", [](auto& r) { r.submission_id = "a:b"; },
           p + "submissionId is not a bounded opaque token"},
          {"long id", [](auto& r) { r.submission_id = std::string(129, 'a'); },
           p + "submissionId is not a bounded opaque token"},
          {"digest", [](auto& r) { r.request_digest = "sha256:x"; },
           p + "digest \"sha256:x\" must contain 64 lowercase hexadecimal characters"},
          {"too many", [](auto& r) { r.uploads.resize(4097, upload('1')); },
           p + "create response has too many upload instructions"},
          {"none awaiting", [](auto& r) { r.uploads.clear(); },
           p + "awaiting_upload response requires at least one upload instruction"},
          {"none verifying",
           [](auto& r) {
             // Both changes are needed: an empty list is refused while awaiting upload, and a
             // filled list is refused in any other state, as the next row shows for Verifying.
             r.uploads.clear();
             r.state = State::Verifying;
           },
           ""},
          {"uploads verifying", [](auto& r) { r.state = State::Verifying; },
           p + "upload instructions are only valid in awaiting_upload state"},
          {"same digest", [](auto& r) { r.uploads[1].digest = r.uploads[0].digest; },
           p + "upload instructions are not sorted by digest"},
          {"size 0", [](auto& r) { r.uploads[0].size = 0; },
           p + "upload instruction size must be between 1 and 536870912 bytes"},
          {"size max", [](auto& r) { r.uploads[0].size = kUploadObjectMaxBytes; }, ""},
          {"size over", [](auto& r) { r.uploads[0].size = kUploadObjectMaxBytes + 1; },
           p + "upload instruction size must be between 1 and 536870912 bytes"},
          {"method", [](auto& r) { r.uploads[0].method = "put"; },
           p + "upload instruction method must be PUT"},
          {"url 4096", [](auto& r) { r.uploads[0].url = std::string(4096, 'u'); }, ""},
          {"url 4097", [](auto& r) { r.uploads[0].url = std::string(4097, 'u'); },
           p + "upload url is empty, oversized, or contains unsafe bytes"},
          {"url space", [](auto& r) { r.uploads[0].url = "https://a/ b"; },
           p + "upload url is empty, oversized, or contains unsafe bytes"},
          {"expiry past", [](auto& r) { r.uploads[0].expires_at = "2001-01-01T00:00:00Z"; }, ""},
          {"expiry bad", [](auto& r) { r.uploads[0].expires_at = "soon"; },
           "package fact verification failed: NS time parse error: timestamp too short: \"soon\""},
          {"five headers",
           [](auto& r) {
             // The five names differ because headers are keyed by name and a repeat would not add
             // an entry. The error is about the count, although the last name is a misspelt one.
             r.uploads[0].required_headers = {{"content-type", "a"},
                                              {"content-length", "10"},
                                              {"x-amz-content-sha256", "x"},
                                              {"x-amz-checksum-sha256", "y"},
                                              {"content-typf", "z"}};
           },
           p + "upload instruction has too many required headers"},
          {"header case",
           [](auto& r) {
             // Header names are matched with their case: the lowercase spelling of this one is
             // accepted in the next row.
             r.uploads[0].required_headers = {{"Content-Type", "a"}};
           },
           p + "upload instruction header \"Content-Type\" is not allowed"},
          {"header 1024",
           [](auto& r) {
             // A long value is accepted, while the empty one in the next row is not.
             r.uploads[0].required_headers = {{"content-type", std::string(1024, 'v')}};
           },
           ""},
          {"header empty",
           [](auto& r) {
             r.uploads[0].required_headers = {{"content-type", ""}};
           },
           p + "upload header value is empty, oversized, or contains unsafe bytes"},
      });
}

// The base state is Failed because a failure code is allowed there; each later row then changes
// the state or the code away from that.
TEST(SubmissionStatusResponse, RulesAndJson) {
  const std::string p = "invalid package data: ";
  using C = Case<SubmissionStatusResponse>;
  expect_cases(
      status(State::Failed),
      std::vector<C>{
          {"failure code with colon", [](auto& r) { r.failure_code = "policy:denied"; }, ""},
          {"failure code verifying",
           [](auto& r) {
             // The same code passes in the first row, so here the state alone causes the refusal.
             // The colon is allowed in a failure code but not in a submission id.
             r.failure_code = "policy:denied";
             r.state = State::Verifying;
           },
           p + "failureCode is only valid for rejected or failed submissions"},
          {"failure code token", [](auto& r) { r.failure_code = "a b"; },
           p + "failureCode is not a bounded opaque token"},
          {"published without receipt", [](auto& r) { r.state = State::Published; }, ""},
          {"receipt on rejected",
           [](auto& r) {
             // Rejected may carry a failure code but no receipt; the row above shows that
             // Published does not demand one either.
             r.state = State::Rejected;
             r.receipt_digest = digest_of('e');
           },
           p + "receiptDigest is only valid for a published submission"},
      });

  // With both optional fields unset the compact form leaves them out instead of writing null.
  auto s = status(State::Verifying);
  EXPECT_EQ(json::to_compact(s),
            R"({"protocol":"vexo-registry-submission/1","submissionId":"sub-1","requestDigest":")" +
                digest_of('d') + R"(","state":"verifying"})");
  auto read = json::read_document<SubmissionStatusResponse>(json::to_compact(s));
  ASSERT_TRUE(read);
  EXPECT_EQ(*read, s);
  auto extra = json::to_compact(s);
  // The position size() - 1 is that of the closing brace, so the new member lands inside the
  // object. A member the record does not know makes reading fail.
  extra.insert(extra.size() - 1, R"(,"note":"x")");
  EXPECT_FALSE(json::read_document<SubmissionStatusResponse>(extra));
  auto odd_state = json::to_compact(s);
  // The 9 is the length of "verifying". The result is still well-formed JSON, so it is the unknown
  // state name that is refused.
  odd_state.replace(odd_state.find("verifying"), 9, "queued");
  EXPECT_FALSE(json::read_document<SubmissionStatusResponse>(odd_state));
  auto nulls = json::to_compact(s);
  // Explicit nulls read back as unset fields, though the writer does not produce them.
  nulls.insert(nulls.size() - 1, R"(,"failureCode":null,"receiptDigest":null)");
  // Comparing the result directly with s also fails if the read itself failed.
  EXPECT_EQ(json::read_document<SubmissionStatusResponse>(nulls), s);
}

TEST(SubmissionRequests, CompactForms) {
  FinalizeSubmissionRequest finalize{std::string(kSubmissionProtocol), "sub-1", digest_of('d'),
                                     digest_of('e')};
  EXPECT_TRUE(finalize.validate());
  // Doubled braces are fmt's escape for a single brace in the output.
  EXPECT_EQ(json::to_compact(finalize),
            fmt::format(R"({{"protocol":"vexo-registry-submission/1","submissionId":"sub-1",)"
                        R"("requestDigest":"{}","releaseDigest":"{}"}})",
                        digest_of('d'), digest_of('e')));
  finalize.release_digest = "x";
  EXPECT_FALSE(finalize.validate());

  // Leaving out "uploads" reads as an empty list. Reading succeeds and only validate() objects, so
  // a caller has to run both.
  const std::string absent_uploads = R"({"protocol":"vexo-registry-submission/1",)"
                                     R"("submissionId":"s","requestDigest":")" +
                                     digest_of('d') + R"(","state":"awaiting_upload"})";
  auto read = json::read_document<CreateSubmissionResponse>(absent_uploads);
  ASSERT_TRUE(read);
  EXPECT_TRUE(read->uploads.empty());
  // detail() is the message without the "invalid package data: " prefix that text() puts in front.
  EXPECT_EQ(read->validate().error().detail(),
            "awaiting_upload response requires at least one upload instruction");
  // A header name repeated in the JSON is not an error: the later value replaces the earlier one,
  // so "b" remains.
  const std::string repeated = R"({"digest":")" + digest_of('1') +
                               R"(","size":1,"method":"PUT","url":"https://x/",)"
                               R"("requiredHeaders":{"content-type":"a","content-type":"b"}})";
  auto instruction = json::read_document<UploadInstruction>(repeated);
  ASSERT_TRUE(instruction);
  EXPECT_EQ(instruction->required_headers.at("content-type"), "b");
}

}  // namespace
}  // namespace vexo::ns_packages
