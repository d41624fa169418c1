// Verifying a Solution folder through verify_directory against the floor of the work: OpenSSL's
// SHA-256 of the same files, each opened and read once in this process. Two shapes: 4,000 small
// artifacts (the system calls per file dominate) and 1 GiB in four large ones (the reading and
// hashing of every byte dominate). Each iteration runs both, one right after the other, and the
// summary after the table gives each shape's rates and ratio (ours / reference, above 1 is
// faster), and how much the process's peak resident memory grew while one verification ran:
// bounded, whatever the folder's size.
//
// Unless the command line sets them, each shape runs nine repetitions and only their statistics
// are shown; the summary's figures are their medians. Run it pinned to one quiet core, e.g.
//   taskset -c 5 build/release/bench/folder_bench [--benchmark_filter=/0/]
//
// The same program serves scripts/bench-folder for the whole-process comparison with
// `openssl dgst -sha256`:
//   folder_bench --make-small DIR | --make-large DIR   writes a folder and prints its files
//   folder_bench --verify DIR                          verifies it once and prints the
//                                                      process's peak resident memory in KiB
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "recording_reporter.hpp"
#include "vexo/domain_pack_core/load.hpp"
#include "vexo/foundation/digest.hpp"
#include "vexo/test_support/processes.hpp"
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

// A field of /proc/self/status ("VmRSS", "VmHWM") in bytes, if the system gives it.
std::optional<std::int64_t> status_bytes(std::string_view field) {
  const auto kib = vexo::test_support::status_field(::getpid(), field);
  return kib ? std::optional<std::int64_t>(*kib * 1024) : std::nullopt;
}

// How far the process's peak resident memory rose above what it held before `work` ran: the
// peak is reset to the present first (writing 5 to clear_refs), then read after.
template <class Work>
std::optional<std::int64_t> peak_growth(Work&& work) {
  const auto before = status_bytes("VmRSS");
  const bool reset = static_cast<bool>(std::ofstream("/proc/self/clear_refs") << "5");
  work();
  const auto peak = status_bytes("VmHWM");
  if (!before || !reset || !peak) return std::nullopt;
  return std::max<std::int64_t>(0, *peak - *before);
}

// The peak memory growth of one verification of each shape, for the summary.
std::map<bool, std::int64_t> peak_growth_by_shape;

