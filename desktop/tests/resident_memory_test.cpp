// The memory that the desktop keeps of its work: the real executable on the headless backend,
// its conversation journal and its preferences at their largest, worked through the browser's
// view of the main window by as many callers at once as the blocking pool has threads, round
// after round. After each round the process must come back near what it held at its start; its
// resident memory is read from outside, in /proc.

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <cstddef>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "context/configuration.hpp"
#include "stores/conversations.hpp"
#include "stores/preferences.hpp"
#include "vexo/foundation/json.hpp"
#include "vexo/foundation/line_reader.hpp"
#include "vexo/foundation/process.hpp"
#include "vexo/test_support/build_paths.hpp"
#include "vexo/test_support/files.hpp"
#include "vexo/test_support/processes.hpp"
#include "vexo/test_support/temp_dir.hpp"

namespace vexo::desktop::resident_memory_test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Generous limits for what a loaded machine does slowly: a start with its sidecars, a call on a
// full journal, the process giving memory back once its work has gone quiet. Each wait ends at
// its event.
constexpr auto kEventLimit = 120s;
constexpr auto kSettleLimit = 60s;
// How far above its start the process may stay once its work has gone quiet.
constexpr long long kResidentBoundBytes = 128LL << 20;

// The conversation store near its cap of all json texts together (16,777,216 units).
constexpr std::size_t kConversations = 100;
constexpr std::size_t kJsonBytes = 16'000'000 / kConversations;
// The preferences near their journal's bound: every layer, each of a long model identity.
constexpr std::size_t kLayers = kMaxDefaultLayers;
constexpr std::size_t kModelIdBytes = 1000;
// Under the address sanitizer the desktop allocates through the sanitizer's allocator, which holds
// freed blocks in a quarantine of its own whatever glibc is told: the rounds still run, for the
// sanitizer to check them, but the bound is glibc's.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kGlibcAllocates = false;
#else
constexpr bool kGlibcAllocates = true;
#endif
// As many callers as the blocking pool has threads, so that the work spreads over all of them.
constexpr std::size_t kCallers = 8;
constexpr int kRounds = 3;
constexpr std::string_view kScope = "workspace";

std::string conversation_id(std::size_t i) {
  return fmt::format("conversation-{:03}", i);
}

std::string model_id(std::size_t i) {
  return fmt::format("model-{:03}-{}", i, std::string(kModelIdBytes, 'm'));
}

// Both journals as the stores would have left them, written before the desktop starts.
void fill_stores(const fs::path& data_dir) {
  std::vector<ConversationRecord> records;
  for (std::size_t i = 0; i < kConversations; ++i) {
    records.push_back({conversation_id(i),
                       std::string(kScope),
                       fmt::format("Conversation {}", i),
                       i,
                       1,
                       std::string(kJsonBytes, 'j'),
                       {},
                       {}});
  }
  test_support::write_file_with_parents(data_dir / kConversationStoreDirectory / "history-v1.json",
                                        write_conversation_journal(records));
  DesktopPreferences preferences;
  for (std::size_t i = 0; i < kLayers; ++i) {
    preferences.default_layers.push_back({model_id(i), static_cast<std::uint32_t>(i), Layer::Code});
  }
  test_support::write_file_with_parents(
      data_dir / kPreferencesStoreDirectory / "preferences-v1.json",
      encode_preferences(preferences));
}

using test_support::resident_bytes;

// The desktop executable with its standard error read line by line: until the main window's
// line, then drained to its end on a thread of its own.
class Desktop {
 public:
  explicit Desktop(const test_support::TempDir& home) {
    auto command = test_support::desktop_command(home.path());
    command.stderr_mode = Stdio::Pipe;
    auto spawned = spawn(command);
    EXPECT_TRUE(spawned.has_value()) << spawned.error();
    if (!spawned) return;
    child_ = std::move(*spawned);
    LineReader reader(std::move(child_.stderr_pipe), 64 * 1024);
    const auto deadline = SteadyClock::now() + kEventLimit;
    constexpr std::string_view kOpened = "[headless] window opened: main ";
    constexpr std::string_view kBrowser = "(in a browser: http://127.0.0.1:";
    for (;;) {
      auto line = reader.next_line_until(deadline);
      if (!line || !*line) break;
      output_ += **line + "\n";
      auto at = (*line)->find(kBrowser);
      if (!(*line)->starts_with(kOpened) || at == std::string::npos) continue;
      auto address = (*line)->substr(at + kBrowser.size());
      port_ = std::stoi(address);
      auto path = address.substr(address.find('/'));
      base_ = path.substr(0, path.find('/', 1) + 1) + "main/__vexo/invoke";
      break;
    }
    drain_ = std::thread([reader = std::move(reader)]() mutable {
      while (reader.next_line()) {
      }
    });
  }
  ~Desktop() {
    if (child_.pid() > 0 && !child_.exited()) (void)child_.terminate(5s);
    if (drain_.joinable()) drain_.join();
  }
  Desktop(const Desktop&) = delete;
  Desktop& operator=(const Desktop&) = delete;

  bool opened() const { return port_ != 0; }
  const std::string& output() const { return output_; }
  pid_t pid() const { return child_.pid(); }

