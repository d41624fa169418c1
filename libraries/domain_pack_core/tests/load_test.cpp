/*
 * Runs load_directory, verify_directory and read_regular against real folders on disk and compares
 * the outcome, usually the exact error text. A test writes artifacts and a manifest with their
 * digests below root_, often spoils one thing, and then loads the folder through load_message or
 * verify_message. Those helpers read the disk afresh on each call, so one test can go through
 * several states of the same folder. What an earlier step left behind, links and FIFOs above all,
 * has to be cleared before the next write to the same name. The last group checks that
 * verification gives the same results and errors as the load.
 */
#include "vexo/domain_pack_core/load.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "fixtures.hpp"
#include "solution_fixture.hpp"
#include "vexo/foundation/digest.hpp"
#include "vexo/test_support/temp_dir.hpp"

namespace vexo::domain_pack {
namespace {

namespace fs = std::filesystem;

// GoogleTest builds a new fixture object for each test, so no test sees the files of another.
// Paths are kept as plain strings because the expected messages are put together from them.
class SolutionFolder : public ::testing::Test {
 protected:
  vexo::test_support::TempDir temp_{"vexo-domain-pack"};

  void SetUp() override { root_ = temp_.path(); }

  // Creates the parent folders on demand and replaces a file that already exists. The stream is a
  // temporary, closed at the end of its statement, so the content is on the file before a load
  // begins. Opening follows links: writing to a linked name changes the target and leaves the link
  // in place.
  void write(const std::string& relative, std::string_view content) {
    auto path = fs::path(root_) / relative;
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << content;
  }

  // A generation 1 manifest naming `modules` with the digests of the given contents.
  void write_modules(const std::vector<std::pair<std::string, std::string>>& modules,
                     bool write_files = true) {
    // Stays empty for an empty list, which gives `"modules":[]`.
    std::string entries;
    for (const auto& [path, content] : modules) {
      if (!entries.empty()) entries += ",";
      // The digest comes from the content passed in, not from the disk. A test can therefore write
      // other bytes to the path afterwards and get a mismatch. Doubled braces are literal ones for
      // fmt.
      entries += fmt::format(R"({{"path":"{}","sha256":"{}"}})", path, sha256_hex(content));
      // With write_files false the manifest names a path that the test then fills itself with a
      // folder, a FIFO or an oversize file, or leaves absent.
      if (write_files) write(path, content);
    }
    // Each call replaces the manifest but leaves artifacts from earlier calls where they are.
    write(
        "vexo-domain-pack.json",
        fmt::format(R"({{"schemaVersion":1,"kind":"vexo.domain-pack.v1","id":"claims",)"
                    R"("version":"1.0.0","purpose":{{"id":"claims","label":"","description":""}},)"
                    R"("modules":[{}]}})",
                    entries));
  }

  // Joins by text rather than through fs::path, so the result matches the paths in error messages
  // character for character.
  std::string at(std::string_view relative) const { return root_ + "/" + std::string(relative); }

  // One sparse file of the largest artifact size, named twice: each name is read in full, so the
  // two fill the package limit exactly and pass it; the byte that follows crosses it. Reading
  // and hashing the gibibyte is the cost; the digest of the zeros is known beforehand.
  void write_one_byte_past_the_package_limit() {
    constexpr std::string_view kZerosOfLargestArtifact =
        "9acca8e8c22201155389f65abbf6bc9723edc7384ead80503839f49dcc56d767";
    write("big.bin", "");
    // Growing an empty file this way makes it read as zeros without writing them, and on file
    // systems with sparse files it takes up hardly any space.
    fs::resize_file(at("big.bin"), kArtifactMaxBytes);
    write("tail.bin", "x");
    // `big.bin` and `./big.bin` differ as text, so they are two entries and both count towards the
    // limit. `tail.bin` comes last in the manifest and also in path order (`.` before `b` before
    // `t`), so its single byte is the one that crosses the limit in either order.
    write("vexo-domain-pack.json",
          fmt::format(
              R"({{"schemaVersion":1,"kind":"vexo.domain-pack.v1","id":"claims",)"
              R"("version":"1.0.0","purpose":{{"id":"claims","label":"","description":""}},)"
              R"("modules":[{{"path":"big.bin","sha256":"{0}"}},)"
              R"({{"path":"./big.bin","sha256":"{0}"}},{{"path":"tail.bin","sha256":"{1}"}}]}})",
              kZerosOfLargestArtifact, sha256_hex("x")));
  }

