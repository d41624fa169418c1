// The lifecycle receipts and the upgrade plan: one valid fixture per record and named faults,
// read by the records' readers, written back by both writers, and the plan file read from a
// real directory.

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "package_center/lifecycle_records.hpp"
#include "sidecars_test_support.hpp"
#include "vexo/foundation/bytes.hpp"
#include "vexo/foundation/system_error.hpp"
#include "vexo/test_support/temp_dir.hpp"

namespace vexo::desktop::package_center {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// Feeds JSON texts to the readers of the lifecycle records and compares either the text written
// back or the error message. Complete fixtures are assembled from fragments, and `mutated` derives
// a faulty text from one by a single replacement. The upgrade plan comes first, then the
// promotion, rollback, recovery and retention receipts, which go through `round_trip`. The last
// tests put the plan in a real file, where the reader adds checks on file kind, size and schema
// version to those of the text reader.
constexpr std::string_view kDifferential =
    R"({"fixturePath":"fixtures/a.json","fixtureDigest":"sha256:f","export":"mean",)"
    R"("nativePythonProgram":"py/run.py","previousRepeatable":true,"candidateRepeatable":true,)"
    R"("previousExpectedMatched":true,"candidateExpectedMatched":false,"versionsMatched":true})";

// All the optional members are filled in, so a plan holding this policy can be written back
// without a null appearing.
constexpr std::string_view kPolicy =
    R"({"policyDigest":"sha256:p","ecosystem":"pypi","components":3,"componentsWithHashes":2,)"
    R"("componentsWithLicenses":1,"advisoryDigest":"sha256:a","advisoryGeneratedAtUnixMs":17,)"
    R"("advisoryComponentsCovered":3,"advisoryComponentsMissing":0,"vulnerabilities":1,)"
    R"("ignoredVulnerabilities":1})";

// `conformance_tail` lands just before the closing brace of the conformance object, so it must be
// empty or begin with a comma. An empty `policy` leaves the key out, while "null" writes the key
// with a null value. Doubled braces are fmt's escape for a literal one. The keys stand in the
// order the writer uses, which the byte comparisons depend on.
std::string plan_text(std::string_view conformance_tail = "", std::string_view policy = kPolicy,
                      std::string_view schema = "2") {
  return fmt::format(
      R"({{"schemaVersion":{},"ecosystem":"pypi","fromCoordinate":"pypi:stats@1.0.0",)"
      R"("toCoordinate":"pypi:stats@2.0.0","existingDirectory":"/w/.vexo/packages/stats",)"
      R"("candidateDirectory":"/w/.vexo/candidates/c1","planPath":"/w/.vexo/candidates/c1/p.json",)"
      R"("previousPackageReference":"pkg:a","candidatePackageReference":"pkg:b",)"
      R"("previousManifestDigest":"m1","candidateManifestDigest":"m2",)"
      R"("previousArtifactDigest":"a1","candidateArtifactDigest":"a2",)"
      R"("previousProjectionDigest":"p1","candidateProjectionDigest":"p2",)"
      R"("vexoContractChanged":false,"componentsAdded":["x","x"],"componentsRemoved":[],)"
      R"("conformance":{{"capsuleVerified":true,"projectionPreserved":true,)"
      R"("exportContractPreserved":false{}}}{}}})",
      schema, conformance_tail, policy.empty() ? "" : fmt::format(R"(,"policy":{})", policy));
}

// Begins with the comma that precedes the key, so cutting it out leaves valid JSON. It matches
// only a plan without a differential: in kPlan the object goes on after exportContractPreserved
// instead of closing.
constexpr std::string_view kBareConformance =
    R"(,"conformance":{"capsuleVerified":true,"projectionPreserved":true,)"
    R"("exportContractPreserved":false})";

// Has the differential and the policy, each with all its members, so compact output must equal
// this text byte for byte.
const std::string kPlan = plan_text(fmt::format(R"(,"differential":{})", kDifferential));

// The plan text with `from` replaced once by `to`.
std::string mutated(std::string_view from, std::string_view to, const std::string& text = kPlan) {
  // Only the first match is replaced. The text "ecosystem":"pypi", occurs both in the plan and in
  // its policy, and it is the plan's own key that changes.
  std::string out = text;
  auto at = out.find(from);
  // Without this, a pattern that no longer matches would hand back the intact fixture, and a fault
  // case would be testing a valid text.
  if (at == std::string::npos) throw std::runtime_error("fixture text not found");
  return out.replace(at, from.size(), to);
}

// White space around the document is accepted and does not come back in the output.
TEST(UpgradePlanRecord, ReadsAndWritesBackInDeclaredOrder) {
  auto plan = read_lifecycle_record<PackageCenterUpgradePlan>("\n " + kPlan + " \t\r\n");
  ASSERT_TRUE(plan.has_value()) << plan.error();
  EXPECT_EQ(json::to_compact(*plan), kPlan);
  // The list keeps its repeated entry, so it is not treated as a set.
  EXPECT_EQ(plan->components_added, (std::vector<std::string>{"x", "x"}));
  ASSERT_TRUE(plan->policy.has_value());
  EXPECT_EQ(plan->policy->advisory_digest, std::optional<std::string>("sha256:a"));
  // The value writer holds the same members, each object ordered by key.
  const json::Value value = json::to_value(*plan);
  // The text begins with schemaVersion; in the value the alphabetically first key leads instead.
  EXPECT_EQ(value.as_object().front().first, "candidateArtifactDigest");
  // Reading the value again gives an equal record, so the different key order loses nothing.
  EXPECT_EQ(json::from_value<PackageCenterUpgradePlan>(value).value(), *plan);
  EXPECT_EQ(read_upgrade_plan_bytes(vexo::as_bytes(kPlan)).value(), *plan);
}

// A missing key and an explicit null must give the same record, and the output spells both as
// null. A round trip is therefore not byte-exact for a text that leaves optionals out.
TEST(UpgradePlanRecord, AbsentAndNullOptionalsWriteBackAsNull) {
  const std::string bare = plan_text("", "");
  const std::string nulls = plan_text(R"(,"differential":null)", "null");
  for (const auto& text : {bare, nulls}) {
    auto plan = read_lifecycle_record<PackageCenterUpgradePlan>(text);
    ASSERT_TRUE(plan.has_value()) << plan.error();
    EXPECT_FALSE(plan->policy.has_value());
    EXPECT_FALSE(plan->conformance.differential.has_value());
    EXPECT_THAT(
        json::to_compact(*plan),
        HasSubstr(R"("exportContractPreserved":false,"differential":null},"policy":null})"));
  }
  // A differential of its required keys only, and a policy of its five required keys only.
  const std::string minimal = plan_text(
      R"(,"differential":{"fixturePath":"","fixtureDigest":"","export":"",)"
      R"("previousRepeatable":false,"candidateRepeatable":false,"versionsMatched":false})",
      R"({"policyDigest":"","ecosystem":"","components":0,"componentsWithHashes":0,)"
      R"("componentsWithLicenses":0})");
  auto plan = read_lifecycle_record<PackageCenterUpgradePlan>(minimal);
  ASSERT_TRUE(plan.has_value()) << plan.error();
  // The absent members appear in their declared places among the present ones, not at the end.
  EXPECT_THAT(json::to_compact(*plan),
              HasSubstr(R"("nativePythonProgram":null,"previousRepeatable":false,)"
                        R"("candidateRepeatable":false,"previousExpectedMatched":null,)"
                        R"("candidateExpectedMatched":null,"versionsMatched":false})"));
  // Absent members differ by kind: the digest and the time become null, while the four advisory
  // counts become 0, so the output cannot tell a missing count from a zero one.
  EXPECT_THAT(json::to_compact(*plan),
              HasSubstr(R"("advisoryDigest":null,"advisoryGeneratedAtUnixMs":null,)"
                        R"("advisoryComponentsCovered":0,"advisoryComponentsMissing":0,)"
                        R"("vulnerabilities":0,"ignoredVulnerabilities":0})"));
}

// The rows cover keys that are missing, null, renamed, repeated or unknown, at the top level and
// in the nested objects, then wrong number forms and malformed documents. Messages are matched in
// part, because their positions depend on the text.
TEST(UpgradePlanRecord, EachFaultFailsNamingWhatItMet) {
  struct Case {
    std::string name;
    std::string text;
    std::string message;  // a part of the reader's message
  };
  // Some rows sit just past a limit: 18446744073709551616 is one more than a u64 holds and
  // 4294967296 one more than a u32. The value 1e3 is refused although it equals 1000, so the form
  // of a number counts as well as its size. The renamed key is reported as unknown, not as a
  // missing `conformance`, because the reader meets it before the object ends.
  const std::vector<Case> cases = {
      {"missing key", mutated(R"("toCoordinate":"pypi:stats@2.0.0",)", ""),
       "missing field `toCoordinate`"},
      {"null key", mutated(R"("planPath":"/w/.vexo/candidates/c1/p.json")", R"("planPath":null)"),
       "expected a string"},
      {"renamed key", mutated(R"("conformance":)", R"("conformanceLater":)"),
       "unknown field `conformanceLater`"},
      {"conformance missing", mutated(kBareConformance, "", plan_text("", "")),
       "missing field `conformance`"},
      {"conformance null", mutated(kBareConformance, R"(,"conformance":null)", plan_text("", "")),
       "expected struct PackageCenterUpgradeConformance"},
      {"later plan key", mutated(R"("schemaVersion":2,)", R"("schemaVersion":2,"signature":"s",)"),
       "unknown field `signature`, expected"},
      {"repeated key", mutated(R"("ecosystem":"pypi",)", R"("ecosystem":"pypi","ecosystem":"x",)"),
       "duplicate field `ecosystem`"},
      {"repeated key inside policy",
       mutated(R"("components":3,)", R"("components":3,"components":3,)"),
       "duplicate field `components`"},
      {"unknown key inside differential",
       mutated(R"("export":"mean",)", R"("export":"mean","exit":0,)"), "unknown field `exit`"},
      {"unknown key inside conformance",
       mutated(R"("capsuleVerified":true,)", R"("capsuleVerified":true,"lint":true,)"),
       "unknown field `lint`"},
      {"versionsMatched missing", mutated(R"(,"versionsMatched":true)", ""),
       "missing field `versionsMatched`"},
      {"versionsMatched null", mutated(R"("versionsMatched":true)", R"("versionsMatched":null)"),
       "expected a boolean"},
      {"count null", mutated(R"("vulnerabilities":1)", R"("vulnerabilities":null)"), "u64"},
      {"count negative", mutated(R"("vulnerabilities":1)", R"("vulnerabilities":-1)"), "u64"},
      {"count fraction", mutated(R"("vulnerabilities":1)", R"("vulnerabilities":2.5)"), "u64"},
      {"count text", mutated(R"("vulnerabilities":1)", R"("vulnerabilities":"3")"), "u64"},
      {"count exponent", mutated(R"("components":3)", R"("components":1e3)"), "u64"},
      {"count above u64", mutated(R"("components":3)", R"("components":18446744073709551616)"),
       "u64"},
      {"schema above u32", mutated(R"("schemaVersion":2)", R"("schemaVersion":4294967296)"), "u32"},
      {"schema as text", mutated(R"("schemaVersion":2)", R"("schemaVersion":"2")"), "u32"},
      {"trailing text", kPlan + " {}", "trailing characters"},
      {"not an object", R"("plan")", "expected struct PackageCenterUpgradePlan"},
      {"array form", "[2]", "expected struct PackageCenterUpgradePlan"},
      {"policy not an object", mutated(kPolicy, "7"),
       "expected struct PackageCenterPolicyEvaluation"},
      {"invalid UTF-8", mutated(R"("pkg:a")", "\"pkg:\xff\""), "invalid unicode code point"},
  };
  for (const auto& c : cases) {
    auto plan = read_lifecycle_record<PackageCenterUpgradePlan>(c.text);
    // Stops the test here, since asking a successful result for its error would not be valid.
    ASSERT_FALSE(plan.has_value()) << c.name;
    EXPECT_THAT(plan.error(), HasSubstr(c.message)) << c.name;
    EXPECT_THAT(plan.error(), HasSubstr(" at line 1 column ")) << c.name;
  }
  // The largest counts are accepted.
  auto largest = read_lifecycle_record<PackageCenterUpgradePlan>(
      mutated(R"("vulnerabilities":1)", R"("vulnerabilities":18446744073709551615)"));
  ASSERT_TRUE(largest.has_value()) << largest.error();
  // One less than the value refused above, and it must arrive exactly; a detour through a double
  // would round it up to 2^64.
  EXPECT_EQ(largest->policy->vulnerabilities, UINT64_MAX);
}

// One digest is null and the other is set, so a single round trip covers both forms.
constexpr std::string_view kSync =
    R"({"workspaceDirectory":"/w","packagesDirectory":"/w/.vexo/packages",)"
    R"("lockPath":"/w/.vexo/vexo-extension.lock","catalogPath":"/w/.vexo/c.json",)"
    R"("packages":2,"exports":5,"policyDigest":null,"advisoryDigest":"sha256:a","checked":true})";

// The workspace text is inserted without quotes, so passing "null" produces a JSON null and not a
// string.
std::string promotion_text(std::string_view workspace = kSync) {
  return fmt::format(
      R"({{"workspaceDirectory":"/w","slot":"stats","fromCoordinate":"a","toCoordinate":"b",)"
      R"("installedDirectory":"/w/i","backupDirectory":"/w/b","receiptPath":"/w/r",)"
      R"("workspace":{}}})",
      workspace);
}

// The strings are left empty on purpose of the check: the record reader accepts them, and a round
// trip has to return them as empty strings, not as null.
std::string rollback_text(std::string_view workspace = kSync) {
  return fmt::format(
      R"({{"workspaceDirectory":"","slot":"","restoredCoordinate":"","replacedCoordinate":"",)"
      R"("installedDirectory":"","replacedCandidateDirectory":"","workspace":{}}})",
      workspace);
}

// Gives the compact output or the message behind "error: ". Valid output begins with a brace, so
// the two cannot be confused, and an unexpected failure shows its message in the comparison.
template <class T>
std::string round_trip(std::string_view text) {
  auto read = read_lifecycle_record<T>(text);
  return read ? json::to_compact(*read) : "error: " + read.error();
}

// A text that already has all its keys in the writer's order comes back unchanged; one that omits
// optional keys comes back with them as null.
TEST(LifecycleResultRecords, ReadAndWriteBackInNormalForm) {
  EXPECT_EQ(round_trip<PackageCenterPromotionResult>(" " + promotion_text() + "\n"),
            promotion_text());
  EXPECT_EQ(round_trip<PackageCenterRollbackResult>(rollback_text()), rollback_text());
  // Absent digests of the synchronisation are written as null.
  EXPECT_THAT(round_trip<PackageCenterPromotionResult>(
                  promotion_text(mutated(R"("policyDigest":null,)", "", std::string(kSync)))),
              HasSubstr(R"("exports":5,"policyDigest":null,"advisoryDigest":"sha256:a")"));
  // Operation, slot and transactionId may be missing together, even when `recovered` is true; the
  // reader does not tie them to that flag.
  EXPECT_EQ(
      round_trip<PackageCenterRecoveryResult>(R"({"workspaceDirectory":"/w","recovered":true})"),
      R"({"workspaceDirectory":"/w","recovered":true,"operation":null,"slot":null,)"
      R"("transactionId":null})");
  // The operation is kept as plain text: a word such as "someday" is read and written back, not
  // checked against a list.
  const std::string recovery =
      R"({"workspaceDirectory":"/w","recovered":false,"operation":"someday","slot":"s",)"
      R"("transactionId":"t"})";
  EXPECT_EQ(round_trip<PackageCenterRecoveryResult>(recovery), recovery);
  // Holds the largest u64 and an empty `kind`, both of which must survive unchanged.
  const std::string prune =
      R"({"workspaceDirectory":"/w","keep":500,"dryRun":false,)"
      R"("retainedActiveReceipts":18446744073709551615,"retainedInactiveReceipts":0,)"
      R"("entries":[{"kind":"","path":"/w/x","removed":true}]})";
  EXPECT_EQ(round_trip<PackageCenterPruneResult>(prune), prune);
  // An empty list is valid and stays a list; the fault table below shows that a missing or null
  // one is refused.
  EXPECT_THAT(round_trip<PackageCenterPruneResult>(
                  mutated(R"([{"kind":"","path":"/w/x","removed":true}])", "[]", prune)),
              HasSubstr(R"("entries":[]})"));
  // The value writer orders each object by key.
  auto value =
      json::to_value(read_lifecycle_record<PackageCenterPromotionResult>(promotion_text()).value());
  EXPECT_EQ(value.as_object().front().first, "backupDirectory");
}

// A fault inside the nested synchronisation or inside a single entry fails the outer receipt too;
// no partly filled record is returned.
TEST(LifecycleResultRecords, FaultsFailTheWholeReceipt) {
  const std::string prune =
      R"({"workspaceDirectory":"/w","keep":1,"dryRun":true,"retainedActiveReceipts":1,)"
      R"("retainedInactiveReceipts":1,"entries":[]})";
  struct Case {
    std::string name;
    std::string failure;
    std::string message;
  };
  // The readings happen while this table is built, so a row already holds its result. Where a
  // receipt is read as the wrong type, the message names the first key the two do not share:
  // rollback and promotion both have workspaceDirectory and slot, so restoredCoordinate is the
  // first to be refused.
  const std::vector<Case> cases = {
      {"promotion without workspace",
       round_trip<PackageCenterPromotionResult>(
           mutated(R"(,"workspace":)" + std::string(kSync), "", promotion_text())),
       "missing field `workspace`"},
      {"promotion with workspace null",
       round_trip<PackageCenterPromotionResult>(promotion_text("null")),
       "expected struct PackageCenterWorkspaceSyncResult"},
      {"rollback without workspace",
       round_trip<PackageCenterRollbackResult>(
           mutated(R"(,"workspace":)" + std::string(kSync), "", rollback_text())),
       "missing field `workspace`"},
      {"synchronisation with a later key",
       round_trip<PackageCenterPromotionResult>(promotion_text(
           mutated(R"("checked":true)", R"("checked":true,"drift":0)", std::string(kSync)))),
       "unknown field `drift`"},
      {"synchronisation missing a count",
       round_trip<PackageCenterRollbackResult>(
           rollback_text(mutated(R"("exports":5,)", "", std::string(kSync)))),
       "missing field `exports`"},
      {"rollback read as promotion", round_trip<PackageCenterPromotionResult>(rollback_text()),
       "unknown field `restoredCoordinate`"},
      {"retention read as recovery", round_trip<PackageCenterRecoveryResult>(prune),
       "unknown field `keep`"},
      {"entries absent",
       round_trip<PackageCenterPruneResult>(mutated(R"(,"entries":[])", "", prune)),
       "missing field `entries`"},
      {"entries null",
       round_trip<PackageCenterPruneResult>(mutated(R"("entries":[])", R"("entries":null)", prune)),
       "expected a sequence"},
      {"entry missing removed",
       round_trip<PackageCenterPruneResult>(
           mutated(R"("entries":[])", R"("entries":[{"kind":"k","path":"p"}])", prune)),
       "missing field `removed`"},
      {"second document", round_trip<PackageCenterPruneResult>(prune + "\n" + prune),
       "trailing characters"},
      {"keep negative",
       round_trip<PackageCenterPruneResult>(mutated(R"("keep":1)", R"("keep":-1)", prune)), "u64"},
      {"keep fraction",
       round_trip<PackageCenterPruneResult>(mutated(R"("keep":1)", R"("keep":1.5)", prune)), "u64"},
      {"keep exponent",
       round_trip<PackageCenterPruneResult>(mutated(R"("keep":1)", R"("keep":1e3)", prune)), "u64"},
      {"count as text",
       round_trip<PackageCenterPruneResult>(
           mutated(R"("retainedActiveReceipts":1)", R"("retainedActiveReceipts":"2")", prune)),
       "u64"},
      {"repeated key",
       round_trip<PackageCenterRecoveryResult>(
           R"({"workspaceDirectory":"/w","recovered":true,"recovered":true})"),
       "duplicate field `recovered`"},
      {"recovery with recovered null",
       round_trip<PackageCenterRecoveryResult>(R"({"workspaceDirectory":"/w","recovered":null})"),
       "expected a boolean"},
  };
  for (const auto& c : cases) {
    // Checked separately, so that a receipt which was read successfully cannot pass by containing
    // the expected words in its output.
    EXPECT_THAT(c.failure, HasSubstr("error: ")) << c.name;
    EXPECT_THAT(c.failure, HasSubstr(c.message)) << c.name;
  }
}

// --- The plan file --------------------------------------------------------------------------

class UpgradePlanFile : public ::testing::Test {
 public:
  fs::path write(const std::string& bytes) {
    desktop::testing::write_file(path, bytes);
    return path;
  }
  // Reads whatever is at `path` now, with "(read)" standing for success, so a test can swap the
  // file and ask again.
  std::string failure() {
    auto plan = read_upgrade_plan(path);
    return plan ? std::string("(read)") : plan.error();
  }

