#include "vexo/extension_registry/submission.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "../../extension_native/tests/zip_fixture.hpp"
#include "vexo/foundation/digest.hpp"
#include "vexo/foundation/ed25519.hpp"
#include "vexo/foundation/encoding.hpp"
#include "vexo/test_support/temp_dir.hpp"

namespace vexo::extension_registry {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kScript = "return 1\n";
constexpr std::string_view kNumber = R"({"kind":"scalar","scalar":"number"})";

std::string capsule(std::string_view entrypoints) {
  const std::string metadata =
      fmt::format(R"({{"schemaVersion":1,"runtime":"rust","targetAbi":"t","platform":"p",)"
                  R"("runner":"run","entrypoints":{{{}}}}})",
                  entrypoints);
  return extension::testing::make_zip(
      {{"vexo-native.json", metadata, 0100644}, {"run", "#!/bin/sh\n", 0100755}});
}

std::string export_of(std::string_view name, std::string_view artifact, std::string_view entrypoint,
                      std::string_view execution) {
  return fmt::format(
      R"({{"name":"{}","artifact":"{}","entrypoint":"{}","invocation":"scalar",)"
      R"("execution":"{}","determinism":"exact","signature":{{"parameters":[{{"name":"x",)"
      R"("value":{}}}],"result":{}}}}})",
      name, artifact, entrypoint, execution, kNumber, kNumber);
}

// A package of a native capsule "worker" (listed first) and a Luau script "script".
struct Package {
  test_support::TempDir dir{"vexo-extension-registry"};
  std::string worker_path = "lib/worker.zip";
  std::string script_path = "lib/s.luau";
  std::string worker = capsule(R"("run":["m","f"])");
  std::vector<std::string> worker_entrypoints = {"run"};
  std::string separator;  // white space between manifest members

  std::string manifest() const {
    std::string exports;
    for (std::size_t i = 0; i < worker_entrypoints.size(); ++i) {
      exports += export_of(fmt::format("w{}", i), "worker", worker_entrypoints[i], "pure") + ",";
    }
    exports += export_of("tidy", "script", "tidy", "pure");
    return fmt::format(
        R"({{"schemaVersion":3,"abiMajor":1,"abiMinor":2,{}"name":"acme/stats","version":"1.0.0",)"
        R"("artifacts":[)"
        R"({{"id":"worker","engine":"native","format":"native_capsule",)"
        R"("languageProfile":"vexo-rust-native-v1","path":"{}","digest":"{}"}},)"
        R"({{"id":"script","engine":"luau","languageProfile":"vexo-luau-script-v1",)"
        R"("path":"{}","digest":"{}"}}],"exports":[{}]}})",
        separator, worker_path, sha256_digest(worker), script_path, sha256_digest(kScript),
        exports);
  }

