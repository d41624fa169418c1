// Preparing and signing a large template release: 1,024 files (the most a manifest may list)
// of 64 KiB each, read without following links, matched against the manifest, signed and
// described. Beside it, in the same run, the reference: the same files read with a plain
// ifstream and hashed with OpenSSL's SHA-256, which is the floor of any preparation. The files
// are read once first to warm the page cache, so both figures measure reading from memory and
// hashing rather than the disk. VEXO_TEMPLATE_BENCH_KIB sets the file size (default 64).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>

#include "vexo/foundation/digest.hpp"
#include "vexo/foundation/ed25519.hpp"
#include "vexo/ns_templates/registry.hpp"
#include "vexo/ns_templates/rules.hpp"
#include "vexo/test_support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
namespace nt = vexo::ns_templates;

constexpr std::size_t kFiles = nt::kManifestMaxFiles;
constexpr std::size_t kDefaultFileKib = 64;
constexpr double kBytesPerMb = 1e6;

[[noreturn]] void fail(const std::string& what) {
  std::cerr << "templates bench: " << what << "\n";
  std::exit(1);
}

class LargeTemplate {
 public:
  LargeTemplate() {
    const char* kib = std::getenv("VEXO_TEMPLATE_BENCH_KIB");
    const std::size_t file_bytes = (kib ? std::strtoul(kib, nullptr, 10) : kDefaultFileKib) * 1024;
    nt::TemplateManifest manifest;
    manifest.protocol = std::string(nt::kManifestProtocolV1);
    manifest.coordinate = "template:acme/large@1.0.0";
    std::string block(file_bytes, 'x');
    for (std::size_t i = 0; i < kFiles; ++i) {
      const auto path = "files/f" + std::to_string(10000 + i) + ".txt";
      block.replace(0, path.size(), path);  // distinct content per file
      write(path, block);
      manifest.files.push_back({path, vexo::sha256_digest(std::string_view(block)), block.size()});
      total_bytes_ += block.size();
      paths_.push_back(path);
    }
    if (auto status = manifest.validate(); !status) fail(status.error().text());
    write(std::string(nt::kManifestFileName), manifest.to_json() + "\n");
    key_pem_ = vexo::ed25519::PrivateKey::generate()->to_pem();
  }

  std::string root() const { return dir_.string(); }
  const std::string& key_pem() const { return key_pem_; }
  const std::vector<std::string>& paths() const { return paths_; }
  std::uint64_t total_bytes() const { return total_bytes_; }

 private:
  void write(const std::string& path, std::string_view bytes) const {
    fs::create_directories((dir_.path() / path).parent_path());
    std::ofstream(dir_.path() / path, std::ios::binary) << bytes;
  }

  vexo::test_support::TempDir dir_{"vexo-templates-bench"};
  std::vector<std::string> paths_;
  std::string key_pem_;
  std::uint64_t total_bytes_ = 0;
};

LargeTemplate& large() {
  static LargeTemplate instance;
  return instance;
}

bool prepare() {
  return nt::prepare_template_submission(large().root(), large().key_pem()).has_value();
}

// Read and hash every file with nothing else: the reference.
bool read_and_hash() {
  std::string buffer;
  for (const auto& path : large().paths()) {
    const auto full = fs::path(large().root()) / path;
    buffer.resize(fs::file_size(full));
    std::ifstream in(full, std::ios::binary);
    if (!in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()))) return false;
    benchmark::DoNotOptimize(vexo::sha256(std::string_view(buffer)));
  }
  return true;
}

template <bool (*Run)()>
void run_bench(benchmark::State& state) {
  if (!Run()) state.SkipWithError("failed");  // warms the page cache
  for (auto _ : state) {
    if (!Run()) state.SkipWithError("failed");
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kFiles));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * large().total_bytes()));
}

void BM_PrepareTemplateSubmission(benchmark::State& state) {
  run_bench<prepare>(state);
}
void BM_ReadAndSha256Reference(benchmark::State& state) {
  run_bench<read_and_hash>(state);
}
BENCHMARK(BM_PrepareTemplateSubmission)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadAndSha256Reference)->Unit(benchmark::kMillisecond);

double seconds_of(bool (*run)(), int rounds) {
  run();
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < rounds; ++i) {
    if (!run()) fail("run failed");
  }
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() / rounds;
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  constexpr int kRounds = 5;
  const double ours = seconds_of(prepare, kRounds);
  const double reference = seconds_of(read_and_hash, kRounds);
  const double mb = static_cast<double>(large().total_bytes()) / kBytesPerMb;
  std::cout << "template release of " << kFiles << " files, " << mb << " MB\n"
            << "  prepare and sign: " << kFiles / ours << " files/s, " << mb / ours << " MB/s\n"
            << "  read + SHA-256 reference: " << kFiles / reference << " files/s, "
            << mb / reference << " MB/s\n"
            << "  ratio (reference time / ours): " << reference / ours << "\n";
  return 0;
}