  // Success gives `loaded` here too, so that one expected text serves for both the verification
  // and the load.
  std::string verify_message() const {
    auto verified = verify_directory(root_);
    return verified ? std::string("loaded") : verified.error().message();
  }

  std::string load_message() const {
    auto loaded = load_directory(root_);
    return loaded ? std::string("loaded") : loaded.error().message();
  }

  std::string root_;
};

// The complete v2 Solution: every artifact read, every document validated and counted.
TEST_F(SolutionFolder, LoadsEveryArtifactOfAGenerationTwoSolution) {
  auto solution = testing::complete_v2_solution();
  solution.write_to(root_);
  // The comparison of the whole files map below fails if the load picks up this file, so it shows
  // that only named artifacts are collected.
  write("unlisted/extra.bin", "not named by the manifest");
  auto manifest = solution.manifest_text_with_digests();
  auto expected = solution.files();

  auto loaded = load_directory(root_);
  ASSERT_TRUE(loaded) << loaded.error().message();
  EXPECT_EQ(as_text(loaded->manifest_bytes), manifest);
  EXPECT_EQ(loaded->manifest.id, "claims");
  EXPECT_EQ(loaded->files, expected);
  EXPECT_EQ(loaded->summary.workflow_steps, 4u);
  EXPECT_EQ(loaded->summary.qualification_cases, 9u);
}

// Document faults surface from the load unchanged, after every digest has been proven.
TEST_F(SolutionFolder, DocumentFaultsEndTheLoad) {
  auto solution = testing::complete_v2_solution();
  // This edit is made before write_to, so the digests cover the changed text. Making the second
  // step wait for `settle` closes a loop, and the expected message is about that loop rather than
  // a digest.
  solution.at(testing::kWorkflow, "/steps/1/needs") = json::Array{"settle"};
  solution.write_to(root_);
  EXPECT_EQ(load_message(), "workflow `intake` contains a success/failure transition cycle");
}

TEST_F(SolutionFolder, NoArtifactsLoadsWithNoFiles) {
  write_modules({});
  auto loaded = load_directory(root_);
  ASSERT_TRUE(loaded) << loaded.error().message();
  EXPECT_TRUE(loaded->files.empty());
}

// The root is the one place where a link is followed; the test on links below the root covers the
// refusals.
TEST_F(SolutionFolder, RootMayBeALink) {
  write_modules({{"m/a.wasm", "a"}});
  // The link lies beside the temporary folder, not in it, so the test has to remove it itself.
  // fs::remove deletes the link and not the folder it points to.
  auto link = root_ + "-link";
  fs::create_directory_symlink(root_, link);
  auto loaded = load_directory(link);
  fs::remove(link);
  EXPECT_TRUE(loaded) << loaded.error().message();
}

TEST_F(SolutionFolder, DottedAndPlainPathsToOneFileAreBothKept) {
  // One file read both as a module and as the contract document it holds.
  constexpr std::string_view kContract =
      R"({"schemaVersion":1,"kind":"vexo.domain-contract.v1","id":"c","label":"C",)"
      R"("entities":[{"id":"e","label":"E","key":"k","fields":[{"id":"k","type":"string",)"
      R"("required":true}]}]})";
  write("vexo-domain-pack.json",
        fmt::format(R"({{"schemaVersion":1,"kind":"vexo.domain-pack.v1","id":"claims",)"
                    R"("version":"1.0.0","purpose":{{"id":"claims","label":"","description":""}},)"
                    R"("modules":[{{"path":"./m//a.wasm","sha256":"{0}"}}],)"
                    R"("contracts":[{{"id":"c","path":"m/a.wasm","sha256":"{0}"}}]}})",
                    sha256_hex(kContract)));
  write("m/a.wasm", kContract);
  auto loaded = load_directory(root_);
  ASSERT_TRUE(loaded) << loaded.error().message();
  // The map is keyed by the path as the manifest spells it, so one file on disk gives two entries.
  // The contract is still found under its own spelling and counted with its single field.
  EXPECT_EQ(loaded->files.size(), 2u);
  EXPECT_TRUE(loaded->files.contains("./m//a.wasm"));
  EXPECT_TRUE(loaded->files.contains("m/a.wasm"));
  EXPECT_EQ(loaded->summary.contracts, 1u);
  EXPECT_EQ(loaded->summary.fields, 1u);
}

// Puts a link in each position in turn: the manifest itself, a folder in the middle of a path, and
// the artifact at its end. The message names the link, not the file that was asked for.
TEST_F(SolutionFolder, LinksAnywhereBelowTheRootAreRefused) {
  write_modules({{"m/a.wasm", "a"}});
  fs::rename(at("vexo-domain-pack.json"), at("real.json"));
  fs::create_symlink("real.json", at("vexo-domain-pack.json"));
  EXPECT_EQ(load_message(), at("vexo-domain-pack.json") + " traverses a symlink");

  // The link has to go first: write_modules would otherwise write through it into `real.json` and
  // leave the manifest a link, and the next check would stop there.
  fs::remove(at("vexo-domain-pack.json"));
  write_modules({{"deep/er/a.wasm", "a"}});
  fs::rename(at("deep/er"), at("elsewhere"));
  fs::create_directory_symlink(at("elsewhere"), at("deep/er"));
  EXPECT_EQ(load_message(), at("deep/er") + " traverses a symlink");

  write_modules({{"m/b.wasm", "b"}});
  // create_symlink fails if the name is taken, so the file written a line earlier is removed.
  fs::remove(at("m/b.wasm"));
  fs::create_symlink("/etc/hostname", at("m/b.wasm"));
  EXPECT_EQ(load_message(), at("m/b.wasm") + " traverses a symlink");
}

TEST_F(SolutionFolder, NonRegularFilesAreRefusedWithoutBlocking) {
  write_modules({{"m/dir", "x"}}, false);
  fs::create_directories(at("m/dir"));
  EXPECT_EQ(load_message(), at("m/dir") + " is not a bounded regular file");

  write_modules({{"fifo", "x"}}, false);
  // Opening a FIFO for reading normally waits until a writer appears, and no writer ever does
  // here. The load has to return by itself for the test to finish.
  ASSERT_EQ(::mkfifo(at("fifo").c_str(), 0600), 0);
  EXPECT_EQ(load_message(), at("fifo") + " is not a bounded regular file");

  // A FIFO or a file where a folder should be.
  write_modules({{"fifo/a.wasm", "x"}}, false);
  // When something other than a folder stands in the middle, the message names the whole path
  // below it.
  EXPECT_EQ(load_message(), "failed to inspect " + at("fifo/a.wasm") + ": Not a directory");
  write_modules({{"plain/a.wasm", "x"}}, false);
  write("plain", "a file");
  EXPECT_EQ(load_message(), "failed to inspect " + at("plain/a.wasm") + ": Not a directory");
}

TEST_F(SolutionFolder, MissingFilesCannotBeInspected) {
  EXPECT_EQ(load_message(),
            "failed to inspect " + at("vexo-domain-pack.json") + ": No such file or directory");
  write_modules({{"m/a.wasm", "a"}}, false);
  // When a folder is absent, the message stops at that folder, `m`, and does not mention the file
  // in it.
  EXPECT_EQ(load_message(), "failed to inspect " + at("m") + ": No such file or directory");
  auto missing_root = root_ + "/absent";
  auto loaded = load_directory(missing_root);
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().message(), "failed to inspect " + missing_root +
                                          "/vexo-domain-pack.json: No such file or directory");
}

TEST_F(SolutionFolder, ManifestIsBoundedAtOneMebibyte) {
  write_modules({});
  auto text = fs::path(at("vexo-domain-pack.json"));
  auto size = fs::file_size(text);
  // JSON allows blanks after the closing brace, so padding changes the size and not the meaning. A
  // manifest of 150 bytes would get kManifestMaxBytes - 150 blanks and end exactly on the bound,
  // which still loads; one more blank is refused.
  std::ofstream(text, std::ios::app) << std::string(kManifestMaxBytes - size, ' ');
  EXPECT_EQ(load_message(), "loaded");
  std::ofstream(text, std::ios::app) << " ";
  EXPECT_EQ(load_message(), at("vexo-domain-pack.json") + " is not a bounded regular file");
}

TEST_F(SolutionFolder, OversizeArtifactIsRefusedBeforeItIsRead) {
  write_modules({{"big.bin", "x"}}, false);
  write("big.bin", "");
  fs::resize_file(at("big.bin"), kArtifactMaxBytes + 1);  // sparse: nothing is read
  // The manifest carries the digest of `x`, which this file does not have, so getting the size
  // message shows that the bound is checked before the digest.
  EXPECT_EQ(load_message(), at("big.bin") + " is not a bounded regular file");
}

// See write_one_byte_past_the_package_limit.
TEST_F(SolutionFolder, ArtifactsTogetherAreBoundedAtOneGibibyte) {
  write_one_byte_past_the_package_limit();
  EXPECT_EQ(load_message(), "Domain Pack artifacts exceed package limit");
}

// The bound is inclusive: five bytes pass a bound of 5 and fail a bound of 4, with an error and
// not a shortened result.
TEST_F(SolutionFolder, ReadRegularHonoursItsBoundExactly) {
  write("f", "12345");
  auto exact = read_regular(root_, "f", 5);
  ASSERT_TRUE(exact);
  EXPECT_EQ(as_text(*exact), "12345");
  auto over = read_regular(root_, "f", 4);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message(), at("f") + " is not a bounded regular file");
}