  // One call as the window's page makes it: its answer, or its rejection text.
  std::expected<json::Value, std::string> call(std::string_view command, json::Value arguments) {
    httplib::Client browser("127.0.0.1", port_);
    browser.set_read_timeout(kEventLimit);
    json::Value body = json::Object{};
    body.set("command", std::string(command));
    body.set("args", std::move(arguments));
    auto reply = browser.Post(base_, json::write_compact(body), "application/json");
    if (!reply) return std::unexpected(fmt::format("{}: no answer", command));
    auto answer = json::parse(reply->body);
    const json::Value* resolved = answer ? answer->find("resolved") : nullptr;
    const json::Value* value = answer ? answer->find("value") : nullptr;
    if (!resolved || !resolved->is_bool() || !resolved->as_bool() || !value) {
      return std::unexpected(fmt::format("{}: answered {}", command, reply->body.substr(0, 300)));
    }
    return *value;
  }

 private:
  Child child_;
  std::thread drain_;
  std::string output_;
  int port_ = 0;
  std::string base_;
};

json::Value object(std::initializer_list<std::pair<std::string_view, json::Value>> members) {
  json::Value value = json::Object{};
  for (const auto& [key, member] : members) value.set(std::string(key), member);
  return value;
}

// One caller's share of a round: a put of its own conversation into the full journal, a read of
// it back and a list of all of them; a change of one layer of the full preferences and a read
// of them. The failure's text, if any.
std::optional<std::string> work_once(Desktop& desktop, std::size_t caller, std::uint64_t& revision,
                                     int round) {
  const std::string id = conversation_id(caller);
  json::Value record = object({{"id", id},
                               {"scope", std::string(kScope)},
                               {"title", fmt::format("Conversation {} of round {}", caller, round)},
                               {"updatedAt", static_cast<std::uint64_t>(kConversations + round)},
                               {"json", std::string(kJsonBytes, static_cast<char>('a' + round))},
                               {"attachmentRefs", json::Array{}},
                               {"attachments", json::Array{}}});
  auto put = desktop.call("put_conversation",
                          object({{"record", std::move(record)}, {"expectedRevision", revision}}));
  if (!put) return put.error();
  const json::Value* saved = put->find("revision");
  if (!saved || !saved->is_u64() || saved->as_u64() != revision + 1) {
    return "put_conversation answered " + json::write_compact(*put).substr(0, 300);
  }
  revision = saved->as_u64();
  auto read =
      desktop.call("read_conversation", object({{"scope", std::string(kScope)}, {"id", id}}));
  if (!read) return read.error();
  const json::Value* json_text = read->find("json");
  if (!json_text || !json_text->is_string() || json_text->as_string().size() != kJsonBytes) {
    return "read_conversation answered another record";
  }
  auto listed = desktop.call("list_conversations", object({{"scope", std::string(kScope)}}));
  if (!listed) return listed.error();
  if (!listed->is_array() || listed->as_array().size() != kConversations) {
    return "list_conversations answered another list";
  }
  const std::string_view layer = round % 2 == 0 ? "sheet" : "code";
  auto patched =
      desktop.call("patch_desktop_preferences",
                   object({{"patch", object({{"kind", std::string("defaultLayer")},
                                             {"modelId", model_id(caller)},
                                             {"partition", static_cast<std::uint64_t>(caller)},
                                             {"layer", std::string(layer)}})}}));
  if (!patched) return patched.error();
  auto preferences = desktop.call("read_desktop_preferences", json::Object{});
  if (!preferences) return preferences.error();
  const json::Value* layers = preferences->find("defaultLayers");
  if (!layers || !layers->is_array() || layers->as_array().size() != kLayers) {
    return "read_desktop_preferences answered other layers";
  }
  return std::nullopt;
}

// Polls the process until its resident memory is at most `bound` or the limit has passed; the
// last figure read, or nullopt when the process has gone.
std::optional<long long> settled_resident_bytes(pid_t pid, long long bound) {
  const auto deadline = std::chrono::steady_clock::now() + kSettleLimit;
  for (;;) {
    auto resident = resident_bytes(pid);
    if (!resident || *resident <= bound || std::chrono::steady_clock::now() > deadline) {
      return resident;
    }
    std::this_thread::sleep_for(100ms);
  }
}

TEST(DesktopMemory, StaysNearItsStartAfterRoundsOfWorkOnItsFullStores) {
  test_support::TempDir home{"vexo-desktop-memory"};
  fill_stores(home.path() / "data" / context::kIdentifier);
  Desktop desktop(home);
  ASSERT_TRUE(desktop.opened()) << desktop.output();
  const auto start = resident_bytes(desktop.pid());
  ASSERT_TRUE(start.has_value());
  const long long bound = *start + kResidentBoundBytes;

  std::vector<std::uint64_t> revisions(kCallers, 1);
  for (int round = 0; round < kRounds; ++round) {
    std::vector<std::optional<std::string>> failures(kCallers);
    {
      std::vector<std::jthread> callers;
      for (std::size_t caller = 0; caller < kCallers; ++caller) {
        callers.emplace_back([&, caller] {
          failures[caller] = work_once(desktop, caller, revisions[caller], round);
        });
      }
    }
    for (const auto& failure : failures) ASSERT_FALSE(failure.has_value()) << *failure;
    if (!kGlibcAllocates) continue;
    const auto resident = settled_resident_bytes(desktop.pid(), bound);
    ASSERT_TRUE(resident.has_value()) << "the desktop ended in round " << round + 1;
    ASSERT_LE(*resident, bound) << fmt::format(
        "after round {} the desktop kept {} MiB resident, {} MiB above its {} MiB at start",
        round + 1, *resident >> 20, (*resident - *start) >> 20, *start >> 20);
  }
}

}  // namespace
}  // namespace vexo::desktop::resident_memory_test
