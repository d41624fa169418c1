// Ed25519 verifications per second and SHA-256 throughput over a large file, through our
// foundation code, printed beside the same work done by the `openssl` command line tool on this
// machine. Bounded in time: each figure is measured for about a second.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>

#include "vexo/foundation/ed25519.hpp"
#include "vexo/foundation/files.hpp"

namespace {

namespace fs = std::filesystem;

constexpr std::size_t kMessageBytes = 64;
// Also the size limit passed to sha256_file and the numerator of both hash rates. Keep it a
// multiple of the 1 MiB block written by LargeFile, here 256 blocks, or the file ends up larger
// than this count.
constexpr std::size_t kLargeFileBytes = 256 * 1024 * 1024;
constexpr double kMeasureSeconds = 1.0;

// One large file shared by our digest benchmark and `openssl dgst`; removed at exit.
class LargeFile {
 public:
  // mkstemp creates the file and replaces the XXXXXX in place, so pattern has to be a mutable
  // string and path_ is taken from it only afterwards.
  LargeFile() {
    std::string pattern = (fs::temp_directory_path() / "vexo-crypto-bench-XXXXXX").string();
    const int fd = ::mkstemp(pattern.data());
    if (fd < 0) std::abort();
    ::close(fd);
    path_ = pattern;
    std::ofstream out(path_, std::ios::binary);
    std::string block(1024 * 1024, '\0');
    // 131 and the prime 251 share no factor, so the bytes run through all of 0 to 250 before
    // repeating: 0, 131, 11 (262 - 251), and so on.
    for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 131 % 251);
    for (std::size_t written = 0; written < kLargeFileBytes; written += block.size()) out << block;
  }
  ~LargeFile() { fs::remove(path_); }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Built on first call and removed when statics are destroyed after main returns.
// BM_Sha256LargeFile calls it before its loop, so writing the file is not timed.
LargeFile& large_file() {
  static LargeFile file;
  return file;
}

void BM_Ed25519Verify(benchmark::State& state) {
  auto key = vexo::ed25519::PrivateKey::generate();
  const vexo::Bytes message(kMessageBytes, std::byte{0x5a});
  // Key generation and signing stay outside the loop, so only verify is measured.
  const auto signature = key->sign(message);
  const auto& public_key = key->public_key();
  for (auto _ : state) {
    if (!public_key.verify(message, signature)) state.SkipWithError("verification failed");
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_Ed25519Verify)->MinTime(kMeasureSeconds);

// Decoding a key includes the curve-point check, which callers pay once per key.
void BM_Ed25519DecodePublicKey(benchmark::State& state) {
  auto key = vexo::ed25519::PrivateKey::generate();
  const auto raw = key->public_key().bytes();
  for (auto _ : state) benchmark::DoNotOptimize(vexo::ed25519::PublicKey::from_bytes(raw));
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_Ed25519DecodePublicKey)->MinTime(kMeasureSeconds);

void BM_Sha256LargeFile(benchmark::State& state) {
  const auto path = large_file().path().string();
  for (auto _ : state) {
    // Opening is timed too, as it is for the command line tool, which opens the file on its run.
    auto file = vexo::files::open_regular(path);
    if (!file) {
      state.SkipWithError(file.error().message.c_str());
      // Leaves the loop because there is no file to dereference below.
      break;
    }
    auto digest = vexo::files::sha256_file(*file, kLargeFileBytes);
    if (!digest) state.SkipWithError(digest.error().message.c_str());
    benchmark::DoNotOptimize(digest);
  }
  // Becomes the bytes_per_second counter that RecordingReporter picks up.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kLargeFileBytes));
}
BENCHMARK(BM_Sha256LargeFile)->MinTime(kMeasureSeconds)->Unit(benchmark::kMillisecond);

// Keeps the rates of our runs for the comparison table.
class RecordingReporter : public benchmark::ConsoleReporter {
 public:
  // Stores the rates first, then hands the runs to the base class so the usual console output
  // still appears.
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& run : runs) {
      for (const char* counter : {"items_per_second", "bytes_per_second"}) {
        if (auto found = run.counters.find(counter); found != run.counters.end()) {
          // The name carries suffixes for settings such as MinTime, which is why rate() looks
          // entries up by prefix.
          rates[run.benchmark_name()] = found->second.value;
        }
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> rates;
};

// Returns standard output only. A command that succeeds silently gives an empty string, which
// still counts as success; nullopt means the pipe failed to open or the exit status was non-zero.
std::optional<std::string> run_command(const std::string& command) {
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return std::nullopt;
  std::string output;
  char buffer[4096];
  while (auto got = std::fread(buffer, 1, sizeof buffer, pipe)) output.append(buffer, got);
  if (::pclose(pipe) != 0) return std::nullopt;
  return output;
}

// `openssl speed` prints "... EdDSA (Ed25519)   <sign s> <verify s>  <sign/s> <verify/s>".
std::optional<double> openssl_verifications_per_second() {
  const auto output = run_command("openssl speed -seconds 1 ed25519 2>/dev/null");
  if (!output) return std::nullopt;
  std::istringstream lines(*output);
  for (std::string line; std::getline(lines, line);) {
    if (line.find("Ed25519)") == std::string::npos) continue;
    const auto last = line.find_last_of(' ');
    // The last column is verify/s: a row ending in "9000.0 3500.0" yields 3500.
    return std::strtod(line.c_str() + last + 1, nullptr);
  }
  return std::nullopt;
}

// Wall time of a single run, process start included. At 0.5 s the result is 536870912 bytes per
// second, printed as 512 MiB.
std::optional<double> openssl_dgst_bytes_per_second() {
  const auto command = "openssl dgst -sha256 '" + large_file().path().string() + "' >/dev/null";
  const auto start = std::chrono::steady_clock::now();
  if (!run_command(command)) return std::nullopt;
  const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
  return static_cast<double>(kLargeFileBytes) / elapsed.count();
}

void print_row(const char* what, std::optional<double> ours, std::optional<double> openssl,
               double scale, const char* unit) {
  auto cell = [&](std::optional<double> value) {
    // The cast drops the fraction, so 1234.9 prints as 1234.
    return value ? std::to_string(static_cast<long long>(*value / scale)) : std::string("n/a");
  };
  std::printf("%-34s %16s %16s  %s\n", what, cell(ours).c_str(), cell(openssl).c_str(), unit);
}

// Gives nullopt, shown as "n/a", when a command line filter left the benchmark out.
std::optional<double> rate(const RecordingReporter& reporter, const std::string& prefix) {
  for (const auto& [name, value] : reporter.rates) {
    if (name.starts_with(prefix)) return value;
  }
  return std::nullopt;
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RecordingReporter reporter;
  // Must come before the table, since it fills reporter.rates. The openssl commands start only
  // after it returns, so they don't compete with our measurements.
  benchmark::RunSpecifiedBenchmarks(&reporter);

  std::printf("\n%-34s %16s %16s\n", "", "vexo", "openssl CLI");
  print_row("Ed25519 verifications", rate(reporter, "BM_Ed25519Verify"),
            openssl_verifications_per_second(), 1.0, "per second");
  print_row("SHA-256 of a 256 MiB file", rate(reporter, "BM_Sha256LargeFile"),
            openssl_dgst_bytes_per_second(), 1024.0 * 1024.0, "MiB per second");
  benchmark::Shutdown();
  return 0;
}