// The peak resident memory, in KiB, of a fresh process of this program verifying `dir` once.
std::optional<long> whole_process_peak_kib(const std::string& dir) {
  std::unique_ptr<FILE, int (*)(FILE*)> child(
      ::popen(fmt::format("/proc/{}/exe --verify '{}'", ::getpid(), dir).c_str(), "r"), ::pclose);
  long kib = 0;
  if (!child || std::fscanf(child.get(), "%ld", &kib) != 1) return std::nullopt;
  return kib;
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Each iteration verifies the folder and digests its files by the reference, one right after the
// other and in turns of which goes first, so that both see the same machine however it drifts.
// The iteration's time is ours; the counters give both rates and their ratio (ours / reference,
// above 1 is faster) over the iterations.
void BM_VerifyBesideReference(benchmark::State& state) {
  const bool large = state.range(0) != 0;
  const auto& f = fixture(large);
  std::string failure;
  const auto verify = [&] {
    auto verified = vexo::domain_pack::verify_directory(f.dir.string());
    if (!verified) failure = verified.error().message();
    benchmark::DoNotOptimize(verified);
  };
  const auto reference = [&] {
    if (!openssl_digest_files(f.paths)) failure = "cannot read a file";
  };
  double ours = 0;
  double theirs = 0;
  bool ours_first = true;
  for (auto _ : state) {
    double own = 0;
    for (int side = 0; side < 2; ++side) {
      const bool own_turn = (side == 0) == ours_first;
      const auto start = std::chrono::steady_clock::now();
      own_turn ? verify() : reference();
      (own_turn ? own : theirs) += seconds_since(start);
    }
    if (!failure.empty()) {
      state.SkipWithError(failure.c_str());
      return;
    }
    ours += own;
    ours_first = !ours_first;
    state.SetIterationTime(own);
  }
  const double bytes = static_cast<double>(state.iterations() * f.bytes);
  state.SetBytesProcessed(state.iterations() * f.bytes);
  state.counters["ours_MBps"] = bytes / ours / 1e6;
  state.counters["reference_MBps"] = bytes / theirs / 1e6;
  state.counters["ratio"] = theirs / ours;
  // Once more outside the timing, to see what one verification holds at its peak.
  if (auto growth = peak_growth(verify)) {
    peak_growth_by_shape[large] = *growth;
    state.counters["peak_MiB"] = static_cast<double>(*growth) / (1024.0 * 1024.0);
  }
}

BENCHMARK(BM_VerifyBesideReference)->Arg(0)->Unit(benchmark::kMillisecond)->UseManualTime();
BENCHMARK(BM_VerifyBesideReference)->Arg(1)->Unit(benchmark::kMillisecond)->UseManualTime();

// The flags this program runs with unless the command line names them.
constexpr std::string_view kDefaultFlags[] = {"--benchmark_repetitions=9",
                                              "--benchmark_display_aggregates_only=true"};

// The command line with every default flag it does not set itself added after the program name.
std::vector<char*> with_default_flags(int argc, char** argv) {
  std::vector<char*> args(argv, argv + argc);
  for (auto flag : kDefaultFlags) {
    const auto name = flag.substr(0, flag.find('=') + 1);
    const auto set = std::any_of(argv + 1, argv + argc, [&](const char* arg) {
      return std::string_view(arg).starts_with(name);
    });
    if (!set) args.insert(args.begin() + 1, const_cast<char*>(flag.data()));
  }
  args.push_back(nullptr);
  return args;
}

// One line of the summary for a shape: the medians of its repetitions' rates and ratios.
void print_pair(const vexo::bench::RecordingReporter& r, const char* label,
                const std::string& prefix) {
  const auto ours = r.counter(prefix, "ours_MBps");
  const auto theirs = r.counter(prefix, "reference_MBps");
  const auto ratio = r.counter(prefix, "ratio");
  if (!ours || !theirs || !ratio) return;
  std::printf("%s: ours %.0f MB/s, reference %.0f MB/s, ratio %.2fx\n", label, *ours, *theirs,
              *ratio);
}

int usage() {
  std::fprintf(stderr,
               "usage: folder_bench [--make-small DIR | --make-large DIR | --verify DIR]\n");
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
  if (argc == 3 && std::string_view(argv[1]) == "--verify") {
    auto verified = vexo::domain_pack::verify_directory(argv[2]);
    if (!verified) {
      std::fprintf(stderr, "%s\n", verified.error().message().c_str());
      return 1;
    }
    struct rusage usage {};
    ::getrusage(RUSAGE_SELF, &usage);
    std::printf("%ld\n", usage.ru_maxrss);
    return 0;
  }
  auto args = with_default_flags(argc, argv);
  const int count = static_cast<int>(args.size()) - 1;
  return vexo::bench::run_with_summary(
      count, args.data(), [](const vexo::bench::RecordingReporter& r) {
        print_pair(r, "4,000-file folder, verify_directory against OpenSSL SHA-256 of its files",
                   "BM_VerifyBesideReference/0/");
        print_pair(r, "1 GiB folder, verify_directory against OpenSSL SHA-256 of its files",
                   "BM_VerifyBesideReference/1/");
        for (const auto& [large, growth] : peak_growth_by_shape) {
          const auto whole = whole_process_peak_kib(fixture(large).dir.string());
          std::printf(
              "%s folder, peak memory: one verify_directory in this process grew it by %.1f MiB; "
              "a fresh process verifying it peaks at %.1f MiB\n",
              large ? "1 GiB" : "4,000-file", static_cast<double>(growth) / (1024.0 * 1024.0),
              whole ? static_cast<double>(*whole) / 1024.0 : 0.0);
        }
      });
}
