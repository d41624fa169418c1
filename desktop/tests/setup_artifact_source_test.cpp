// The installed source of a registry artifact: resolving the installation, listing test-built
// trees within their bounds, the solution summary, and bounded reads that never leave the
// installation, also through links planted higher up or folders swapped for links.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "package_center/setup/artifact_source.hpp"
#include "setup_artifact_fixture.hpp"
#include "vexo/foundation/digest.hpp"

namespace vexo::desktop::artifact_testing {
namespace {

namespace source = package_center::setup::source;

// Keeps the order of the listing, so a comparison with a whole vector checks the sorting as well
// as which files were found.
std::vector<std::string> listed_paths(const source::Contents& contents) {
  std::vector<std::string> paths;
  for (const auto& file : contents.files) paths.push_back(file.path);
  return paths;
}

TEST(RegistrySourceListing, TemplateListsItsSourceModelsFirst) {
  ArtifactDesktop desktop;
  auto installed = complete_install(desktop, kTemplateCoordinate);
  put(installed.root / "assets" / "logo.png", "png");
  put(installed.root / "src" / ".env.ts", "hidden");
  // Gives the listing a second model. In plain byte order README.md would come before both models,
  // since 'R' sorts below 'a' and 'm', so the expected order shows that models are put ahead of
  // other files.
  put(installed.root / "a-first.vexo", "{}");
  auto answer =
      desktop.invoke("inspect_code_registry_source", fmt::format(R"({{"id":"{}"}})", installed.id));
  ASSERT_TRUE(answer) << answer.error();
  auto contents = json::read_document<source::Contents>(*answer);
  ASSERT_TRUE(contents) << *answer;
  EXPECT_EQ(listed_paths(*contents), (std::vector<std::string>{"a-first.vexo", "models/main.vexo",
                                                               "README.md", "src/main.ts"}));
  EXPECT_TRUE(contents->files[1].model);
  EXPECT_FALSE(contents->files[2].model);
  EXPECT_EQ(contents->files[3].size, std::string_view("export const answer = 42;\n").size());
  // .vexo, node_modules, the image and the dot file.
  EXPECT_EQ(contents->skipped, 4u);
  EXPECT_FALSE(contents->limited);
  // The fixture stores the root in canonical form, so it can be compared as text even when the
  // temporary directory is itself reached through a link.
  EXPECT_EQ(contents->root, installed.root.string());
  EXPECT_EQ(contents->coordinate, kTemplateCoordinate);
  // Checked on the raw answer: it shows that both members are written as explicit nulls at the
  // end, which the parsed structure could not tell from members left out.
  EXPECT_TRUE(answer->ends_with(R"("solution":null,"manifestProblem":null})")) << *answer;
}

TEST(RegistrySourceListing, BoundsStopTheListing) {
  ArtifactDesktop desktop;
  auto installed = complete_install(desktop, kTemplateCoordinate);
  // These come on top of the template's own files. Going over the limit is not an error: the
  // listing stops at kListingFileLimit entries and says so in its limited flag.
  for (int i = 0; i < 600; ++i) put(installed.root / "many" / fmt::format("{:03}.md", i), "x");
  auto contents = source::inspect(*desktop.state, installed.id);
  ASSERT_TRUE(contents) << contents.error();
  EXPECT_EQ(contents->files.size(), source::kListingFileLimit);
  EXPECT_TRUE(contents->limited);
  // With the many files gone, the limited flag expected below can only come from the depth of the
  // folders.
  fs::remove_all(installed.root / "many");

  fs::path deep = installed.root;
  for (int level = 1; level <= 9; ++level) deep /= fmt::format("d{}", level);
  // deep.md has nine folders above it and eighth.md, one folder up, has eight. The deepest folder
  // is cut off and its parent is still listed, so the bound lies exactly between them.
  put(deep / "deep.md", "x");
  put(deep.parent_path() / "eighth.md", "x");
  contents = source::inspect(*desktop.state, installed.id);
  ASSERT_TRUE(contents) << contents.error();
  EXPECT_TRUE(contents->limited);
  auto paths = listed_paths(*contents);
  EXPECT_NE(std::ranges::find(paths, "d1/d2/d3/d4/d5/d6/d7/d8/eighth.md"), paths.end());
  EXPECT_EQ(std::ranges::find_if(paths, [](const auto& p) { return p.ends_with("deep.md"); }),
            paths.end());
}

TEST(RegistrySourceListing, LinksSpecialFilesAndForeignNamesAreSkipped) {
  ArtifactDesktop desktop;
  auto installed = complete_install(desktop, kTemplateCoordinate);
  TempDir outside;
  put(outside.path() / "secret.md", "secret");
  fs::create_symlink(outside.path(), installed.root / "linked-dir");
  fs::create_symlink(outside.path() / "secret.md", installed.root / "linked.md");
  // Opening a FIFO for reading normally blocks until a writer appears, so a listing that opened
  // this entry like a regular file could hang the test instead of failing it.
  ASSERT_EQ(::mkfifo((installed.root / "pipe.md").c_str(), 0600), 0);
  put(installed.root / "caf\xe9.md", "latin-1 name");
  put(installed.root / "big.md", std::string(source::kPreviewMaxBytes + 1, 'x'));
  auto contents = source::inspect(*desktop.state, installed.id);
  ASSERT_TRUE(contents) << contents.error();
  EXPECT_EQ(listed_paths(*contents),
            (std::vector<std::string>{"models/main.vexo", "README.md", "src/main.ts"}));
  // Two are the template's own .vexo and node_modules. The other five are the linked folder, the
  // linked file, the FIFO, the name that is not UTF-8 and the file one byte over the preview
  // limit. The linked folder counts once, and nothing behind it is counted.
  EXPECT_EQ(contents->skipped, 2u + 5u);
}

TEST(RegistrySourceListing, SolutionSummaryFollowsItsManifest) {
  ArtifactDesktop desktop;
  auto installed = complete_install(desktop, kSolutionCoordinate);
  auto contents = source::inspect(*desktop.state, installed.id);
  ASSERT_TRUE(contents) << contents.error();
  ASSERT_TRUE(contents->solution) << contents->manifest_problem.value_or("");
  EXPECT_FALSE(contents->manifest_problem);
  // Refers into contents, which is assigned again further down, so it may only be used before that
  // assignment.
  const auto& summary = *contents->solution;
  std::vector<std::string> keys;
  for (const auto& [key, value] : summary.as_object()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{
                      "dependencies", "extensions", "id", "matchesInstalledManifest", "modules",
                      "requestedCapabilities", "runtime", "templates", "version"}));
  EXPECT_TRUE(summary.find("matchesInstalledManifest")->as_bool());
  EXPECT_EQ(summary.find("id")->as_string(), "claims");
  EXPECT_TRUE(summary.find("runtime")->is_null());
  EXPECT_EQ(json::write_compact(*summary.find("templates")),
            R"([{"id":"letter","path":"templates/letter.typ","sha256":")" + std::string(64, 'a') +
                R"("}])");

  const auto manifest = installed.root / "vexo-domain-pack.json";
  const auto original = testing::read_file(manifest);
  // A trailing newline leaves the JSON equally valid but changes its bytes. The summary is
  // therefore still produced, while matchesInstalledManifest turns false; comparing parsed values
  // would miss the edit.
  testing::write_file(manifest, original + "\n");
  contents = source::inspect(*desktop.state, installed.id);
  ASSERT_TRUE(contents && contents->solution);
  EXPECT_FALSE(contents->solution->find("matchesInstalledManifest")->as_bool());

  struct Case {
    std::string manifest;
    std::string_view problem;
  };
  std::string invalid = original;
  // The quoted name is 8 characters long with its quotes, so the replacement keeps the length and
  // the JSON stays well formed. Only the value breaks the rules, which leads to the invalid
  // problem and not the unreadable one.
  invalid.replace(invalid.find("\"claims\""), 8, "\"Claims\"");
  // In order: a document cut short, a whole document followed by a second one, one that parses but
  // breaks the manifest's rules, and one holding a NUL byte. The last needs its explicit length of
  // 7, because a plain literal would end at the NUL.
  const std::vector<Case> cases = {
      {"{\"schemaVersion\":", source::kManifestUnreadableText},
      {original + "[]", source::kManifestUnreadableText},
      {invalid, source::kManifestInvalidText},
      {std::string("{\"a\":\0}", 7), source::kNotBoundedText},
  };
  // A bad manifest does not fail the inspection: the contents are still returned, with no solution
  // and the reason in manifest_problem. A missing manifest is reported the same way below.
  for (const auto& c : cases) {
    testing::write_file(manifest, c.manifest);
    contents = source::inspect(*desktop.state, installed.id);
    ASSERT_TRUE(contents) << contents.error();
    EXPECT_FALSE(contents->solution) << c.problem;
    EXPECT_EQ(contents->manifest_problem, std::string(c.problem));
  }
  fs::remove(manifest);
  contents = source::inspect(*desktop.state, installed.id);
  ASSERT_TRUE(contents);
  EXPECT_EQ(contents->manifest_problem, std::string(source::kFileGoneText));
}

