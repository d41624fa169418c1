// The conversation store at its largest: a put into a journal of 100 conversations whose json
// texts together come near their cap, beside the foundation's atomic write of the same bytes
// (the floor: a put reads, checks and rewrites the whole journal), and a list beside a strict
// parse of the same file. Each figure is printed with its reference and their ratio.
//
// The journal is written once as the store writes it, so that the operations alone can be
// counted on a busy machine, where only instruction counts hold (one command):
//   valgrind --tool=callgrind --toggle-collect='vexo::desktop::ConversationStore::put*'
//     bench/stores_bench --benchmark_filter=Put
#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <vector>

#include "stores/conversations.hpp"
#include "vexo/foundation/files.hpp"
#include "vexo/foundation/json.hpp"
#include "vexo/test_support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using vexo::desktop::ConversationRecord;
using vexo::desktop::ConversationStore;
using vexo::desktop::ConversationWrite;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kConversations = 100;
// Near the 16,777,216-unit cap of all json texts together.
constexpr std::size_t kJsonBytes = 16'000'000 / kConversations;

ConversationWrite conversation(std::size_t i) {
  return {"conversation-" + std::to_string(i),
          "workspace",
          "Conversation " + std::to_string(i),
          i,
          std::string(kJsonBytes, 'j'),
          {},
          {}};
}

class FullStore {
 public:
  // What saving each conversation once would leave.
  FullStore() {
    std::vector<ConversationRecord> records;
    for (std::size_t i = 0; i < kConversations; ++i) {
      auto write = conversation(i);
      records.push_back({std::move(write.id),
                         std::move(write.scope),
                         std::move(write.title),
                         write.updated_at,
                         1,
                         std::move(write.json),
                         {},
                         {}});
    }
    if (!store_.list("workspace") ||
        !vexo::files::write_atomic(
            journal().string(), vexo::as_bytes(vexo::desktop::write_conversation_journal(records)),
            0600)) {
      throw std::runtime_error("cannot fill the store");
    }
  }
  ConversationStore& store() { return store_; }
  fs::path journal() const { return dir_.path() / "conversations" / "history-v1.json"; }
  std::string journal_bytes() const {
    std::ifstream in(journal(), std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }
  fs::path scratch() const { return dir_.path() / "reference.json"; }

 private:
  vexo::test_support::TempDir dir_{"vexo-stores-bench"};
  ConversationStore store_{dir_.path() / "conversations"};
};

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

void report(benchmark::State& state, double own, double reference) {
  const double runs = static_cast<double>(state.iterations());
  state.counters["own_ms"] = own * 1000 / runs;
  state.counters["reference_ms"] = reference * 1000 / runs;
  state.counters["ratio"] = reference > 0 ? own / reference : 0;
}

void BM_PutIntoAFullJournal(benchmark::State& state) {
  FullStore full;
  const std::string bytes = full.journal_bytes();
  std::uint64_t revision = 1;
  double own = 0;
  double reference = 0;
  for (auto _ : state) {
    auto start = Clock::now();
    auto saved = full.store().put(conversation(kConversations / 2), revision);
    own += seconds_since(start);
    if (!saved) {
      state.SkipWithError(saved.error().c_str());
      break;
    }
    ++revision;
    start = Clock::now();
    auto written = vexo::files::write_atomic(full.scratch().string(), vexo::as_bytes(bytes), 0600);
    reference += seconds_since(start);
    if (!written) {
      state.SkipWithError(written.error().message.c_str());
      break;
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
  report(state, own, reference);
}
BENCHMARK(BM_PutIntoAFullJournal)->Unit(benchmark::kMillisecond)->Iterations(10);

void BM_ListAFullJournal(benchmark::State& state) {
  FullStore full;
  const std::string bytes = full.journal_bytes();
  double own = 0;
  double reference = 0;
  for (auto _ : state) {
    auto start = Clock::now();
    auto listed = full.store().list("workspace");
    own += seconds_since(start);
    if (!listed || listed->size() != kConversations) {
      state.SkipWithError("the list is not whole");
      break;
    }
    start = Clock::now();
    auto file = vexo::files::read_bounded(full.journal().string(), bytes.size());
    const bool parsed = file && vexo::json::parse(vexo::as_text(*file)).has_value();
    reference += seconds_since(start);
    if (!parsed) {
      state.SkipWithError("the reference parse failed");
      break;
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
  report(state, own, reference);
}
BENCHMARK(BM_ListAFullJournal)->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace

BENCHMARK_MAIN();