  // Must stay above `path`: members are initialized in declaration order, and the initializer of
  // `path` calls dir.path().
  vexo::test_support::TempDir dir{"vexo-plan"};
  fs::path path = dir.path() / std::string(kUpgradePlanFile);
};

// The line break that ends a text file is no trailing content to the reader.
TEST_F(UpgradePlanFile, ReadsAValidPlanOfSchemaTwo) {
  write(kPlan + "\n");
  auto plan = read_upgrade_plan(path);
  ASSERT_TRUE(plan.has_value()) << plan.error();
  EXPECT_EQ(json::to_compact(*plan), kPlan);
}

// The same text is given to both readers: the file reader refuses versions 1 and 3, and the text
// reader takes them. The version rule thus belongs to reading the file, not to the record.
TEST_F(UpgradePlanFile, SchemasOtherThanTwoAreRefusedAfterDecoding) {
  for (std::string schema : {"1", "3"}) {
    write(mutated(R"("schemaVersion":2)", R"("schemaVersion":)" + schema));
    EXPECT_EQ(failure(), "unsupported upgrade plan schema " + schema);
    // The text reader alone takes any u32 version.
    EXPECT_TRUE(read_lifecycle_record<PackageCenterUpgradePlan>(
                    mutated(R"("schemaVersion":2)", R"("schemaVersion":)" + schema))
                    .has_value());
  }
}

TEST_F(UpgradePlanFile, KindSizeAndDecodeFaultsKeepTheirMessages) {
  // Nothing has been written yet, so this meets the missing file.
  EXPECT_EQ(failure(), "read upgrade plan metadata: " + os_error_text(ENOENT));

  // The link's target is a valid plan, so the link itself is the reason for the refusal.
  desktop::testing::write_file(dir.path() / "real.json", kPlan);
  fs::create_symlink(dir.path() / "real.json", path);
  EXPECT_EQ(failure(), "upgrade plan must be a regular, unsymlinked file");
  // Removes the link and not its target, and frees the name for the next kind of file; the same is
  // done after the directory and the pipe.
  fs::remove(path);
  fs::create_directory(path);
  EXPECT_EQ(failure(), "upgrade plan must be a regular, unsymlinked file");
  fs::remove(path);
  // A plain blocking open of a pipe for reading waits for a writer, and there is none here, so a
  // reader that opened it that way would hang instead of returning this message.
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  EXPECT_EQ(failure(), "upgrade plan must be a regular, unsymlinked file");
  fs::remove(path);

  // Exactly 16 MiB passes the bound (white space after the object is fine); one byte more not.
  std::string padded = kPlan;
  // kPlan is far shorter than the bound, so this grows it with spaces up to exactly the permitted
  // size.
  padded.resize(kUpgradePlanMaxBytes, ' ');
  write(padded);
  EXPECT_EQ(failure(), "(read)");
  // The JSON is still valid with one more space, so size alone decides, and the bound itself is
  // inclusive.
  write(padded + " ");
  EXPECT_EQ(failure(), "upgrade plan exceeds the Package Center size limit");

  // The file reader puts "decode upgrade plan: " before the text reader's message and keeps its
  // position, so the field and the line remain visible.
  write(mutated(R"("ecosystem":"pypi",)", ""));
  EXPECT_THAT(failure(), HasSubstr("decode upgrade plan: missing field `ecosystem` at line 1"));
  write(kPlan + "x");
  EXPECT_THAT(failure(), HasSubstr("decode upgrade plan: trailing characters"));
}

}  // namespace
}  // namespace vexo::desktop::package_center