TEST(RegistrySourceRead, PathTable) {
  ArtifactDesktop desktop;
  auto installed = complete_install(desktop, kTemplateCoordinate);
  // This file and the next really exist, so their refusal comes from the spelling of the path: the
  // upper-case extension, and a name that is nothing but an extension.
  put(installed.root / "src" / "README.MD", "upper");
  put(installed.root / "src" / ".md", "dot only");
  put(installed.root / "exact.md", std::string(source::kPreviewMaxBytes, 'x'));
  put(installed.root / "over.md", std::string(source::kPreviewMaxBytes + 1, 'x'));
  put(installed.root / "zero.md", std::string("a\0b", 3));
  put(installed.root / "latin.md", "caf\xe9");
  put(installed.root / "src" / "dir.md" / "inner.md", "x");
  struct Case {
    std::string path;
    std::string_view error;
  };
  // Unsupported paths are refused for their form, whether or not a file is there: image.png does
  // not exist and still is not reported as gone. The long name comes to 4094 + 3 = 4097 bytes. The
  // later rows have an acceptable form and fail on what is found on disk.
  const std::vector<Case> cases = {
      {"../outside.md", source::kUnsupportedPathText},
      {"/etc/hosts.txt", source::kUnsupportedPathText},
      {"src\\main.ts", source::kUnsupportedPathText},
      {"", source::kUnsupportedPathText},
      {std::string(4094, 'a') + ".md", source::kUnsupportedPathText},
      {"./src/main.ts", source::kUnsupportedPathText},
      {"src/../README.md", source::kUnsupportedPathText},
      {"image.png", source::kUnsupportedPathText},
      {"src/README.MD", source::kUnsupportedPathText},
      {"src/.md", source::kUnsupportedPathText},
      {"missing/file.md", source::kFileGoneText},
      {"src/missing.md", source::kFileGoneText},
      {"src/dir.md", source::kNotTextFileText},
      {"over.md", source::kNotTextFileText},
      {"zero.md", source::kNotBoundedText},
      {"latin.md", source::kNotUtf8Text},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(source::read(*desktop.state, installed.id, c.path),
              std::unexpected(std::string(c.error)))
        << c.path.substr(0, 40);
  }
  auto exact = source::read(*desktop.state, installed.id, "exact.md");
  ASSERT_TRUE(exact) << exact.error();
  EXPECT_EQ(exact->content.size(), source::kPreviewMaxBytes);

  auto answer = desktop.invoke("read_code_registry_source",
                               fmt::format(R"({{"id":"{}","path":"src//main.ts"}})", installed.id));
  ASSERT_TRUE(answer) << answer.error();
  const std::string content = "export const answer = 42;\n";
  json::Value expected = json::Object{};
  expected.set("installationId", installed.id);
  // The doubled slash is accepted here and the path is echoed as it was given, not normalised. The
  // working copy is stricter and refuses models//main.vexo.
  expected.set("path", "src//main.ts");
  expected.set("content", content);
  expected.set("digest", sha256_digest(content));
  EXPECT_EQ(*answer, json::write_compact(expected));
}

TEST(RegistrySourceRead, LinksAnywhereBelowTheRootStopTheRead) {
  ArtifactDesktop desktop;
  auto installed = complete_install(desktop, kTemplateCoordinate);
  TempDir outside;
  put(outside.path() / "deep" / "er" / "secret.md", "secret");
  put(outside.path() / "secret.md", "secret");
  fs::create_directories(installed.root / "a");
  // The link sits in the middle of a/b/er/secret.md, and er itself is a real folder. Checking only
  // the file's direct parent would let this read through, so each folder on the way down matters.
  fs::create_symlink(outside.path() / "deep", installed.root / "a" / "b");
  fs::create_symlink(outside.path(), installed.root / "top");
  fs::create_symlink(outside.path() / "secret.md", installed.root / "linked.md");
  ASSERT_EQ(::mkfifo((installed.root / "pipe.md").c_str(), 0600), 0);
  const std::string kParent = "Package Center source parent must be an unsymlinked directory";
  // A link higher up than the file's own folder, and one as the folder itself.
  EXPECT_EQ(source::read(*desktop.state, installed.id, "a/b/er/secret.md"),
            std::unexpected(kParent));
  EXPECT_EQ(source::read(*desktop.state, installed.id, "top/secret.md"), std::unexpected(kParent));
  // A regular file used as a folder gets the same error as a linked folder, while a link or FIFO
  // as the last part of the path counts as not being a text file.
  EXPECT_EQ(source::read(*desktop.state, installed.id, "README.md/x.md"), std::unexpected(kParent));
  EXPECT_EQ(source::read(*desktop.state, installed.id, "linked.md"),
            std::unexpected(std::string(source::kNotTextFileText)));
  EXPECT_EQ(source::read(*desktop.state, installed.id, "pipe.md"),
            std::unexpected(std::string(source::kNotTextFileText)));
  // A listed folder swapped for a link is not followed either.
  fs::rename(installed.root / "src", installed.root / "src-moved");
  // The target lies inside the installation and holds the same files, yet the read is refused:
  // being a link is enough, wherever it leads.
  fs::create_symlink(installed.root / "src-moved", installed.root / "src");
  EXPECT_EQ(source::read(*desktop.state, installed.id, "src/main.ts"), std::unexpected(kParent));
}

TEST(RegistrySourceInstallation, OnlyTheCurrentCompletedInstallationAtItsPlace) {
  ArtifactDesktop desktop;
  EXPECT_EQ(desktop.invoke("inspect_code_registry_source", R"({"id":"artifact-1"})"),
            rejected(source::kNoInstallationText));
  auto installed = complete_install(desktop, kTemplateCoordinate);
  EXPECT_EQ(source::inspect(*desktop.state, "artifact-1"),
            std::unexpected(std::string(source::kNotCurrentText)));
  // The id has one character added, so a match on its beginning is not enough.
  EXPECT_EQ(desktop.invoke("read_code_registry_source",
                           fmt::format(R"({{"id":"{}x","path":"README.md"}})", installed.id)),
            rejected(source::kNotCurrentText));

  const auto moved = installed.root.parent_path() / "moved";
  fs::rename(installed.root, moved);
  EXPECT_EQ(source::inspect(*desktop.state, installed.id),
            std::unexpected(std::string(source::kUnavailableText)));
  fs::create_symlink(moved, installed.root);
  EXPECT_EQ(source::inspect(*desktop.state, installed.id),
            std::unexpected("Package Center installed source must be an unsymlinked directory"));
  // Removes only the link, not the folder it points to, which frees the name for the real folder
  // to move back. The inspection then succeeds again, so the earlier refusals left nothing behind.
  fs::remove(installed.root);
  fs::rename(moved, installed.root);
  EXPECT_TRUE(source::inspect(*desktop.state, installed.id));

  // A newer installation still running makes this one no longer current.
  ArtifactDesktop running(R"({"template install":{"sleepMs":30000}})");
  auto started = running.install(kTemplateCoordinate);
  const auto id = job_id_of(started);
  // The id asked about belongs to the job that is still running, held there by the scenario's
  // sleep; its source cannot be inspected before it completes.
  EXPECT_EQ(source::inspect(*running.state, id),
            std::unexpected(std::string(source::kNotCurrentText)));
  ASSERT_TRUE(running.invoke("cancel_package_center_job", fmt::format(R"({{"id":"{}"}})", id)));
  // Waits for the cancelled job to become final, so that it is not still running when the desktop
  // is destroyed.
  running.settled(id);
}

}  // namespace
}  // namespace vexo::desktop::artifact_testing
