// Development workspaces composed with a reviewed base on the vexoctl stand-in: the review,
// replaced and retained packages, the base's governance, a changed base or source, links and
// the composition budget.

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>

#include "authoring_workspace.hpp"
#include "package_center/authoring/composition.hpp"
#include "package_center/workspace.hpp"
#include "vexo/test_support/temp_dir.hpp"

namespace vexo::desktop::package_center::authoring::composition {
namespace {

namespace fs = std::filesystem;
using publication_testing::write_file;
using namespace authoring::testing;

// Runs the desktop's inspect and prepare commands on real directory trees and compares the
// answers, the files left on disk and the recorded tool runs. The fixture lays out an authored
// library and a base holding two packages; review_base synchronizes, grants and inspects that
// base, and compose then sends the reviewed catalog digest with the prepare request. A review
// therefore has to come before compose, and tests that alter the base or a composed workspace do
// so between those calls. The budget test needs no desktop and calls count_tree and copy_tree
// directly.
const std::string kOtherManifest = manifest_with({"lib/s.luau"}, "acme/other", "2.0.0");

class CompositionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The same manifest text is written to the base's stats package below, so the authored package
    // and that one share an identity and the composition has something to replace.
    manifest_ = manifest_with({"lib/s.luau"});
    root_ = desktop_.open_library(manifest_);
    base_ = desktop_.temp.path() / "base";
    // A published copy of the authored package, to be replaced, and another package, kept.
    write_file(base_ / ".vexo/packages/stats/vexo-extension.json", manifest_with({"lib/s.luau"}));
    write_file(base_ / ".vexo/packages/stats/lib/s.luau", publication_testing::kScript);
    write_file(base_ / ".vexo/packages/other/vexo-extension.json", kOtherManifest);
    write_file(base_ / ".vexo/packages/other/lib/s.luau", publication_testing::kScript);
    write_file(base_ / ".vexo/packages/other/data/deep/notes.txt", "notes");
    // Canonical form needs the directory to exist, so this follows the writes. Tests compare
    // base_.string() literally with the paths in reviews, receipts and recorded command lines.
    base_ = fs::canonical(base_);
  }

  // The base synchronized and granted as through the folder picker; its review.
  BaseReview review_base(const std::vector<std::string>& governance = {}) {
    desktop_.sync(base_, governance);
    EXPECT_TRUE(desktop_.state->approve_workspace(base_));
    auto answer = inspect();
    EXPECT_TRUE(answer) << answer.error();
    // A failed inspection is reported above but does not stop the test; the caller then continues
    // with an empty review.
    return answer ? *json::read_document<BaseReview>(*answer) : BaseReview{};
  }

  // Neither synchronizes nor grants the base, so a test can call it alone to see the refusals that
  // come before a usable review.
  Answer inspect() {
    json::Value args = json::Object{};
    args.set("workspace", base_.string());
    return desktop_.invoke("inspect_code_workspace_base", args);
  }

  Answer compose(const BaseReview& review, std::optional<std::string> policy = std::nullopt,
                 std::optional<std::string> advisories = std::nullopt) {
    // Two digests pin what the user saw: the authored manifest's and the base catalog's at review
    // time. Passing an old review is how a test presents a stale base. A policy or advisories file
    // left out stays nullopt.
    return desktop_.prepare(root_, digest_of(manifest_),
                            BaseRequest{base_.string(), review.catalog_digest, std::move(policy),
                                        std::move(advisories)});
  }

  // A governance file granted through the file picker.
  std::string granted_input(std::string_view name, std::string_view content) {
    const auto path = desktop_.temp.path() / name;
    write_file(path, content);
    // The grant is made on the canonical path, which requires the file to be written first, while
    // the caller gets the path as it was spelled.
    EXPECT_TRUE(desktop_.state->approve_input(fs::canonical(path)));
    return path.string();
  }

  fs::path composed_dir(const Answer& answer) {
    // Dereferences both the answer and the parsed document, so callers first assert that the
    // composition succeeded.
    return json::read_document<SourceWorkspace>(*answer)->workspace;
  }

  WorkspaceDesktop desktop_;
  // Compose digests this text as the expected source, so it has to stay equal to the manifest the
  // library was opened with.
  std::string manifest_;
  fs::path root_;
  fs::path base_;
};

