/*
 * Sets up a small library project on disk, has the headless desktop prepare workspaces for it, and
 * exposes what the command line tool was asked to do. A test builds a manifest, opens the library
 * with it, and passes the returned root with the manifest's digest to prepare. It can then look in
 * the directory derived from that root, synchronize a workspace as a user would, or read the
 * recorded tool runs. The root must stay in the form in which it was returned, because the
 * directory name is a hash of that string.
 */
#pragma once

// A headless desktop that prepares development workspaces of a library project on the vexoctl
// stand-in, with the fixtures the snapshot and composition tests share.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "authoring_desktop.hpp"
#include "package_center/authoring/snapshot.hpp"
#include "publication_fixtures.hpp"
#include "vexo/foundation/digest.hpp"
#include "vexo/foundation/process.hpp"

namespace vexo::desktop::package_center::authoring::testing {

namespace fs = std::filesystem;
using publication_testing::write_file;
using Answer = desktop::testing::AuthoringDesktop::Answer;

// A valid library manifest declaring one luau artifact per path; the first is exported.
inline std::string manifest_with(const std::vector<std::string>& paths,
                                 std::string_view name = "acme/stats",
                                 std::string_view version = "1.0.0") {
  std::string artifacts;
  for (std::size_t i = 0; i < paths.size(); ++i) {
    // Two paths give the ids a0 and a1 with a comma between them. Each artifact carries the digest
    // of kScript, so the files at these paths need that content to match.
    artifacts +=
        fmt::format(R"({}{{"id":"a{}","engine":"luau","languageProfile":"vexo-luau-script-v1",)"
                    R"("path":"{}","digest":"{}"}})",
                    i == 0 ? "" : ",", i, paths[i], sha256_digest(publication_testing::kScript));
  }
  constexpr std::string_view kNumber = R"({"kind":"scalar","scalar":"number"})";
  // Doubled braces come out as single ones. The export names a0, so paths needs at least one
  // entry, and the values go in without JSON escaping, so they must not hold quotes or
  // backslashes.
  return fmt::format(
      R"({{"schemaVersion":3,"abiMajor":1,"abiMinor":2,"name":"{}","version":"{}",)"
      R"("artifacts":[{}],"exports":[{{"name":"tidy","artifact":"a0",)"
      R"("entrypoint":"tidy","invocation":"scalar","execution":"pure","determinism":"exact",)"
      R"("signature":{{"parameters":[{{"name":"x","value":{}}}],"result":{}}}}}]}})",
      name, version, artifacts, kNumber, kNumber);
}

// The digest comes from the parsed manifest, not from a hash of the text taken here. The text must
// parse, since the result is used directly.
inline std::string digest_of(std::string_view manifest) {
  return extension::PackageManifest::from_json(manifest)->digest();
}

inline std::string read_text(const fs::path& path) {
  // A file that cannot be opened reads as an empty string.
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Entries of the project's key directory whose name starts with `prefix`.
inline std::size_t entries_starting(const fs::path& dir, std::string_view prefix) {
  std::size_t count = 0;
  std::error_code error;
  // With the error code form, a directory that does not exist gives an empty range, so the count
  // is 0 and nothing is thrown.
  for (const auto& entry : fs::directory_iterator(dir, error)) {
    if (entry.path().filename().string().starts_with(prefix)) ++count;
  }
  return count;
}

class WorkspaceDesktop : public desktop::testing::AuthoringDesktop {
 public:
  explicit WorkspaceDesktop(std::string_view commands = "{}") : AuthoringDesktop(commands) {}

  // Writes one script at lib/s.luau, so the manifest should declare that path. Each call uses the
  // same directory, and a second one replaces the manifest in place.
  fs::path open_library(const std::string& manifest) {
    const auto dir = temp.path() / "lib";
    write_file(dir / "vexo-extension.json", manifest);
    write_file(dir / "lib/s.luau", publication_testing::kScript);
    EXPECT_TRUE(choose(dir));
    return fs::canonical(dir);
  }

  Answer prepare(const fs::path& root, std::string digest,
                 std::optional<BaseRequest> base = std::nullopt) {
    json::Value args = json::Object{};
    // The digest is the caller's claim about the manifest and is passed on unchanged, so a test
    // can also send an outdated one.
    args.set("request", json::to_value(PrepareSourceWorkspace{root.string(), std::move(digest),
                                                              std::move(base)}));
    return invoke("prepare_code_source_workspace", args);
  }

  // Runs the tool's workspace synchronization on `workspace` as a user would, with `extra`
  // arguments; the run is not kept in the tool's record.
  void sync(const fs::path& workspace, const std::vector<std::string>& extra = {}) {
    vexo::Command command(tool.command.program.string());
    command.args = tool.command.args;
    for (const char* word : {"--json", "package", "workspace", "sync", "--workspace"}) {
      command.arg(word);
    }
    command.arg(workspace.string());
    for (const auto& arg : extra) command.arg(arg);
    command.stdout_mode = vexo::Stdio::Null;
    auto child = vexo::spawn(command);
    // ASSERT returns from this function alone, which is why it is void; the calling test goes on
    // after the failure is recorded.
    ASSERT_TRUE(child) << child.error();
    auto status = child->wait();
    ASSERT_TRUE(status && status->success());
    // Removes the record as a whole, with earlier runs in it, so read tool_runs() before calling
    // this if they matter.
    fs::remove(tool.record);
  }

  std::vector<std::string> tool_runs() {
    std::vector<std::string> runs;
    for (const auto& record : tool.records()) {
      // Each run becomes its argument list as compact JSON, so a test can compare it as one
      // string.
      runs.push_back(json::write_compact(*record.find("argv")));
    }
    return runs;
  }

  // The last component is the SHA-256 of the root's path text, so another spelling of the same
  // directory gives another result. The data directory must already exist, or fs::canonical
  // throws.
  fs::path parent_of(const fs::path& root) {
    return fs::canonical(temp.path() / "data") / kDevelopmentDirectory /
           vexo::sha256_hex(as_bytes(root.string()));
  }
};

}  // namespace vexo::desktop::package_center::authoring::testing
