// The conversation store at its largest: a put into a journal of 100 conversations whose json
// texts together come near their cap, beside the foundation's atomic write of the same bytes
// (the floor: a put reads, checks and rewrites the whole journal), and a list beside a strict
// parse of the same file. Each figure is printed with its reference, their ratio, the page
// faults of the operation and the resident memory after the runs (and the program's at its
// start, in the context above the table); both run as the desktop runs them (store_bench.hpp
// says how).
//
// The journal is written once as the store writes it, so that the operations alone can be
// counted on a busy machine, where only instruction counts hold (one command):
//   valgrind --tool=callgrind --toggle-collect='vexo::desktop::ConversationStore::put*'
//     bench/stores_bench --benchmark_filter=Put
// which counts eleven puts: the unmeasured first and the ten measured.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <vector>

#include "store_bench.hpp"
#include "stores/conversations.hpp"
#include "vexo/foundation/files.hpp"
#include "vexo/foundation/json.hpp"
#include "vexo/test_support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using vexo::bench::measure_beside;
using vexo::bench::StepOutcome;
using vexo::desktop::ConversationRecord;
using vexo::desktop::ConversationStore;
using vexo::desktop::ConversationWrite;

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

void BM_PutIntoAFullJournal(benchmark::State& state) {
  FullStore full;
  const std::string bytes = full.journal_bytes();
  std::uint64_t revision = 1;
  measure_beside(
      state,
      [&]() -> StepOutcome {
        auto saved = full.store().put(conversation(kConversations / 2), revision);
        if (!saved) return std::unexpected(std::move(saved.error()));
        ++revision;
        return {};
      },
      [&] { return vexo::bench::write_reference(full.scratch().string(), bytes); });
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_PutIntoAFullJournal)->Unit(benchmark::kMillisecond)->Iterations(10);

void BM_ListAFullJournal(benchmark::State& state) {
  FullStore full;
  const std::string bytes = full.journal_bytes();
  measure_beside(
      state,
      [&]() -> StepOutcome {
        auto listed = full.store().list("workspace");
        if (!listed || listed->size() != kConversations) {
          return std::unexpected("the list is not whole");
        }
        return {};
      },
      [&]() -> StepOutcome {
        auto file = vexo::files::read_bounded(full.journal().string(), bytes.size());
        if (!file || !vexo::json::parse(vexo::as_text(*file))) {
          return std::unexpected("the reference parse failed");
        }
        return {};
      });
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_ListAFullJournal)->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace

int main(int argc, char** argv) {
  return vexo::bench::run_as_the_desktop(argc, argv);
}