TEST_F(CompositionTest, ReplacesTheAuthoredPackageKeepsTheOthersAndReusesTheResult) {
  const auto review = review_base();
  const auto stats = extension::PackageManifest::from_json(manifest_with({"lib/s.luau"}));
  // The catalog digest is compared with itself, so only the other fields are really tested: the
  // path, no policy or advisories bound, and the packages with acme/other ahead of acme/stats.
  EXPECT_EQ(review, (BaseReview{base_.string(),
                                review.catalog_digest,
                                false,
                                false,
                                {{"acme/other", "pkg:acme/other@2.0.0",
                                  extension::PackageManifest::from_json(kOtherManifest)->digest()},
                                 {"acme/stats", "pkg:acme/stats@1.0.0", stats->digest()}}}));
  // Kept to show further down that composing leaves the base's own catalog untouched.
  const auto base_catalog_text = read_text(base_ / ".vexo" / kCatalogFile);

  auto composed = compose(review);
  ASSERT_TRUE(composed) << composed.error();
  auto answer = json::read_document<SourceWorkspace>(*composed);
  ASSERT_TRUE(answer);
  EXPECT_FALSE(answer->reused);
  EXPECT_EQ(answer->base,
            (BaseReceipt{base_.string(), review.catalog_digest, 2, {"pkg:acme/stats@1.0.0"}}));
  const auto dir = composed_dir(composed);
  EXPECT_TRUE(dir.filename().string().starts_with(kComposedPrefix));
  // The authored package goes into a folder named by the SHA-256 of its id, not into the base's
  // "stats" folder, which must be gone. The retained package keeps its folder name "other".
  const auto slot = vexo::sha256_hex(as_bytes(std::string_view("acme/stats")));
  EXPECT_EQ(read_text(dir / ".vexo/packages" / slot / "vexo-extension.json"), manifest_);
  EXPECT_EQ(read_text(dir / ".vexo/packages/other/data/deep/notes.txt"), "notes");
  EXPECT_FALSE(fs::exists(dir / ".vexo/packages/stats"));
  EXPECT_TRUE(desktop_.state->require_approved_workspace(dir));
  EXPECT_EQ(read_text(base_ / ".vexo" / kCatalogFile), base_catalog_text);
  auto runs = desktop_.tool_runs();
  // The three runs are a check of the base, a run without --check, and a final check. The
  // synchronization done by review_base is not among them.
  ASSERT_EQ(runs.size(), 3u);
  EXPECT_NE(runs[0].find(base_.string() + "\",\"--check\""), std::string::npos) << runs[0];
  EXPECT_EQ(runs[1].find("--check"), std::string::npos) << runs[1];
  EXPECT_NE(runs[2].find("--check"), std::string::npos) << runs[2];

  auto again = compose(review);
  ASSERT_TRUE(again) << again.error();
  // Apart from this flag the second answer must equal the first, including the workspace path and
  // the receipt.
  answer->reused = true;
  EXPECT_EQ(json::read_document<SourceWorkspace>(*again), *answer);
  runs = desktop_.tool_runs();
  // Three earlier runs plus two new ones, both with --check: reuse verifies again but synchronizes
  // nothing.
  ASSERT_EQ(runs.size(), 5u);
  for (std::size_t i = 3; i < 5; ++i) EXPECT_NE(runs[i].find("--check"), std::string::npos);
}