TEST_F(SolutionFolder, ReadRegularRefusesPathsThatAreNotNormalised) {
  write("f", "x");
  // The file `f` exists, so the spelling alone causes the refusal. A manifest may still say
  // `./m//a.wasm`; this strictness belongs to read_regular.
  for (std::string_view relative : {"../f", "./f", "/f", "a/../f"}) {
    auto result = read_regular(root_, relative, 10);
    ASSERT_FALSE(result) << relative;
    EXPECT_EQ(result.error().message(), "path is not normalized");
  }
  // An empty name counts as normalised and leads to the root itself, which is a folder, hence the
  // other message and the trailing slash.
  auto empty = read_regular(root_, "", 10);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), root_ + "/ is not a bounded regular file");
}

// The manifest lists `b.wasm` first. With `b.wasm` tampered and `a.wasm` removed, the error is
// about `a.wasm`, so artifacts are visited by sorted path and the first fault in that order is the
// one reported.
TEST_F(SolutionFolder, DigestsAreProvenInPathOrder) {
  write_modules({{"b.wasm", "b"}, {"a.wasm", "a"}});
  write("b.wasm", "tampered");
  EXPECT_EQ(load_message(), "artifact `b.wasm` digest does not match");
  fs::remove(at("a.wasm"));
  EXPECT_EQ(load_message(), "failed to inspect " + at("a.wasm") + ": No such file or directory");
}

