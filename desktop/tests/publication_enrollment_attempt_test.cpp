// The attempt record of a saved publisher enrollment: its invariants against the saved signed
// request, the strict reader and the atomic, bounded writer.

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "package_center/publication/enrollment.hpp"
#include "package_center/publication/enrollment/attempt.hpp"
#include "publication_fixtures.hpp"
#include "vexo/foundation/ed25519.hpp"
#include "vexo/registry_verifier/enrollment.hpp"
#include "vexo/test_support/temp_dir.hpp"
#include "vexo/test_support/files.hpp"

namespace vexo::desktop::package_center::publication::enrollment::attempt {
namespace {

namespace fs = std::filesystem;
using publication_testing::outcome;
using publication_testing::write_file;
using registry_client::PublisherEnrollment;
using registry_client::PublisherEnrollmentReceipt;
using registry_client::PublisherEnrollmentState;
using submission::Phase;
using test_support::TempDir;

// Builds one signed enrollment request and one attempt record that agrees with it, then checks the
// record through validate, write and read. The fixture ties a temporary folder, a registry
// endpoint and the request together in a Binding, and those three calls take it. Tests start from
// observed(), the consistent record, and change one detail, so a refusal can be traced to that
// detail. The writer test runs its failures first and ends with a plain write into the same
// folder.
constexpr std::string_view kOrigin = "https://registry.example";

// The key comes from a fixed 32-byte seed and the time is a literal, so each fixture signs with
// the same key and the same inputs.
PublisherEnrollment signed_request() {
  auto key = ed25519::PrivateKey::from_seed(Bytes(32, std::byte{3}));
  return *PublisherEnrollment::from_saved_request(
      *registry_verifier::build_publisher_enrollment_request(
          "acme", "sha256:" + std::string(64, 'c'), "2026-03-01T12:00:00Z", *key));
}

class EnrollmentAttempt : public ::testing::Test {
 protected:
  TempDir temp_{"vexo-enrollment-attempt"};
  PublisherEnrollment request_ = signed_request();
  // The binding takes the address of request_ and the path of temp_. Members are initialized in
  // the order they are declared, so both must stay above this line.
  Binding saved_{temp_.path(), *registry_client::RegistryEndpoint::parse(kOrigin), &request_};