// A composed workspace is checked again whenever it is reused: each change below, made to it
// after its synchronization, is refused by the check that names it, and nothing is synchronized.
TEST_F(CompositionTest, AReusedCompositionIsCheckedAgain) {
  const auto review = review_base();
  auto composed = compose(review);
  ASSERT_TRUE(composed) << composed.error();
  const auto dir = composed_dir(composed);
  // An untouched copy from which the composed workspace is rebuilt before each case, so that one
  // case's damage cannot cause the next one's refusal.
  const auto pristine = desktop_.temp.path() / "pristine";
  fs::copy(dir, pristine, fs::copy_options::recursive);
  const auto packages = dir / ".vexo" / "packages";
  const auto authored_slot = vexo::sha256_hex(as_bytes(std::string_view("acme/stats")));
  const auto catalog_path = dir / ".vexo" / kCatalogFile;
  const auto edit_catalog = [&](const std::function<void(json::Value&)>& edit) {
    auto catalog = json::parse(read_text(catalog_path)).value();
    edit(catalog);
    write_file(catalog_path, json::write_pretty(catalog));
  };
  // The catalog entry of the package in `slot`.
  const auto entry = [](json::Value& catalog, const std::string& slot) -> json::Value& {
    for (auto& package : catalog.find("packages")->as_array()) {
      if (package.find("path")->as_string() == ".vexo/packages/" + slot) return package;
    }
    // Throwing stops a case whose slot is absent; otherwise the edit would have nothing to change
    // and the case would prove nothing.
    throw std::runtime_error("no catalog entry for " + slot);
  };
  // The changes are stored as functions because they may run only after the loop has restored the
  // workspace.
  const struct {
    std::string name;
    std::function<void()> change;
    std::string_view text;
  } cases[] = {
      {"catalog removed", [&] { fs::remove(catalog_path); }, kComposedCatalogMissingText},
      {"policy bound",
       [&] {
         // The base was synchronized without a policy, so a policy digest in the composed catalog
         // no longer agrees with it.
         edit_catalog([](json::Value& c) { c.set("policyDigest", sha256_digest("policy")); });
       },
       kMembershipText},
      {"retained provenance",
       [&] { edit_catalog([&](json::Value& c) { entry(c, "other").set("source", "elsewhere"); }); },
       kRetainedChangedText},
      {"authored slot moved",
       [&] {
         // Folder and catalog path move together, so the catalog still points at a real package;
         // what gives the change away is that the authored package is not in its expected slot.
         fs::rename(packages / authored_slot, packages / "moved");
         edit_catalog(
             [&](json::Value& c) { entry(c, authored_slot).set("path", ".vexo/packages/moved"); });
       },
       kAuthoredMissingText},
      {"authored manifest",
       [&] {
         std::string text = manifest_;
         const std::string from = R"("entrypoint":"tidy")";
         text.replace(text.find(from), from.size(), R"("entrypoint":"tidy2")");
         write_file(packages / authored_slot / "vexo-extension.json", text);
         // The catalog gets the edited manifest's digest, so the two agree with each other and
         // only a comparison with the authored source can reveal the edit.
         edit_catalog([&](json::Value& c) {
           entry(c, authored_slot).set("manifestDigest", digest_of(text));
         });
       },
       kAuthoredChangedText},
  };
  for (const auto& c : cases) {
    // The old tree has to go first: a plain recursive copy fails on files that already exist, and
    // files added by a case would otherwise remain.
    fs::remove_all(dir);
    fs::copy(pristine, dir, fs::copy_options::recursive);
    c.change();
    const auto runs = desktop_.tool_runs().size();
    EXPECT_EQ(compose(review), std::unexpected(std::string(c.text))) << c.name;
    // Only the base's check ran.
    EXPECT_EQ(desktop_.tool_runs().size(), runs + 1) << c.name;
  }
  // An unmodified restored copy is accepted and reused, which shows that the refusals above came
  // from the changes and not from the copying.
  fs::remove_all(dir);
  fs::copy(pristine, dir, fs::copy_options::recursive);
  auto again = compose(review);
  ASSERT_TRUE(again) << again.error();
  EXPECT_TRUE(json::read_document<SourceWorkspace>(*again)->reused);
}

TEST_F(CompositionTest, ABoundBaseNeedsItsPolicyAndAdvisories) {
  const auto policy = granted_input("policy.json", R"({"allow":"all"})");
  const auto advisories = granted_input("advisories.json", R"({"advisories":[]})");
  const auto review = review_base({"--policy", policy, "--advisories", advisories});
  EXPECT_TRUE(review.policy_bound);
  EXPECT_TRUE(review.advisory_bound);
  // With both files missing the policy is asked for first; once it is supplied, the advisories
  // are.
  EXPECT_EQ(compose(review), std::unexpected(std::string(kChoosePolicyText)));
  EXPECT_EQ(compose(review, policy), std::unexpected(std::string(kChooseAdvisoriesText)));
  auto composed = compose(review, policy, advisories);
  ASSERT_TRUE(composed) << composed.error();
  auto catalog = read_workspace_catalog_value(composed_dir(composed));
  ASSERT_TRUE(catalog && *catalog);
  // The bound digest is that of the policy file's exact text, so the literal here must match the
  // one written above.
  EXPECT_EQ(*(*catalog)->find("policyDigest"), json::Value(sha256_digest(R"({"allow":"all"})")));
}

TEST_F(CompositionTest, TheBaseMustBeGrantedSynchronizedSettledAndUnchanged) {
  EXPECT_EQ(inspect(),
            std::unexpected(std::string(
                "choose this workspace through the Package Center folder picker first")));
  // A grant alone gets past the first refusal but not the second, since no synchronization has
  // happened yet.
  ASSERT_TRUE(desktop_.state->approve_workspace(base_));
  EXPECT_EQ(inspect(), std::unexpected(std::string(kChooseSynchronizedText)));
  const auto review = review_base();
  // A transaction file in .vexo makes inspection ask for recovery, even though the base is granted
  // and synchronized. It is removed again so the later refusals can be reached.
  write_file(base_ / ".vexo" / kTransactionFile, "{}");
  EXPECT_EQ(inspect(), std::unexpected(std::string(kRecoverFirstText)));
  fs::remove(base_ / ".vexo" / kTransactionFile);
  // Another package joins the base after its review.
  write_file(base_ / ".vexo/packages/third/vexo-extension.json",
             manifest_with({"lib/s.luau"}, "acme/third"));
  write_file(base_ / ".vexo/packages/third/lib/s.luau", publication_testing::kScript);
  // Synchronizing again brings the third package into the catalog, so the digest held in the
  // earlier review is out of date.
  desktop_.sync(base_);
  EXPECT_EQ(compose(review), std::unexpected(std::string(kBaseChangedText)));
  // The base is still stale here, yet the answer names the source, so the source digest is
  // compared before the base's.
  EXPECT_EQ(desktop_.prepare(root_, sha256_digest("edited"),
                             BaseRequest{base_.string(), review.catalog_digest, {}, {}}),
            std::unexpected(std::string(kSourceChangedText)));
}