TEST_F(SolutionFolder, ManifestFaultsKeepTheirMessages) {
  // The trailing comma makes this invalid JSON. Only the start of the message and the line are
  // checked, so the parser's own wording and the column may vary.
  write("vexo-domain-pack.json", "{\"schemaVersion\":1,}");
  auto message = load_message();
  EXPECT_TRUE(message.starts_with("invalid Domain Pack manifest JSON: ")) << message;
  EXPECT_NE(message.find(" at line 1 column "), std::string::npos) << message;

  // This one is well-formed and reads, then fails in validation, so the message has neither the
  // JSON prefix nor a position.
  write(
      "vexo-domain-pack.json",
      R"({"schemaVersion":1,"kind":"vexo.domain-pack.v1","id":"Claims","version":"1.0.0","purpose":{}})");
  EXPECT_EQ(load_message(), "Domain Pack id `Claims` is not a stable lower-case slug");
}

// A NUL byte would cut the name short at the system call and read another file.
TEST_F(SolutionFolder, NamesWithNulBytesAreNeverOpened) {
  write("vexo-domain-pack.json",
        fmt::format(R"({{"schemaVersion":1,"kind":"vexo.domain-pack.v1","id":"claims",)"
                    R"("version":"1.0.0","purpose":{{"id":"claims","label":"","description":""}},)"
                    R"("modules":[{{"path":"m/a\u0000b","sha256":"{}"}}]}})",
                    sha256_hex("a")));
  write("m/a", "a");
  auto message = load_message();
  EXPECT_TRUE(message.starts_with("failed to inspect " + at("m/a"))) << message;

  // The explicit length keeps the NUL: one byte plus the seven letters of `ignored` make 8.
  // Without it the string would end at once and root_ would be loaded unchanged.
  auto cut_root = root_ + std::string("\0ignored", 8);
  auto loaded = load_directory(cut_root);
  ASSERT_FALSE(loaded);
  EXPECT_TRUE(loaded.error().message().ends_with(": unsafe file name"));
}

