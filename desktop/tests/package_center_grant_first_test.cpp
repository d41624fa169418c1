// Paths a page names before the user granted them: every workspace and root command refuses them
// with its grant text whether nothing, a file or a folder is there, so no page can learn what
// exists on the machine. A granted folder that went away still says why.

#include <gtest/gtest.h>

#include <functional>

#include "package_center/authoring/source_project.hpp"
#include "package_center/discovery.hpp"
#include "package_center/explanation.hpp"
#include "package_center/publication/job.hpp"
#include "package_center/state.hpp"
#include "package_center/workspace_view.hpp"
#include "package_center_test_support.hpp"
#include "vexo/test_support/files.hpp"
#include "vexo/test_support/temp_dir.hpp"

namespace vexo::desktop::package_center {
namespace {

namespace fs = std::filesystem;
using test_support::TempDir;

// A command body as far as its path check: the refusal text, or empty when it went past it.
using Body = std::function<std::string(PackageCenterState&, const std::string& path)>;

// Brings results of different value types down to one text, so that commands answering with
// unrelated records fit the same `Body` signature. Success gives an empty string, which equals
// none of the refusals in the table.
template <class Result>
std::string refusal_of(const Result& result) {
  return result ? std::string() : result.error();
}

struct GrantedCommand {
  std::string_view name;
  Body body;
  std::string_view refusal;
};

// The table is built on the first call and kept for the rest of the run. Commands do not share one
// refusal text, so each row carries its own.
const std::vector<GrantedCommand>& commands() {
  static const std::vector<GrantedCommand> table{
      {"read_package_center_workspace",
       [](PackageCenterState& s, const std::string& p) {
         // This command is asynchronous, so its body brings a small runtime of its own. Awaiting
         // the answer inside the body ends the work before the runtime is destroyed.
         shell::AsyncRuntime runtime{1, 1};
         return refusal_of(testing::await(
             runtime,
             read_package_center_workspace(s, IntentTurn::of_step(runtime.blocking()), p)));
       },
       "choose this workspace through the Package Center folder picker first"},
      {"check_package_center_updates",
       [](PackageCenterState& s, const std::string& p) {
         return refusal_of(plan_updates(
             s, PackageCenterUpdatesRequest{
                    .workspace = p, .registry_credential_env = {}, .registry_username = {}}));
       },
       "choose this workspace through the Package Center folder picker first"},
      {"explain_package_center_extension",
       [](PackageCenterState& s, const std::string& p) {
         return refusal_of(plan_explain(s, PackageCenterExtensionExplainRequest{
                                               .workspace = p, .slot = "a", .export_name = {}}));
       },
       "choose this workspace through the Package Center folder picker first"},
      {"a source project root",
       [](PackageCenterState& s, const std::string& p) {
         return refusal_of(authoring::granted_root(s, p));
       },
       authoring::kNotGrantedText},
      {"read_code_source_project",
       [](PackageCenterState& s, const std::string& p) {
         return refusal_of(authoring::read_source_project(s, p));
       },
       authoring::kNotGrantedAnywhereText},
      {"read_code_publication_source",
       [](PackageCenterState& s, const std::string& p) {
         return refusal_of(publication::read_publication_source(s, p));
       },
       publication::kReadUngrantedText},
  };
  return table;
}

// The members depend on their order: `state_` puts its data below `temp_`, so the directory must
// be created first and removed last. `real_` is the resolved path, so folders built from it can be
// compared with the paths the state returns.
class GrantFirst : public ::testing::Test {
 protected:
  TempDir temp_;
  std::shared_ptr<PackageCenterState> state_ =
      PackageCenterState::new_with_app_data({}, temp_.path() / "data");
  fs::path real_ = fs::canonical(temp_.path());

  // Every grant set holds this folder, so the rows differ from it only in what they name.
  fs::path granted() {
    // Workspaces, source projects and publication sources keep separate grants, so the folder has
    // to be entered in all three.
    auto folder = real_ / "granted";
    fs::create_directory(folder);
    EXPECT_TRUE(state_->approve_workspace(folder));
    {
      // These roots are inserted directly, which needs the set's mutex; the inner block releases
      // it before the next grant is made.
      auto& grants = state_->source_project_grants();
      std::scoped_lock lock(grants.mutex);
      grants.roots.insert(folder);
    }
    EXPECT_TRUE(state_->publication_source_grants().approve(folder));
    return folder;
  }
};

TEST_F(GrantFirst, AnUngrantedPathIsRefusedAlikeWhateverIsThere) {
  granted();
  fs::create_directory(real_ / "folder");
  test_support::write_file(real_ / "file", "x");
  struct Row {
    std::string_view what;
    fs::path path;
  };
  // Opening these paths would fail in different ways or succeed: a path below a file gives another
  // system error than a missing one. Six commands times five rows make 30 pairs, and within a
  // command the text must stay the same, so nothing about the disk shows through.
  const std::vector<Row> rows{{"missing", real_ / "missing"},
                              {"missing under a file", real_ / "file" / "below"},
                              {"a file", real_ / "file"},
                              {"a folder", real_ / "folder"},
                              {"a folder by another spelling", real_ / "folder" / "."}};
  for (const auto& command : commands()) {
    for (const auto& row : rows) {
      SCOPED_TRACE(std::string(command.name) + ": " + std::string(row.what));
      EXPECT_EQ(command.body(*state_, row.path.string()), command.refusal);
    }
  }
}

TEST_F(GrantFirst, AGrantedFolderThatWentAwayStillSaysWhy) {
  const auto folder = granted();
  const auto text = folder.string();
  EXPECT_TRUE(state_->approved_workspace(text));
  // A trailing slash still finds the grant, and the answer is the folder as it was granted,
  // without the slash.
  EXPECT_EQ(*state_->approved_workspace(text + "/"), folder);

  fs::remove(folder);
  // The grant outlives the folder, so the user is told about the missing folder and is not asked
  // to choose it again. The message repeats the path as the caller wrote it, which is why the
  // slash returns in the second expectation.
  const std::string missing = "open workspace " + text + ": No such file or directory (os error 2)";
  EXPECT_EQ(state_->approved_workspace(text).error(), missing);
  EXPECT_EQ(state_->approved_workspace(text + "/").error(),
            "open workspace " + text + "/: No such file or directory (os error 2)");
  EXPECT_EQ(refusal_of(authoring::granted_root(*state_, text)), missing);
  EXPECT_EQ(refusal_of(publication::read_publication_source(*state_, text)), missing);

  // A file now stands at the granted path. It exists, so the missing-folder error no longer
  // applies and the directory test is what refuses it.
  test_support::write_file(folder, "now a file");
  EXPECT_EQ(state_->approved_workspace(text).error(),
            "Package Center workspace must be a directory");
  EXPECT_EQ(refusal_of(authoring::read_source_project(*state_, text)),
            "Package Center workspace must be a directory");
}

TEST_F(GrantFirst, ATextRefusedForItsFormSaysSoBeforeTheGrant) {
  // Nothing has been granted in this test, yet neither text gets the folder picker message: an
  // empty path and one with a line break are turned down before the grants are consulted.
  EXPECT_EQ(state_->approved_workspace("").error(), "Package Center workspace is invalid");
  EXPECT_EQ(state_->approved_workspace("a\nb").error(), "Package Center workspace is invalid");
}

}  // namespace
}  // namespace vexo::desktop::package_center