TEST_F(CompositionTest, LinksInABaseTreeAreRefusedAndLeaveNothing) {
  // The link leads to an ordinary file and sits inside a retained package. The review still
  // succeeds; the refusal comes when composing.
  fs::create_symlink(root_ / "lib/s.luau", base_ / ".vexo/packages/other/data/link");
  const auto review = review_base();
  EXPECT_EQ(compose(review), std::unexpected(std::string(kNotRegularText)));
  // An empty prefix matches any name, so zero means that not even a partly built directory
  // remains.
  EXPECT_EQ(entries_starting(desktop_.parent_of(root_), ""), 0u);
}

TEST_F(CompositionTest, AManifestEditedDuringTheCompositionLeavesNoWorkspace) {
  const auto review = review_base();
  auto scenario = package_center::testing::scenario(
      fmt::format(R"({{"package workspace sync":{{"writeFiles":{{"{}":{}}}}}}})",
                  (root_ / "vexo-extension.json").string(),
                  json::write_compact(json::Value(manifest_with({"lib/s.luau", "lib/s.luau"})))));
  scenario.set("record", desktop_.tool.record.string());
  write_file(desktop_.temp.path() / "tool" / "scenario.json", json::write_compact(scenario));
  EXPECT_EQ(compose(review), std::unexpected(std::string(kChangedDuringText)));
  EXPECT_EQ(entries_starting(desktop_.parent_of(root_), ""), 0u);
}

// --- The budget, on trees of the test's own ---------------------------------------------------

TEST(CompositionBudget, EntriesLevelsAndLinks) {
  test_support::TempDir temp("vexo-budget");
  const auto top = fs::canonical(temp.path());
  auto dir = files::open_directory(top.string());
  ASSERT_TRUE(dir);

  // 32 levels below the top are walked; the 33rd is refused.
  fs::path deep = top / "deep";
  // Gives "deep" plus 32 nested directories, 33 in total, which is why 33 entries are deducted
  // below.
  for (int level = 0; level < 32; ++level) deep /= "d";
  fs::create_directories(deep);
  Budget budget;
  EXPECT_TRUE(count_tree(*dir, "deep", budget, 0));
  EXPECT_EQ(budget.entries, kCompositionMaxEntries - 33);
  fs::create_directory(deep / "d");
  // Counting draws the budget down, so it is reset before each walk; otherwise the earlier entries
  // would count against this one.
  budget = {};
  EXPECT_EQ(count_tree(*dir, "deep", budget, 0).error(), kTooDeepText);

  // The top and 99,999 files are 100,000 entries; one file more is refused.
  fs::create_directory(top / "wide");
  for (std::size_t i = 1; i < kCompositionMaxEntries; ++i) {
    std::ofstream(top / "wide" / std::to_string(i)).close();
  }
  budget = {};
  EXPECT_TRUE(count_tree(*dir, "wide", budget, 0));
  // Reaching exactly zero is still accepted; only an entry beyond that is refused.
  EXPECT_EQ(budget.entries, 0u);
  std::ofstream(top / "wide" / "one-more").close();
  budget = {};
  EXPECT_EQ(count_tree(*dir, "wide", budget, 0).error(), kTooManyEntriesText);

  // A link, a FIFO; and a copy keeps content and permission bits.
  fs::create_directory(top / "tree");
  write_file(top / "tree/run.sh", "#!/bin/sh\n");
  // Owner-only permissions with the execute bit differ from those a newly created file normally
  // gets, so finding them on the copy shows they were carried over.
  fs::permissions(top / "tree/run.sh", fs::perms::owner_all);
  budget = {};
  ASSERT_TRUE(copy_tree(top / "tree", top / "copy", budget));
  EXPECT_EQ(read_text(top / "copy/run.sh"), "#!/bin/sh\n");
  EXPECT_EQ(fs::status(top / "copy/run.sh").permissions(), fs::perms::owner_all);
  // The script is 10 bytes long: nine characters and a newline. Only file content is charged to
  // the byte budget, not the directory.
  EXPECT_EQ(budget.bytes, kCompositionMaxBytes - 10);
  // The target is a regular file within the same tree, and the link is refused all the same. A new
  // destination is used because "copy" already exists.
  fs::create_symlink(top / "tree/run.sh", top / "tree/link");
  budget = {};
  EXPECT_EQ(copy_tree(top / "tree", top / "copy-2", budget).error(), kNotRegularText);
}

}  // namespace
}  // namespace vexo::desktop::package_center::authoring::composition