TEST_F(SolutionFolder, PathsThatAreNotUtf8AreShownWithReplacementCharacters) {
  // The byte `\xff` can never occur in UTF-8 and gives one replacement character. `\xe2\x82` is
  // the start of a three-byte sequence cut short and gives one more, so two are expected for three
  // bytes.
  auto odd_root = root_ + "/odd\xff\xe2\x82";
  fs::create_directory(odd_root);
  auto loaded = load_directory(odd_root);
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().message(),
            "failed to inspect " + root_ +
                "/odd\uFFFD\uFFFD/vexo-domain-pack.json: No such file or directory");
}

// --- Verification: the artifacts that are not documents are hashed, never held ----------------

// Every document kind, the standard profile resource among them, is still read and validated.
TEST_F(SolutionFolder, VerifyGivesWhatTheLoadGivesButTheArtifactBytes) {
  testing::complete_v2_solution().write_to(root_);
  auto loaded = load_directory(root_);
  ASSERT_TRUE(loaded) << loaded.error().message();
  auto verified = verify_directory(root_);
  ASSERT_TRUE(verified) << verified.error().message();
  EXPECT_EQ(verified->manifest_bytes, loaded->manifest_bytes);
  EXPECT_EQ(verified->manifest.digest(), loaded->manifest.digest());
  EXPECT_EQ(verified->summary, loaded->summary);
  EXPECT_EQ(verified->summary.standard_profiles, 1u);

  // A document read by validation still ends the verification.
  auto solution = testing::complete_v2_solution();
  solution.at(testing::kWorkflow, "/steps/1/needs") = json::Array{"settle"};
  solution.write_to(root_);
  EXPECT_EQ(verify_message(), "workflow `intake` contains a success/failure transition cycle");
}

// Each fault of a hashed artifact, applied alone to one valid folder, ends the verification with
// the load's own text.
TEST_F(SolutionFolder, FaultsOfHashedArtifactsKeepTheLoadTexts) {
  // The fault is a std::function because each lambda has a type of its own, and the message is an
  // owning string because at() returns temporaries that a view would outlive.
  struct Case {
    std::string_view name;
    std::function<void()> fault;
    std::string message;
  };
  const Case cases[] = {
      {"changed since its digest was written", [&] { write("m/b.wasm", "tampered"); },
       "artifact `m/b.wasm` digest does not match"},
      {"a link",
       [&] {
         fs::remove(at("m/b.wasm"));
         fs::create_symlink("a.wasm", at("m/b.wasm"));
       },
       at("m/b.wasm") + " traverses a symlink"},
      {"a FIFO",
       [&] {
         fs::remove(at("m/b.wasm"));
         // An ASSERT in a lambda leaves only the lambda, so if mkfifo fails the failure is
         // recorded and the loop carries on with its checks.
         ASSERT_EQ(::mkfifo(at("m/b.wasm").c_str(), 0600), 0);
       },
       at("m/b.wasm") + " is not a bounded regular file"},
      {"over the artifact bound", [&] { fs::resize_file(at("m/b.wasm"), kArtifactMaxBytes + 1); },
       at("m/b.wasm") + " is not a bounded regular file"},
      {"missing", [&] { fs::remove(at("m/b.wasm")); },
       "failed to inspect " + at("m/b.wasm") + ": No such file or directory"},
  };
  for (const auto& c : cases) {
    // Clears what the previous fault left. Otherwise writing `m/b.wasm` could go through the link
    // into `a.wasm`, or wait on the FIFO for a reader that never comes.
    fs::remove_all(at("m"));
    write_modules({{"m/a.wasm", "a"}, {"m/b.wasm", "b"}});
    // Proves that the folder is sound before the fault, so the message that follows can only come
    // from that one change.
    ASSERT_EQ(verify_message(), "loaded") << c.name;
    c.fault();
    EXPECT_EQ(verify_message(), c.message) << c.name;
    EXPECT_EQ(load_message(), c.message) << c.name;
  }
}

// The package limit counts hashed artifacts as the load counts read ones: the same gibibyte,
// hashed instead of held.
TEST_F(SolutionFolder, HashedArtifactsTogetherAreBoundedAtOneGibibyte) {
  write_one_byte_past_the_package_limit();
  EXPECT_EQ(verify_message(), "Domain Pack artifacts exceed package limit");
}

}  // namespace
}  // namespace vexo::domain_pack
