#pragma once

// Small, valid projects of the four publishable kinds, each signed by the release libraries
// as they stand, and the signing key that signs them.

#include <fmt/format.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <array>
#include <cstddef>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "../../libraries/model_core/tests/trust_fixtures.hpp"
#include "package_center/publication/publication.hpp"
#include "package_center/runner.hpp"
#include "package_center_test_support.hpp"
#include "vexo/foundation/digest.hpp"
#include "vexo/foundation/ed25519.hpp"
#include "vexo/ns_templates/manifest.hpp"
#include "vexo/ns_templates/rules.hpp"
#include "vexo/test_support/files.hpp"

namespace vexo::desktop::publication_testing {

namespace fs = std::filesystem;
using package_center::publication::ArtifactKind;

inline constexpr std::array kAllKinds = {ArtifactKind::Library, ArtifactKind::Template,
                                         ArtifactKind::Solution, ArtifactKind::Model};

// "ok", or the failure's text.
template <class T>
std::string outcome(const package_center::TextResult<T>& result) {
  return result ? std::string("ok") : result.error();
}

// The projects below are trees: their files are written with their folders.
inline constexpr auto write_file = vexo::test_support::write_file_with_parents;

inline std::string key_pem() {
  return model::testing::seeded_key(7).to_pem();
}

inline constexpr std::string_view kScript = "return 1\n";

inline std::string library_manifest() {
  constexpr std::string_view kNumber = R"({"kind":"scalar","scalar":"number"})";
  return fmt::format(
      R"({{"schemaVersion":3,"abiMajor":1,"abiMinor":2,"name":"acme/stats","version":"1.0.0",)"
      R"("artifacts":[{{"id":"script","engine":"luau","languageProfile":"vexo-luau-script-v1",)"
      R"("path":"lib/s.luau","digest":"{}"}}],"exports":[{{"name":"tidy","artifact":"script",)"
      R"("entrypoint":"tidy","invocation":"scalar","execution":"pure","determinism":"exact",)"
      R"("signature":{{"parameters":[{{"name":"x","value":{}}}],"result":{}}}}}]}})",
      sha256_digest(kScript), kNumber, kNumber);
}

// A template of `files` files of `file_bytes` bytes each (distinct contents).
inline void write_template(const fs::path& dir, std::size_t files = 3,
                           std::size_t file_bytes = 16) {
  ns_templates::TemplateManifest manifest;
  manifest.protocol = std::string(ns_templates::kManifestProtocolV1);
  manifest.coordinate = "template:acme/starter@1.2.3";
  for (std::size_t i = 0; i < files; ++i) {
    const auto path = fmt::format("files/{:05}.md", i);
    std::string content = fmt::format("# file {}\n", i);
    content.resize(std::max(content.size(), file_bytes), 'x');
    manifest.files.push_back({path, sha256_digest(content), content.size()});
    write_file(dir / path, content);
  }
  write_file(dir / ns_templates::kManifestFileName, manifest.to_json() + "\n");
}

// Two modules of the same bytes: one stored object for two descriptor entries.
inline void write_solution(const fs::path& dir) {
  constexpr std::string_view kModule = "same";
  write_file(dir / "modules/a.wasm", kModule);
  write_file(dir / "modules/b.wasm", kModule);
  const auto hex = sha256_hex(kModule);
  write_file(dir / "vexo-domain-pack.json",
             fmt::format(R"({{"schemaVersion":1,"kind":"vexo.domain-pack.v1","id":"claims",)"
                         R"("version":"1.0.0","purpose":{{"id":"claims","label":"",)"
                         R"("description":""}},"modules":[{{"path":"modules/a.wasm",)"
                         R"("sha256":"{}"}},{{"path":"modules/b.wasm","sha256":"{}"}}]}})",
                         hex, hex));
}

// A valid project of `kind` in `dir`.
inline void write_project(ArtifactKind kind, const fs::path& dir) {
  switch (kind) {
    case ArtifactKind::Library:
      write_file(dir / "lib/s.luau", kScript);
      write_file(dir / "vexo-extension.json", library_manifest());
      return;
    case ArtifactKind::Template:
      return write_template(dir);
    case ArtifactKind::Solution:
      return write_solution(dir);
    case ArtifactKind::Model:
      return model::testing::write_model(dir, model::testing::small_manifest());
  }
}

// The namespace a Solution is published under; none for the other kinds.
inline std::optional<std::string> publisher_for(ArtifactKind kind) {
  return kind == ArtifactKind::Solution ? std::optional<std::string>("acme") : std::nullopt;
}

// A project of `kind` in `<dir>/project`, its key in `<dir>/keys`, and the request and dry-run
// receipt of the package tool's stand-in for it.
struct Prepared {
  ArtifactKind kind;
  package_center::publication::PreparePublication request;
  package_center::publication::PublicationPreparation receipt;
  fs::path root;
};

inline std::vector<std::string> publish_args(const fs::path& root, const fs::path& key,
                                             const std::optional<std::string>& publisher) {
  std::vector<std::string> args = {"--json",        "publish",    root.string(),
                                   "--private-key", key.string(), "--dry-run"};
  if (publisher) args.insert(args.end(), {"--publisher", *publisher});
  return args;
}

inline Prepared prepare_with_stand_in(ArtifactKind kind, const fs::path& dir) {
  namespace pc = package_center;
  const auto root = dir / "project";
  const auto key = dir / "keys" / "signing.pem";
  write_project(kind, root);
  write_file(key, key_pem());
  auto source = pc::publication::inspect_source(fs::canonical(root));
  if (!source) throw std::runtime_error(source.error());
  pc::testing::StandIn tool(dir, pc::testing::scenario("{}"));
  const pc::CancelReceiver never;
  auto run = pc::run_vexoctl_blocking(tool.command, publish_args(root, key, publisher_for(kind)),
                                      root, never, nullptr, {});
  if (!run) throw std::runtime_error(run.error().message);
  auto receipt = pc::publication::decode_preparation(run->stdout_text);
  if (!receipt) throw std::runtime_error(receipt.error());
  return {kind,
          {source->root, source->manifest_digest, fs::canonical(key).string(), publisher_for(kind)},
          std::move(*receipt),
          fs::canonical(root)};
}

// A resource limit of this process lowered for the life of the value.
class LoweredLimit {
 public:
  LoweredLimit(int resource, rlim_t soft) : resource_(resource) {
    ::getrlimit(resource_, &saved_);
    rlimit lowered = saved_;
    lowered.rlim_cur = soft;
    ::setrlimit(resource_, &lowered);
  }
  ~LoweredLimit() { ::setrlimit(resource_, &saved_); }
  LoweredLimit(const LoweredLimit&) = delete;
  LoweredLimit& operator=(const LoweredLimit&) = delete;

