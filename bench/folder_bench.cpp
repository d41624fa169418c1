// Verifying a Solution folder through load_directory against the floor of the work: OpenSSL's
// SHA-256 of the same files, each opened and read once in this process. Two shapes: 4,000 small
// artifacts (the system calls per file dominate) and 1 GiB in four large ones (the reading and
// hashing of every byte dominate). The summary after the table gives each pair's rates and ratio
// (ours / reference, above 1 is faster).
//
// The same program serves scripts/bench-folder for the whole-process comparison with
// `openssl dgst -sha256`:
//   folder_bench --make-small DIR | --make-large DIR   writes a folder and prints its files
//   folder_bench --load DIR                            loads and verifies it once
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "recording_reporter.hpp"
#include "vexo/domain_pack_core/load.hpp"
#include "vexo/foundation/digest.hpp"
#include "vexo/test_support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;

struct Shape {
  int files;
  std::size_t min_bytes;
  std::size_t max_bytes;
};
constexpr Shape kSmall{4000, 1024, 20 * 1024};
constexpr Shape kLarge{4, 256 * 1024 * 1024, 256 * 1024 * 1024};
constexpr std::size_t kBlockBytes = 1024 * 1024;

// Writes a valid Solution of `shape` below `root`; gives the artifact paths and their total size.
std::pair<std::vector<std::string>, std::int64_t> make_solution(const std::string& root,
                                                                const Shape& shape) {
  std::mt19937_64 random(42);
  std::uniform_int_distribution<std::size_t> size(shape.min_bytes, shape.max_bytes);
  std::string block(kBlockBytes, '\0');
  for (auto& c : block) c = static_cast<char>(random());
  std::vector<std::string> paths;
  std::int64_t total = 0;
  std::string modules;
  for (int i = 0; i < shape.files; ++i) {
    auto relative = fmt::format("modules/group-{:02}/module-{:05}.wasm", i % 50, i);
    std::string content(size(random), '\0');
    for (std::size_t at = 0; at < content.size(); at += kBlockBytes) {
      block[0] = static_cast<char>(random());  // no two blocks alike
      content.replace(at, std::min(kBlockBytes, content.size() - at), block, 0,
                      std::min(kBlockBytes, content.size() - at));
    }
    fs::create_directories((fs::path(root) / relative).parent_path());
    std::ofstream(fs::path(root) / relative, std::ios::binary) << content;
    total += static_cast<std::int64_t>(content.size());
    modules += fmt::format(R"({}{{"path":"{}","sha256":"{}"}})", i == 0 ? "" : ",", relative,
                           vexo::sha256_hex(content));
    paths.push_back(root + "/" + relative);
  }
  std::ofstream(fs::path(root) / "vexo-domain-pack.json", std::ios::binary) << fmt::format(
      R"({{"schemaVersion":1,"kind":"vexo.domain-pack.v1","id":"bench","version":"1.0.0",)"
      R"("purpose":{{"id":"bench","label":"Bench","description":""}},"modules":[{}]}})",
      modules);
  return {std::move(paths), total};
}

struct Fixture {
  vexo::test_support::TempDir dir{"vexo-folder-bench"};
  std::vector<std::string> paths;
  std::int64_t bytes = 0;
  explicit Fixture(const Shape& shape) {
    std::tie(paths, bytes) = make_solution(dir.string(), shape);
  }
};

const Fixture& fixture(bool large) {
  static std::map<bool, Fixture> made;
  auto found = made.find(large);
  if (found == made.end()) found = made.try_emplace(large, large ? kLarge : kSmall).first;
  return found->second;
}

// The reference: every file opened, read through one reused buffer and hashed by OpenSSL.
bool openssl_digest_files(const std::vector<std::string>& paths) {
  static std::vector<std::byte> buffer(64 * 1024);
  for (const auto& path : paths) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    vexo::Sha256 hash;
    for (;;) {
      const auto got = ::read(fd, buffer.data(), buffer.size());
      if (got <= 0) break;
      hash.update(vexo::ByteView(buffer).first(static_cast<std::size_t>(got)));
    }
    benchmark::DoNotOptimize(hash.finish());
    ::close(fd);
  }
  return true;
}

void BM_LoadDirectory(benchmark::State& state) {
  const auto& f = fixture(state.range(0) != 0);
  for (auto _ : state) {
    auto loaded = vexo::domain_pack::load_directory(f.dir.string());
    if (!loaded) {
      state.SkipWithError(loaded.error().message().c_str());
      return;
    }
    benchmark::DoNotOptimize(loaded->files.size());
  }
  state.SetBytesProcessed(state.iterations() * f.bytes);
}

void BM_OpensslDigestFiles(benchmark::State& state) {
  const auto& f = fixture(state.range(0) != 0);
  for (auto _ : state) {
    if (!openssl_digest_files(f.paths)) {
      state.SkipWithError("cannot read a file");
      return;
    }
  }
  state.SetBytesProcessed(state.iterations() * f.bytes);
}

// Alternating pairs, so that both sides see the same machine.
BENCHMARK(BM_LoadDirectory)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_OpensslDigestFiles)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_LoadDirectory)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_OpensslDigestFiles)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

int usage() {
  std::fprintf(stderr, "usage: folder_bench [--make-small DIR | --make-large DIR | --load DIR]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string_view(argv[1]).starts_with("--make-")) {
    const std::string_view which = argv[1];
    if (which != "--make-small" && which != "--make-large") return usage();
    auto made = make_solution(argv[2], which == "--make-large" ? kLarge : kSmall);
    for (const auto& path : made.first) std::printf("%s\n", path.c_str());
    return 0;
  }
  if (argc == 3 && std::string_view(argv[1]) == "--load") {
    auto loaded = vexo::domain_pack::load_directory(argv[2]);
    if (!loaded) {
      std::fprintf(stderr, "%s\n", loaded.error().message().c_str());
      return 1;
    }
    return 0;
  }
  return vexo::bench::run_with_summary(argc, argv, [](const vexo::bench::RecordingReporter& r) {
    r.print_ratio("4,000-file folder, load_directory against OpenSSL SHA-256 of its files",
                  "BM_LoadDirectory/0/", "BM_OpensslDigestFiles/0/");
    r.print_ratio("1 GiB folder, load_directory against OpenSSL SHA-256 of its files",
                  "BM_LoadDirectory/1/", "BM_OpensslDigestFiles/1/");
  });
}