  void write(const fs::path& relative, std::string_view bytes) const {
    const auto path = dir.path() / relative;
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
  }
  std::string root() const { return dir.path().string(); }
  void write_all() const {
    write("vexo-extension.json", manifest());
    write("lib/worker.zip", worker);
    write("lib/s.luau", kScript);
  }
};

std::string key_pem() {
  const Bytes seed(32, std::byte{7});
  return ed25519::PrivateKey::from_seed(seed)->to_pem();
}

TEST(PrepareSubmission, BuildsReleaseDescriptorAndObjects) {
  Package package;
  package.separator = "\n  ";
  package.write_all();
  auto prepared = prepare_submission(package.root(), key_pem());
  ASSERT_TRUE(prepared) << prepared.error();

  const auto& claim = prepared->release.claim;
  EXPECT_EQ(claim.package, "acme/stats");
  ASSERT_EQ(claim.artifacts.size(), 2u);
  EXPECT_EQ(claim.artifacts[0].id, "script");
  EXPECT_EQ(claim.artifacts[1].id, "worker");
  // The claim digests the canonical re-encoding, the object the bytes as read.
  EXPECT_NE(claim.manifest_digest, sha256_digest(ByteView(prepared->manifest_bytes)));
  EXPECT_EQ(as_text(prepared->manifest_bytes), package.manifest());

  const auto& release = prepared->release_bytes;
  ASSERT_TRUE(release.ends_with("}\n"));
  EXPECT_FALSE(release.ends_with("\n\n"));
  EXPECT_NE(release.find("\n  \"schemaVersion\": 1,\n"), std::string::npos);
  EXPECT_EQ(prepared->release.signer.algorithm, "ed25519");
  EXPECT_EQ(prepared->release.signature_base64.size(), 88u);
  auto public_key = ed25519::PublicKey::from_pem(prepared->release.signer.public_key_pem);
  ASSERT_TRUE(public_key);
  EXPECT_EQ(prepared->release.signer.key_id, sha256_digest(ByteView(public_key->bytes())));
  auto signature = base64_decode(prepared->release.signature_base64);
  ASSERT_TRUE(signature);
  EXPECT_TRUE(public_key->verify(release_signature_input(claim), ByteView(*signature)));

  const auto& d = prepared->descriptor;
  EXPECT_EQ(d.coordinate, "pkg:acme/stats@1.0.0");
  EXPECT_EQ(d.publisher_key_id, prepared->release.signer.key_id);
  EXPECT_EQ(d.release_digest, sha256_digest(release));
  ASSERT_EQ(d.objects.size(), 4u);
  EXPECT_EQ(d.objects[0].path, "vexo-extension-release.json");
  EXPECT_EQ(d.objects[0].size, release.size());
  EXPECT_EQ(d.objects[1].path, "vexo-extension.json");
  EXPECT_EQ(d.objects[2].artifact_id, "script");
  EXPECT_EQ(d.objects[3].artifact_id, "worker");
  EXPECT_EQ(d.objects[3].engine, ns_packages::PublicationEngine::Native);
  EXPECT_EQ(d.objects[3].size, package.worker.size());
  EXPECT_TRUE(d.request_digest());

  const auto objects = prepared->objects_by_digest();
  ASSERT_EQ(objects.size(), 4u);
  for (const auto& object : d.objects) {
    EXPECT_EQ(sha256_digest(ByteView(*objects.at(object.digest))), object.digest);
  }

  auto again = prepare_submission(package.root(), key_pem());
  ASSERT_TRUE(again);
  EXPECT_EQ(again->release_bytes, release);
  EXPECT_EQ(again->descriptor, d);
}

struct Fault {
  std::string what;
  std::function<void(Package&)> change;
  // "{root}" stands for the package root.
  std::string message;
  std::string key = key_pem();
};

TEST(PrepareSubmission, FaultsAndTheirTexts) {
  const std::vector<Fault> faults = {
      {"no manifest", [](Package& p) { fs::remove(p.dir.path() / "vexo-extension.json"); },
       "failed to inspect {root}/vexo-extension.json: No such file or directory"},
      {"manifest link",
       [](Package& p) {
         fs::rename(p.dir.path() / "vexo-extension.json", p.dir.path() / "m.json");
         fs::create_symlink("m.json", p.dir.path() / "vexo-extension.json");
       },
       "registry package file {root}/vexo-extension.json traverses a symlink"},
      {"manifest folder",
       [](Package& p) {
         fs::remove(p.dir.path() / "vexo-extension.json");
         fs::create_directory(p.dir.path() / "vexo-extension.json");
       },
       "registry package path {root}/vexo-extension.json is not a regular file"},
      {"manifest too large",
       [](Package& p) {
         auto text = p.manifest();
         text.append(kManifestMaxBytes + 1 - text.size(), ' ');
         p.write("vexo-extension.json", text);
       },
       "registry package file {root}/vexo-extension.json exceeds 1048576 bytes"},
      {"manifest invalid", [](Package& p) { p.write("vexo-extension.json", "{}"); },
       "VEXO_EXTENSION_MANIFEST_INVALID: invalid extension manifest JSON: missing field "
       "`schemaVersion` at line 1 column 2"},
      {"artifact under linked folder",
       [](Package& p) {
         fs::rename(p.dir.path() / "lib", p.dir.path() / "real");
         fs::create_directory_symlink("real", p.dir.path() / "lib");
       },
       "registry package file {root}/lib traverses a symlink"},
      {"artifact missing", [](Package& p) { fs::remove(p.dir.path() / "lib/s.luau"); },
       "failed to inspect {root}/lib/s.luau: No such file or directory"},
      {"folder is a file",
       [](Package& p) {
         p.script_path = "lib/s.luau/x";
         p.write("vexo-extension.json", p.manifest());
       },
       "failed to inspect {root}/lib/s.luau/x: Not a directory"},
      {"digest mismatch", [](Package& p) { p.write("lib/s.luau", "return 2\n"); },
       "VEXO_EXTENSION_DIGEST_MISMATCH: package artifact `script` digest does not "
       "match"},
      {"entrypoints differ",
       [](Package& p) {
         p.worker_entrypoints = {"run", "stop", "stop"};
         p.write("vexo-extension.json", p.manifest());
       },
       "native capsule entrypoints do not exactly match artifact `worker`"},
      {"not canonical remotely",
       [](Package& p) {
         p.script_path = "./lib//s.luau";
         p.write("vexo-extension.json", p.manifest());
       },
       "package is valid for local registry publication but is not canonical for remote "
       "submission: invalid package data: publication path \"./lib//s.luau\" is not a safe "
       "normalized path"},
  };
  for (const auto& fault : faults) {
    Package package;
    package.write_all();
    fault.change(package);
    auto prepared = prepare_submission(package.root(), fault.key);
    ASSERT_FALSE(prepared) << fault.what;
    auto expected = fault.message;
    if (auto at = expected.find("{root}"); at != std::string::npos) {
      expected.replace(at, 6, package.root());
    }
    EXPECT_EQ(prepared.error(), expected) << fault.what;
  }
}

TEST(PrepareSubmission, KeyIsCheckedAfterThePackage) {
  Package package;
  package.write_all();
  auto prepared = prepare_submission(package.root(), "-----BEGIN PUBLIC KEY-----\n");
  ASSERT_FALSE(prepared);
  EXPECT_TRUE(prepared.error().starts_with("invalid Ed25519 PKCS#8 private key: "))
      << prepared.error();
  fs::remove(package.dir.path() / "lib/s.luau");
  prepared = prepare_submission(package.root(), "not a key");
  ASSERT_FALSE(prepared);
  EXPECT_TRUE(prepared.error().starts_with("failed to inspect ")) << prepared.error();
}

TEST(PrepareSubmission, RelativePathRule) {
  const std::vector<std::pair<std::string, std::string>> cases = {{"lib/a.wasm", "lib/a.wasm"},
                                                                  {"./lib//a.wasm", "lib/a.wasm"},
                                                                  {"a/./b", "a/b"},
                                                                  {"", ""},
                                                                  {"/lib/a.wasm", ""},
                                                                  {"../a.wasm", ""},
                                                                  {"lib/../a.wasm", ""},
                                                                  {".", ""}};
  for (const auto& [path, normalised] : cases) {
    auto result = validating_relative_path(path);
    if (normalised.empty()) {
      ASSERT_FALSE(result) << path;
      EXPECT_EQ(result.error(),
                fmt::format("registry package path `{}` is not a safe relative path", path));
    } else {
      EXPECT_EQ(result, normalised) << path;
    }
  }
}

TEST(PrepareSubmission, ReaderBoundsAndNormalisation) {
  test_support::TempDir dir("vexo-registry-read");
  const auto root = dir.path().string();
  std::ofstream(dir.path() / "exact", std::ios::binary) << std::string(1000, 'x');
  EXPECT_EQ(read_regular_file_without_symlinks(root, "exact", 1000)->size(), 1000u);
  EXPECT_EQ(read_regular_file_without_symlinks(root, "exact", 999).error(),
            fmt::format("registry package file {}/exact exceeds 999 bytes", root));
  for (std::string path : {"./exact", "../exact", "/exact", "a/../exact"}) {
    EXPECT_EQ(read_regular_file_without_symlinks(root, path, 1000).error(),
              "registry path is not normalized")
        << path;
  }
  // Cut at its NUL, this root would name the folder that holds "exact".
  const auto cut = root + std::string("\0/elsewhere", 11);
  auto through_nul = read_regular_file_without_symlinks(cut, "exact", 1000);
  ASSERT_FALSE(through_nul) << "read " << through_nul->size() << " bytes";
  EXPECT_EQ(
      through_nul.error(),
      fmt::format("failed to inspect {}\\0/elsewhere/exact: the path holds a NUL byte", root));
  ::mkfifo((dir.path() / "fifo").c_str(), 0600);
  EXPECT_EQ(read_regular_file_without_symlinks(root, "fifo", 10).error(),
            fmt::format("registry package path {}/fifo is not a regular file", root));
}

}  // namespace
}  // namespace vexo::extension_registry