 private:
  int resource_;
  rlimit saved_{};
};

// What a durable record write answers when each of its steps fails, with what it leaves in
// `dir` besides `file_name` (no temporary file may stay).
struct WriteFailures {
  std::string stage;   // no descriptor is left for the temporary file
  std::string save;    // the file size limit is 0, so the bytes cannot be written
  std::string commit;  // a directory stands where the record goes
  std::vector<std::string> left;
};

// Each write of this test process is single-threaded: lowering the descriptor limit to the
// lowest free descriptor plus one leaves exactly one descriptor, the directory's. `write` gets
// its record ready-made: a fixture's member called in there would meet the sanitizer's vptr
// check without the pipe it needs (see DescriptorExhaustion).
inline WriteFailures durable_write_failures(
    const fs::path& dir, std::string_view file_name,
    const std::function<package_center::TextResult<void>()>& write) {
  WriteFailures out;
  {
    const int lowest = ::dup(0);
    ::close(lowest);
    LoweredLimit descriptors(RLIMIT_NOFILE, static_cast<rlim_t>(lowest) + 1);
    out.stage = outcome(write());
  }
  {
    struct sigaction ignore {
    }, saved{};
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGXFSZ, &ignore, &saved);
    {
      LoweredLimit size(RLIMIT_FSIZE, 0);
      out.save = outcome(write());
    }
    ::sigaction(SIGXFSZ, &saved, nullptr);
  }
  std::error_code ignored;
  fs::remove(dir / file_name, ignored);
  fs::create_directory(dir / file_name);
  out.commit = outcome(write());
  fs::remove(dir / file_name, ignored);
  for (const auto& entry : fs::directory_iterator(dir)) {
    out.left.push_back(entry.path().filename().string());
  }
  return out;
}

}  // namespace vexo::desktop::publication_testing