  const std::string& digest() const { return request_.verified().request_digest; }
  // The identifying fields are copied from the verified request and the status URL is built from
  // the bound endpoint, so the receipt belongs to the saved request whichever state is asked for.
  PublisherEnrollmentReceipt receipt(PublisherEnrollmentState state) const {
    const auto& v = request_.verified();
    PublisherEnrollmentReceipt r{std::string(registry_client::kEnrollmentReceiptProtocol),
                                 v.request_digest,
                                 v.publisher_id,
                                 v.publisher_namespace,
                                 v.publisher_key_id,
                                 state,
                                 "2026-03-01T12:05:00Z",
                                 std::nullopt,
                                 *request_.status_url(saved_.endpoint)};
    // A decision time goes with a decided state and is absent while the review is pending. The
    // last two invariant cases break this rule once in each direction.
    if (state != PublisherEnrollmentState::PendingReview) r.decided_at = "2026-03-02T09:00:00Z";
    return r;
  }
  // Operation, phase, receipt and check describe one successful status exchange, so the update,
  // receipt and check times are all 5000. Moving only the check time to 4999 is enough for
  // validate to refuse the record.
  Record observed() const {
    return Record{.enrollment_id = identity(kOrigin, digest()),
                  .registry_origin = std::string(kOrigin),
                  .request_digest = digest(),
                  .operation = submission::Operation::Status,
                  .phase = Phase::Observed,
                  .attempt_number = 2,
                  .updated_at_ms = 5000,
                  .last_receipt = receipt(PublisherEnrollmentState::Approved),
                  .last_receipt_at_ms = 5000,
                  .last_check = Observation::Found,
                  .last_checked_at_ms = 5000,
                  .error = std::nullopt,
                  .http_status = std::nullopt};
  }
};

TEST_F(EnrollmentAttempt, InvariantsAgainstTheSavedRequest) {
  EXPECT_EQ(outcome(observed().validate(saved_)), "ok");
  // Moves the record to a phase that may carry an error, so the cases built on it are refused for
  // their text length or status and not for having an error at all. The earlier receipt and check
  // stay, which this phase permits.
  const auto failed = [](Record& r) {
    r.phase = Phase::NeedsRecovery;
    r.error = "registry request received no HTTP response";
  };
  struct Case {
    std::string name;
    std::function<void(Record&)> change;
    std::string_view expected;
  };
  // Flipping the lowest bit of a character, as the identity and digest cases do, gives a different
  // string of the same length, so the comparison with the saved request has to catch it.
  const std::vector<Case> cases = {
      {"schema", [](Record& r) { r.schema_version = 2; }, kInconsistentText},
      {"identity", [](Record& r) { r.enrollment_id[0] ^= 1; }, kInconsistentText},
      {"origin slash", [](Record& r) { r.registry_origin += "/"; }, kInconsistentText},
      {"digest", [](Record& r) { r.request_digest.back() ^= 1; }, kInconsistentText},
      {"attempt 0", [](Record& r) { r.attempt_number = 0; }, kInconsistentText},
      {"receipt time alone", [](Record& r) { r.last_receipt.reset(); }, kInconsistentText},
      {"check time alone", [](Record& r) { r.last_check.reset(); }, kInconsistentText},
      {"found without receipt",
       [](Record& r) {
         // Receipt and receipt time are cleared together, since a time left alone is already
         // refused. What remains to be refused is a check that says Found with no receipt to show.
         r.last_receipt.reset();
         r.last_receipt_at_ms.reset();
       },
       kInconsistentText},
      {"observed a millisecond away", [](Record& r) { r.last_checked_at_ms = 4999; },
       kInconsistentText},
      {"observed with error", [](Record& r) { r.error = "x"; }, kInconsistentText},
      {"inFlight with status",
       [](Record& r) {
         r.phase = Phase::InFlight;
         r.http_status = 503;
       },
       kInconsistentText},
      {"empty error",
       [&](Record& r) {
         failed(r);
         r.error = "";
       },
       kInconsistentText},
      {"long error",
       [&](Record& r) {
         failed(r);
         // One character past the limit; the edge record at the end shows that 1024 is still
         // accepted.
         r.error = std::string(1025, 'e');
       },
       kInconsistentText},
      {"status 99",
       [&](Record& r) {
         failed(r);
         r.http_status = 99;
       },
       kInconsistentText},
      {"status 600",
       [&](Record& r) {
         failed(r);
         r.http_status = 600;
       },
       kInconsistentText},
      {"pending with decision",
       [this](Record& r) {
         // The pending receipt is valid until the next line adds a decision time. A faulty receipt
         // is answered with the mismatch text, not the one for an inconsistent record.
         r.last_receipt = receipt(PublisherEnrollmentState::PendingReview);
         r.last_receipt->decided_at = "2026-03-02T09:00:00Z";
       },
       kReceiptMismatchText},
      {"decided without decision", [](Record& r) { r.last_receipt->decided_at.reset(); },
       kReceiptMismatchText},
  };
  for (const auto& c : cases) {
    Record record = observed();
    c.change(record);
    EXPECT_EQ(outcome(record.validate(saved_)), c.expected) << c.name;
  }
  // Both upper limits at once: an error of 1024 characters and status 599, each one below a
  // refused case.
  Record edge = observed();
  failed(edge);
  edge.error = std::string(1024, 'e');
  edge.http_status = 599;
  EXPECT_EQ(outcome(edge.validate(saved_)), "ok");
}

// Each step of the atomic write fails with its own text and leaves no temporary file.
TEST_F(EnrollmentAttempt, EachWriteFailureHasItsText) {
  const Record record = observed();
  const auto failures = publication_testing::durable_write_failures(
      temp_.path(), kFileName, [&] { return write(saved_, record); });
  EXPECT_EQ(failures.stage, kStageText);
  EXPECT_EQ(failures.save, kSaveText);
  EXPECT_EQ(failures.commit, kCommitText);
  // The streamed text is evaluated only when the expectation fails, so front() isn't reached while
  // the list is empty.
  EXPECT_TRUE(failures.left.empty()) << failures.left.front();
  ASSERT_EQ(outcome(write(saved_, observed())), "ok");
}

TEST_F(EnrollmentAttempt, WritesAllKeysAndReadsStrictly) {
  // The outer result reports a failed read and the inner optional a missing record. With no file
  // yet, the read succeeds and holds nothing.
  EXPECT_FALSE(*read(saved_));
  Record pending = observed();
  pending.phase = Phase::InFlight;
  // Each value is cleared with its time, as validate demands, leaving an in-flight record without
  // receipt or check.
  pending.last_receipt.reset();
  pending.last_receipt_at_ms.reset();
  pending.last_check.reset();
  pending.last_checked_at_ms.reset();
  ASSERT_EQ(outcome(write(saved_, pending)), "ok");
  const std::string nulls = test_support::read_file(temp_.path() / kFileName);
  // Absent values are written as explicit nulls, and the search string also fixes the order of
  // these keys.
  EXPECT_NE(nulls.find(R"("lastReceipt":null,"lastReceiptAtMs":null,"lastCheck":null)"),
            std::string::npos);
  EXPECT_EQ(fs::status(temp_.path() / kFileName).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(**read(saved_), pending);
  // Without the optional keys the record reads the same.
  std::string bare = nulls;
  // Erasing from the first optional key to the end also takes the closing brace, which is why one
  // is appended before writing.
  bare.erase(bare.find(R"(,"lastReceipt")"));
  write_file(temp_.path() / kFileName, bare + "}");
  EXPECT_EQ(**read(saved_), pending);

  ASSERT_EQ(outcome(write(saved_, observed())), "ok");
  const std::string good = test_support::read_file(temp_.path() / kFileName);
  EXPECT_EQ(**read(saved_), observed());
  // The text to replace must occur in the good record: otherwise find returns npos and replace
  // throws.
  const auto replaced = [&](std::string from, std::string to) {
    std::string bytes = good;
    return bytes.replace(bytes.find(from), from.size(), to);
  };
  // Unknown keys, repeated keys, an unknown phase and status 70000 fail in the reader, before the
  // invariants are compared. The last entry is sound JSON padded one byte past the size limit, and
  // gets the text for the file itself.
  const std::vector<std::pair<std::string, std::string_view>> faults = {
      {replaced(R"("schemaVersion":1)", R"("schemaVersion":1,"extra":1)"), kUnreadableText},
      {replaced(R"("schemaVersion":1)", R"("schemaVersion":1,"schemaVersion":1)"), kUnreadableText},
      {replaced(R"("phase":"observed")", R"("phase":"done")"), kUnreadableText},
      {replaced(R"("httpStatus":null)", R"("httpStatus":70000)"), kUnreadableText},
      {good + std::string(kMaxBytes + 1 - good.size(), ' '), publication::kNotBoundedFileText},
  };
  for (const auto& [bytes, expected] : faults) {
    write_file(temp_.path() / kFileName, bytes);
    EXPECT_EQ(outcome(read(saved_)), expected);
    // A refused read leaves the damaged bytes as they were.
    EXPECT_EQ(test_support::read_file(temp_.path() / kFileName), bytes);
  }
  // Trailing spaces are legal JSON, so this file differs from the refused one only in being
  // exactly kMaxBytes long: the limit is inclusive.
  write_file(temp_.path() / kFileName, good + std::string(kMaxBytes - good.size(), ' '));
  EXPECT_TRUE(read(saved_));

  fs::rename(temp_.path() / kFileName, temp_.path() / "elsewhere.json");
  // The link points at the content just accepted, so the refusal is due to the link alone.
  fs::create_symlink(temp_.path() / "elsewhere.json", temp_.path() / kFileName);
  EXPECT_EQ(outcome(read(saved_)), publication::kNotBoundedFileText);
}

}  // namespace
}  // namespace vexo::desktop::package_center::publication::enrollment::attempt
