// The local stores' commands through the shell's access check and the dispatcher, and the view
// capture against the headless shell's snapshots: the owner gates, the argument readers, the
// replies, the capture's width rule, its picture and PNG bounds, and answers that come late or
// never.

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/file.h>

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>
#include <cmath>
#include <future>
#include <thread>

#include "app/desktop_process.hpp"
#include "commands/dispatch.hpp"
#include "context/application_context.hpp"
#include "headless_app.hpp"
#include "package_center/state.hpp"
#include "shell/headless.hpp"
#include "sidecars/log_commands.hpp"
#include "sidecars/supervisor.hpp"
#include "stores/conversation_commands.hpp"
#include "stores/preferences.hpp"
#include "stores/view_capture.hpp"
#include "support/store_turns.hpp"
#include "vexo/foundation/clock.hpp"
#include "vexo/foundation/encoding.hpp"
#include "vexo/foundation/files.hpp"
#include "vexo/test_support/temp_dir.hpp"
#include "windows/window_registry.hpp"
#include "windows/workbench_gate.hpp"

namespace vexo::desktop {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A numeric loopback address on purpose: the gate refuses a node on a host name even when the page
// matches it, as the "node on a host name" case shows.
constexpr std::string_view kNodeUrl = "http://127.0.0.1:4815";
// Conversation and document recovery commands share this refusal; preferences and logging answer
// with kNotOwnerText instead.
constexpr std::string_view kRecoveryRefusal =
    "Local recovery is available only to Vexo's registered desktop workbenches.";

// How a call ended, with its payload as JSON text. A rejection is JSON as well, so its message
// carries quotes: rejected("x") holds the three characters "x" with the quotes included.
struct StoreAnswer {
  bool resolved = false;
  std::string json;
  bool operator==(const StoreAnswer&) const = default;
};

// Lets GoogleTest print an answer readably when a comparison fails.
std::ostream& operator<<(std::ostream& out, const StoreAnswer& answer) {
  return out << (answer.resolved ? "resolved " : "rejected ") << answer.json;
}

StoreAnswer rejected(std::string_view text) {
  return {false, json::write_compact(json::Value(text))};
}

// A desktop with one workbench window "main" on the headless shell, the data directory in a
// temporary folder and a node facade address that nothing listens on (no request is made).
class StoresDesktop {
 public:
  // `gated` installs the workbench-page check as setup does; `logging` is the desktop's logging,
  // none by default.
  explicit StoresDesktop(std::string node_url = std::string(kNodeUrl), bool gated = true,
                         std::shared_ptr<DesktopLogging> logging = nullptr)
      : node_url_(std::move(node_url)) {
    // Kept in a local as well, because the branch without a node address allocates from the
    // registry directly.
    auto windows = std::make_shared<DesktopWindows>();
    app().manage(windows);
    app().manage(package_center::PackageCenterState::new_with_app_data({}, data()));
    if (gated) install_workbench_page_gate(app());
    // The sidecar state carries the node address, so `node_url_` decides which pages count as the
    // application's own.
    app().manage(std::make_shared<SidecarState>(std::move(logging), node_url_, "", "", std::nullopt,
                                                std::nullopt, SidecarTimings{}));
    // Started only after all state is managed and the gate is installed, so no command can run
    // against a half-built desktop.
    desktop_.start();
    // Without a node facade address no window opens; the registry still holds "main".
    if (node_url_.empty()) {
      // The first label handed out must be "main", since start() puts that window label into each
      // call.
      EXPECT_EQ(windows->allocate()->label, "main");
    } else {
      // This call has to succeed with `gated` false too, so opening a window does not depend on
      // the workbench-page check.
      EXPECT_EQ(invoke("new_desktop_window"), (StoreAnswer{true, "\"main\""}));
    }
  }

  shell::App& app() { return desktop_.app(); }
  shell::HeadlessBackend& backend() { return desktop_.backend(); }
  // The folder need not exist: tests use its absence as proof that a refused call never reached
  // storage.
  fs::path data() const { return temp_.path() / "com.vexo.desktop"; }

  // Sends a call and blocks until its answer, so it suits only commands that need nothing further
  // from the test thread. Use start() for the others.
  StoreAnswer invoke(std::string command, std::string arguments = "{}",
                     std::string webview = "main", std::optional<std::string> page = std::nullopt) {
    auto answer =
        start(std::move(command), std::move(arguments), std::move(webview), std::move(page));
    // A hang becomes an ordinary mismatch, since "(no answer)" is not valid JSON and equals no
    // real reply. An answer that comes later is harmless, because the responder shares ownership
    // of the promise.
    if (answer.wait_for(15s) != std::future_status::ready) return {false, "(no answer)"};
    return answer.get();
  }

  // `caller` stands for a way in whose caller can leave before the answer.
  std::future<StoreAnswer> start(std::string command, std::string arguments = "{}",
                                 std::string webview = "main",
                                 std::optional<std::string> page = std::nullopt,
                                 std::shared_ptr<shell::CallerPresence> caller = nullptr) {
    // Shared because the responder has to be copyable and may outlive this function.
    auto answer = std::make_shared<std::promise<StoreAnswer>>();
    auto future = answer->get_future();
    shell::IpcCall call;
    call.command = std::move(command);
    // Text that does not parse becomes a default JSON value instead of failing here, so a typo in
    // a test's arguments shows up as a rejected call.
    call.arguments = json::parse(arguments).value_or(json::Value());
    // The window stays "main" while the webview label varies, which is how a test plays a pane
    // embedded in the workbench window.
    call.window_label = "main";
    call.webview_label = std::move(webview);
    // Without an explicit page the call comes from the node's own index page, the one the gate
    // admits.
    call.origin = shell::PageOrigin::remote_page(page.value_or(node_url_ + "/index.html"));
    call.caller = std::move(caller);
    call.responder = std::make_shared<shell::Responder>([answer](bool ok, std::string json) {
      // A promise takes one value, so a second answer to the same call would throw here.
      answer->set_value({ok, std::move(json)});
    });
    app().handle_ipc(std::move(call));
    return future;
  }

 private:
  // The order of these members matters. The data home points into the temporary folder and the
  // desktop uses both, and destruction runs in reverse, so the desktop is gone before the override
  // is undone and the folder goes.
  test_support::TempDir temp_{"stores-commands"};
  testing::DataHomeOverride data_home_{temp_.path()};
  std::string node_url_;
  testing::HeadlessApp desktop_;
};

// A write of a new conversation, hence the expected revision 0; the store answers with revision 1.
// The reference and the attachment carry the same id, and the four base64 characters without
// padding hold the three bytes that the reference states.
const std::string kWrite =
    R"({"record":{"id":"c1","scope":"s","title":"T","updatedAt":3,"json":"{}",)"
    R"("attachmentRefs":[{"id":"sha256:ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad","bytes":3}],)"
    R"("attachments":[{"id":"sha256:ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad","dataBase64":"YWJj"}]},)"
    R"("expectedRevision":0})";

TEST(LocalStoreCommands, ConversationsThroughTheDispatcher) {
  StoresDesktop desktop;
  const std::string ref =
      R"({"id":"sha256:ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad","bytes":3})";
  // The reply to a put repeats the references but not the image data; only a read brings the data
  // back, and the list leaves out the content altogether.
  EXPECT_EQ(desktop.invoke("put_conversation", kWrite),
            (StoreAnswer{true, R"({"id":"c1","scope":"s","title":"T","updatedAt":3,"revision":1,)"
                               R"("json":"{}","attachmentRefs":[)" +
                                   ref + "]}"}));
  EXPECT_EQ(
      desktop.invoke("read_conversation", R"({"scope":"s","id":"c1"})"),
      (StoreAnswer{
          true,
          R"({"id":"c1","scope":"s","title":"T","updatedAt":3,"revision":1,)"
          R"("json":"{}","attachmentRefs":[)" +
              ref +
              R"(],"attachments":[{"id":"sha256:ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad","dataBase64":"YWJj"}]})"}));
  EXPECT_EQ(
      desktop.invoke("list_conversations", R"({"scope":"s"})"),
      (StoreAnswer{true, R"([{"id":"c1","scope":"s","title":"T","updatedAt":3,"revision":1}])"}));
  // An unknown id is an answer of null and not an error. Removing one gives null too, whatever
  // revision is expected.
  EXPECT_EQ(desktop.invoke("read_conversation", R"({"scope":"s","id":"nope"})"),
            (StoreAnswer{true, "null"}));
  EXPECT_EQ(
      desktop.invoke("remove_conversation", R"({"scope":"s","id":"nope","expectedRevision":1})"),
      (StoreAnswer{true, "null"}));
  // The expected revision is the 1 that the put above returned.
  EXPECT_EQ(
      desktop.invoke("remove_conversation", R"({"scope":"s","id":"c1","expectedRevision":1})"),
      (StoreAnswer{true, "null"}));
  // The history file stays even though its last conversation has just been removed.
  EXPECT_TRUE(fs::exists(desktop.data() / "conversations" / "history-v1.json"));

  // Arguments are read before the gate: a refused caller with bad arguments hears of those.
  for (
      std::string arguments :
      {R"({"record":{"id":"a","scope":"s","title":"t","updatedAt":1,"json":""}})",
       R"({"record":{"id":"a","scope":"s","title":"t","updatedAt":1,"json":""},"expectedRevision":-1})",
       R"({"record":{"id":"a","scope":"s","title":"t","updatedAt":1,"json":""},"expectedRevision":1.5})",
       R"({"record":{"id":"a","scope":"s","title":"t","updatedAt":1,"json":"","revision":1},"expectedRevision":0})"}) {
    // This page is on another port, so the gate would refuse it. Getting the argument error
    // instead proves the order. The four inputs lack the revision, make it negative, make it
    // fractional, or add a field that the record does not take.
    auto answer =
        desktop.invoke("put_conversation", arguments, "main", "http://127.0.0.1:1/index.html");
    EXPECT_FALSE(answer.resolved) << arguments;
    EXPECT_TRUE(answer.json.starts_with("\"invalid args `")) << answer;
  }
}

TEST(LocalStoreCommands, PreferencesThroughTheDispatcher) {
  StoresDesktop desktop;
  // With nothing stored yet, unset preferences are left out of the reply instead of being null.
  EXPECT_EQ(desktop.invoke("read_desktop_preferences"),
            (StoreAnswer{true, R"({"defaultLayers":[]})"}));
  // A patch answers with the whole set of preferences, not just the changed one.
  EXPECT_EQ(desktop.invoke("patch_desktop_preferences",
                           R"({"patch":{"kind":"motionMode","value":"cinematic"}})"),
            (StoreAnswer{true, R"({"motionMode":"cinematic","defaultLayers":[]})"}));
  // An empty model id has the right type, so it passes the argument reader and is refused later,
  // with the preferences' own text.
  EXPECT_EQ(desktop.invoke(
                "patch_desktop_preferences",
                R"({"patch":{"kind":"defaultLayer","modelId":"","partition":0,"layer":"app"}})"),
            rejected(kInvalidModelIdentityText));
  // A null value fails in the reader. The foreign page shows again that reading comes before the
  // gate.
  auto unreadable =
      desktop.invoke("patch_desktop_preferences", R"({"patch":{"kind":"motionMode","value":null}})",
                     "main", "http://127.0.0.1:1/index.html");
  EXPECT_FALSE(unreadable.resolved);
  EXPECT_TRUE(unreadable.json.starts_with(
      "\"invalid args `patch` for command `patch_desktop_preferences`: "))
      << unreadable;
}

TEST(LocalStoreCommands, RecoveryThroughTheDispatcher) {
  StoresDesktop desktop;
  // Used both as input and as expected output, so a draft must come back with the same fields in
  // the same order and its JSON text untouched.
  const std::string draft = R"({"id":"r1","key":"doc","json":"{\"a\":1}","updatedAt":3})";
  EXPECT_EQ(desktop.invoke("put_document_recovery", R"({"record":)" + draft + "}"),
            (StoreAnswer{true, "null"}));
  EXPECT_EQ(desktop.invoke("read_document_recovery", R"({"key":"doc"})"),
            (StoreAnswer{true, "[" + draft + "]"}));
  // Removal names the content it expects to find, here exactly the text that was stored.
  EXPECT_EQ(desktop.invoke("remove_document_recovery", R"({"id":"r1","expectedJson":"{\"a\":1}"})"),
            (StoreAnswer{true, "null"}));
  EXPECT_EQ(desktop.invoke("read_document_recovery", R"({"key":"doc"})"),
            (StoreAnswer{true, "[]"}));
  // An empty key is a readable string, so the refusal comes from the recovery store and not from
  // the argument reader.
  EXPECT_EQ(desktop.invoke("read_document_recovery", R"({"key":""})"),
            rejected("Local recovery has an invalid document identity."));
  EXPECT_TRUE(fs::exists(desktop.data() / "document-recovery" / "drafts-v1.json"));
  // The first record lacks `updatedAt` and the second has an unknown field. Both are refused as a
  // bad `record`.
  for (std::string arguments :
       {R"({"record":{"id":"a","key":"k","json":""}})",
        R"({"record":{"id":"a","key":"k","json":"","updatedAt":1,"x":1}})"}) {
    auto answer = desktop.invoke("put_document_recovery", arguments);
    EXPECT_TRUE(answer.json.starts_with("\"invalid args `record`")) << answer;
  }
}

// A conversation's put without images, under the id `id`.
std::string plain_write(std::string_view id) {
  // Doubled braces are literal ones for fmt, so the stored content is "{}". Expected revision 0
  // makes it a create, so each id can be used once per store.
  return fmt::format(
      R"({{"record":{{"id":"{}","scope":"s","title":"T","updatedAt":3,"json":"{{}}"}},)"
      R"("expectedRevision":0}})",
      id);
}

// The store's lock, held as another holder would hold it (another process, or a write on a slow
// disk), from its construction until it goes.
class HeldStoreLock {
 public:
  // The file is opened without O_CREAT, so the store must have made it already; the tests put one
  // conversation first for that reason.
  explicit HeldStoreLock(const fs::path& lock_file)
      : fd_(::open(lock_file.c_str(), O_RDWR | O_CLOEXEC)) {
    EXPECT_TRUE(fd_) << lock_file;
    // flock belongs to the open file description, so this lock also shuts out the store's own
    // descriptor in the same process. It is released when `fd_` closes the file.
    EXPECT_EQ(::flock(fd_.get(), LOCK_EX), 0);
  }

 private:
  files::Fd fd_;
};

// A limit of 0s only looks and does not wait.
bool answered_within(std::future<StoreAnswer>& answer, std::chrono::seconds limit) {
  return answer.wait_for(limit) == std::future_status::ready;
}

// Writes that wait for their store, however many, hold no thread that another store or command
// needs: the calls of the other stores and families are answered while they wait, and every
// write is carried out once the store is free.
TEST(LocalStoreCommands, OtherCallsAreAnsweredBesideWritesWaitingForTheirStore) {
  StoresDesktop desktop;
  // Creates the store and with it the lock file that HeldStoreLock opens.
  ASSERT_TRUE(desktop.invoke("put_conversation", plain_write("first")).resolved);
  // Declared outside the block because the answers are collected after the lock has been released.
  std::vector<std::future<StoreAnswer>> puts;
  {
    HeldStoreLock held(desktop.data() / "conversations" / "history.lock");
    // Three times as many as the blocking pool has threads.
    for (int i = 0; i < 24; ++i) {
      puts.push_back(desktop.start("put_conversation", plain_write(fmt::format("c{}", i))));
    }
    // These calls would run into invoke()'s 15-second limit if the waiting writes had used up the
    // threads they need.
    EXPECT_EQ(desktop.invoke("read_desktop_preferences"),
              (StoreAnswer{true, R"({"defaultLayers":[]})"}));
    EXPECT_EQ(desktop.invoke("read_document_recovery", R"({"key":"doc"})"),
              (StoreAnswer{true, "[]"}));
    auto publications = desktop.invoke("list_code_publications");
    EXPECT_TRUE(publications.resolved) << publications;
    // Shows that the lock really held the writes back; without this the calls above would prove
    // nothing.
    EXPECT_FALSE(answered_within(puts.front(), 0s));
  }
  for (auto& put : puts) {
    ASSERT_TRUE(answered_within(put, 30s));
    EXPECT_TRUE(put.get().resolved);
  }
  auto listed = desktop.invoke("list_conversations", R"({"scope":"s"})");
  // The 24 writes and "first" make 25, so none was lost or merged.
  EXPECT_EQ(json::parse(listed.json)->as_array().size(), 25u) << listed;
}

// A write whose caller has gone while it waited for its turn is not carried out; the writes
// of callers still there, before and after it, are.
TEST(LocalStoreCommands, AWriteWhoseCallerLeftBeforeItsTurnIsDroppedUnrun) {
  StoresDesktop desktop;
  ASSERT_TRUE(desktop.invoke("put_conversation", plain_write("first")).resolved);
  // Stands for a caller that goes away while its write is queued; `staying` has the same kind of
  // presence but never leaves. The write called "before" is sent with no presence at all.
  auto leaving = std::make_shared<shell::CallerPresence>();
  auto staying = std::make_shared<shell::CallerPresence>();
  std::future<StoreAnswer> before;
  std::future<StoreAnswer> dropped;
  std::future<StoreAnswer> after;
  // The queue is found by directory and store name, and is the one the commands use, so the test
  // can watch whose turn it is.
  const auto queue = store_queue(desktop.data() / "conversations", kConversationStoreName);
  // Polls every 5 ms for up to 30 seconds. The condition is evaluated once more at the end, so one
  // that becomes true right at the deadline still counts.
  const auto until = [](auto reached) {
    const auto deadline = SteadyClock::now() + 30s;
    while (!reached() && SteadyClock::now() < deadline) std::this_thread::sleep_for(5ms);
    return reached();
  };
  {
    HeldStoreLock held(desktop.data() / "conversations" / "history.lock");
    before = desktop.start("put_conversation", plain_write("before"));
    // Its turn has come: it waits for the lock.
    ASSERT_TRUE(until([&] { return !queue->lock().try_acquire().owns_lock(); }));
    dropped =
        desktop.start("put_conversation", plain_write("dropped"), "main", std::nullopt, leaving);
    after = desktop.start("put_conversation", plain_write("after"), "main", std::nullopt, staying);
    // "before" has the turn and is not counted, so 2 means that both later writes are queued.
    ASSERT_TRUE(until([&] { return queue->lock().waiting() == 2; }));
    // This has to happen after the write is queued and before the lock is released at the end of
    // the block; otherwise the write could get its turn while its caller is still there.
    leaving->leave();
  }
  for (auto* put : {&before, &dropped, &after}) ASSERT_TRUE(answered_within(*put, 30s));
  EXPECT_TRUE(before.get().resolved);
  // The dropped write still gets an answer, a rejection that says it was not run.
  EXPECT_EQ(dropped.get(), rejected(kDroppedUnrunText));
  EXPECT_TRUE(after.get().resolved);
  auto listed = desktop.invoke("list_conversations", R"({"scope":"s"})");
  ASSERT_TRUE(listed.resolved) << listed;
  std::vector<std::string> ids;
  const auto summaries = json::parse(listed.json);
  ASSERT_TRUE(summaries);
  for (const auto& summary : summaries->as_array()) {
    ids.push_back(summary.find("id")->as_string());
  }
  // Sorted because the order of the list is not what this test checks.
  std::ranges::sort(ids);
  EXPECT_EQ(ids, (std::vector<std::string>{"after", "before", "first"}));
}

// The saves of the logging settings take their turns as a store's writes do: those waiting hold
// no thread (more than the blocking pool has wait here), the other calls are answered meanwhile,
// and one save beyond those the turns hold is refused before it runs. Once the turn is free each
// waiting save runs: the first is made, and the others, made against the settings it replaced,
// are told so.
TEST(LocalStoreCommands, SavesOfTheLoggingSettingsTakeTheirTurns) {
  // Declared before the desktop, so the folder outlives the logging that writes to it.
  test_support::TempDir logs("logging-turns");
  auto logging = DesktopLogging::load(logs.path());
  ASSERT_TRUE(logging) << logging.error();
  StoresDesktop desktop(std::string(kNodeUrl), true, *logging);
  auto status = desktop.invoke("system_logging", R"({"action":"status"})");
  ASSERT_TRUE(status.resolved) << status;
  // Each save below is made against this one revision, so as soon as one succeeds the rest are out
  // of date.
  const auto revision = json::parse(status.json)->find("revision")->as_string();
  // The revision passes through write_compact to get its JSON quotes.
  const auto save =
      fmt::format(R"({{"action":"save","revision":{},"config":{{"version":1,"destination":"off",)"
                  R"("level":"error","maxFileBytes":65536,"retainedFiles":1}}}})",
                  json::write_compact(json::Value(revision)));

  std::vector<std::future<StoreAnswer>> saves;
  {
    const auto queue = logging_settings_queue((*logging)->root());
    // Taking the turn before the first save is sent makes all of them wait. Leaving the block
    // gives it back.
    auto held = queue->lock().try_acquire();
    ASSERT_TRUE(held.owns_lock());
    // Fills the queue exactly; the extra save further down is the first one beyond it.
    for (std::size_t i = 0; i < kTurnQueueAtMost; ++i) {
      saves.push_back(desktop.start("system_logging", save));
    }
    const auto deadline = SteadyClock::now() + 30s;
    while (queue->lock().waiting() < kTurnQueueAtMost && SteadyClock::now() < deadline) {
      std::this_thread::sleep_for(5ms);
    }
    // Must hold before the extra save is sent: with a free place left, that save would wait
    // instead of being refused.
    ASSERT_EQ(queue->lock().waiting(), kTurnQueueAtMost);
    // Reading the status takes no turn, so it is answered even while the queue is full.
    EXPECT_TRUE(desktop.invoke("system_logging", R"({"action":"status"})").resolved);
    EXPECT_EQ(desktop.invoke("read_desktop_preferences"),
              (StoreAnswer{true, R"({"defaultLayers":[]})"}));
    EXPECT_EQ(desktop.invoke("system_logging", save),
              rejected("too many calls are waiting for the logging settings; ask again later"));
    EXPECT_FALSE(answered_within(saves.front(), 0s));
  }
  // Which save goes first is left open; the count only requires that exactly one was made.
  int made = 0;
  for (auto& saved : saves) {
    ASSERT_TRUE(answered_within(saved, 30s));
    const auto answer = saved.get();
    if (answer.resolved) {
      ++made;
    } else {
      EXPECT_EQ(answer, rejected("Logging settings changed. Reload before saving."));
    }
  }
  EXPECT_EQ(made, 1);
}

// A document export answers the save dialog through the headless queue.
TEST(LocalStoreCommands, DocumentExportThroughTheDispatcher) {
  StoresDesktop desktop;
  // The path is given without an extension, and the reply below shows ".pdf" added to it.
  const auto target = desktop.data().parent_path() / "exported";
  const std::string arguments = R"({"suggestedName":"Q3 report","format":"pdf","dataBase64":")" +
                                base64_encode("%PDF-1.7 body") + "\"}";
  // An empty answer is the user cancelling the dialog. It has to be queued before the call that
  // opens the dialog.
  desktop.backend().queue_file_dialog_answer(std::nullopt);
  EXPECT_EQ(desktop.invoke("save_document_export", arguments),
            (StoreAnswer{true, R"({"cancelled":true,"path":null,"byteCount":0})"}));
  desktop.backend().queue_file_dialog_answer(std::vector<std::string>{target.string()});
  // The 13 bytes are the length of "%PDF-1.7 body" after decoding, not of its base64 text.
  EXPECT_EQ(desktop.invoke("save_document_export", arguments),
            (StoreAnswer{true, R"({"cancelled":false,"path":")" + target.string() +
                                   R"(.pdf","byteCount":13})"}));
  const auto dialogs = desktop.backend().file_dialogs();
  ASSERT_EQ(dialogs.size(), 2u);
  EXPECT_EQ(dialogs[0].title, "Save document");
  // The suggested name gets the extension of the chosen format.
  EXPECT_EQ(dialogs[0].default_path, "Q3 report.pdf");
  EXPECT_EQ(dialogs[0].mode, shell::FileDialog::Mode::Save);
  // A refused export opens no dialog.
  EXPECT_EQ(desktop.invoke("save_document_export",
                           R"({"suggestedName":"x","format":"pdf","dataBase64":"AAAA"})"),
            rejected("The document export is empty, oversized, or has the wrong format."));
  // Still the two dialogs from before, so the content is checked before the user is asked for a
  // place.
  EXPECT_EQ(desktop.backend().file_dialogs().size(), 2u);
}

// Each caller that a gate refuses, for the conversation and the preference commands alike.
TEST(LocalStoreCommands, TheGatesRefuseEveryOtherCaller) {
  const std::string preferences_refusal(kNotOwnerText);
  // `node` is the address the desktop is set up with and `page` the one the call claims to come
  // from; no page means the node's own index.
  struct Caller {
    std::string name;
    std::string node;
    std::string webview;
    std::optional<std::string> page;
  };
  const std::vector<Caller> callers = {
      // A webview of its own inside the workbench window, which the access check lets through.
      {"pane label", std::string(kNodeUrl), "workbench-7", std::nullopt},
      {"other port", std::string(kNodeUrl), "main", "http://127.0.0.1:4816/index.html"},
      {"other host", std::string(kNodeUrl), "main", "http://localhost:4815/index.html"},
      {"empty node address", "", "main", "http://127.0.0.1:4815/index.html"},
      {"node on a host name", "http://localhost:4815", "main", "http://localhost:4815/"},
  };
  for (const auto& [name, node, webview, page] : callers) {
    StoresDesktop desktop(node);
    EXPECT_EQ(desktop.invoke("list_conversations", R"({"scope":"s"})", webview, page),
              rejected(kRecoveryRefusal))
        << name;
    EXPECT_EQ(desktop.invoke("put_conversation", kWrite, webview, page), rejected(kRecoveryRefusal))
        << name;
    EXPECT_EQ(desktop.invoke("read_document_recovery", R"({"key":"doc"})", webview, page),
              rejected(kRecoveryRefusal))
        << name;
    EXPECT_EQ(desktop.invoke("read_desktop_preferences", "{}", webview, page),
              rejected(preferences_refusal))
        << name;
    EXPECT_EQ(desktop.invoke("patch_desktop_preferences",
                             R"({"patch":{"kind":"themeMode","value":"dark"}})", webview, page),
              rejected(preferences_refusal))
        << name;
    // None of the five calls, the writes included, got as far as creating the data directory.
    EXPECT_FALSE(fs::exists(desktop.data())) << name;
  }
  // Any path of the node facade's own origin passes.
  StoresDesktop desktop;
  // The counterpart to the refusals: path, query and fragment play no part in the comparison.
  EXPECT_EQ(desktop.invoke("list_conversations", R"({"scope":"s"})", "main",
                           std::string(kNodeUrl) + "/deep/page.html?q#f"),
            (StoreAnswer{true, "[]"}));
}

// Without the installed check nobody passes, the application's own page included: each name of
// the gate answers with its own refusal.
TEST(LocalStoreCommands, TheGateAdmitsNoOneUntilItsCheckIsInstalled) {
  // The page and the webview are the right ones here, so the missing check is the only reason for
  // a refusal.
  StoresDesktop desktop(std::string(kNodeUrl), false);
  const std::string preferences_refusal(kNotOwnerText);
  EXPECT_EQ(desktop.invoke("list_conversations", R"({"scope":"s"})"), rejected(kRecoveryRefusal));
  EXPECT_EQ(desktop.invoke("read_document_recovery", R"({"key":"doc"})"),
            rejected(kRecoveryRefusal));
  EXPECT_EQ(desktop.invoke("read_desktop_preferences"), rejected(preferences_refusal));
  // Logging shares the preferences' refusal text.
  EXPECT_EQ(desktop.invoke("system_logging", R"({"action":"status"})"),
            rejected(preferences_refusal));
  EXPECT_FALSE(fs::exists(desktop.data()));
}

// An admitted page whose application data directory cannot be located gets each name's storage
// text, the logging command (which does not use the directory) the preferences' one.
TEST(LocalStoreCommands, TheGateNamesAnUnlocatableDataDirectory) {
  StoresDesktop desktop;
  // Copied into a string because the pointer from getenv may no longer be valid once the
  // environment changes.
  std::optional<std::string> home;
  if (const char* saved = std::getenv("HOME")) home = saved;
  // A relative data home is not used, and with HOME unset there is nothing to fall back on, as the
  // expected text says. The desktop was built before this, with a valid directory.
  testing::DataHomeOverride relative_data_home("relative");
  ::unsetenv("HOME");
  const std::string unlocatable = "unknown path: no home directory for application data";
  const std::string preferences = "Desktop preferences could not locate their storage: ";
  const std::string recovery = "Local recovery could not locate its storage: ";
  // All four answers are collected while the directory cannot be located and compared only after
  // HOME is back. A HOME that was not set at the start stays unset.
  auto conversations = desktop.invoke("list_conversations", R"({"scope":"s"})");
  auto journal = desktop.invoke("read_document_recovery", R"({"key":"doc"})");
  auto stored = desktop.invoke("read_desktop_preferences");
  auto logging = desktop.invoke("system_logging", R"({"action":"status"})");
  if (home) ::setenv("HOME", home->c_str(), 1);
  EXPECT_EQ(conversations, rejected(recovery + unlocatable));
  EXPECT_EQ(journal, rejected(recovery + unlocatable));
  EXPECT_EQ(stored, rejected(preferences + unlocatable));
  EXPECT_EQ(logging, rejected(preferences + unlocatable));
}

// --- The view capture ----------------------------------------------------------------------------

TEST(ViewCapture, TheSnapshotWidthKeepsTheLongerSideWithinTheBound) {
  // No width means that the view cannot be captured.
  struct Case {
    shell::ViewGeometry geometry;
    std::optional<double> width;
  };
  // The bound is 1920 pixels on the longer side, after scaling. At scale 2, 1600 points are 3200
  // pixels, so the width shrinks by 1920/3200 to 960. For 1000 by 2000 the height is the longer
  // side and 1920/2000 gives 960 again. A scale of 0.5 or NaN counts as 1, so 3000 becomes 1920.
  // Sides that are zero, negative or not finite give no width.
  for (const auto& [geometry, width] : {
           Case{{800, 600, 2}, 800.0},
           Case{{1600, 1000, 2}, 960.0},
           Case{{1920, 1080, 1}, 1920.0},
           Case{{1000, 2000, 1}, 960.0},
           Case{{3000, 1000, 0.5}, 1920.0},
           Case{{3000, 1000, std::nan("")}, 1920.0},
           Case{{0, 600, 1}, std::nullopt},
           Case{{800, 0, 1}, std::nullopt},
           Case{{-5, 600, 1}, std::nullopt},
           Case{{std::numeric_limits<double>::infinity(), 600, 1}, std::nullopt},
           Case{{std::nan(""), 600, 1}, std::nullopt},
       }) {
    EXPECT_EQ(snapshot_width(geometry), width) << geometry.width << "x" << geometry.height;
  }
}

// A decoded picture whose PNG is produced only when asked for. Passing nullopt plays an encoder
// that fails, which is different from one that returns no bytes.
shell::SnapshotResult picture(std::int64_t width, std::int64_t height,
                              std::optional<std::string> png = std::string("\x89PNG")) {
  return std::optional<shell::ViewPicture>(
      shell::ViewPicture{true, width, height, [png] { return png; }});
}

TEST(ViewCapture, TheCompletionChecksPixelsAndPngBounds) {
  const std::string large = "This Vexo view is too large to capture. Make the window smaller.";
  const std::string big_png = "This Vexo view exceeds 4 MiB. Make the window smaller.";
  struct Case {
    std::string name;
    shell::SnapshotResult result;
    std::string text;  // empty: a capture
  };
  shell::ViewPicture undecoded;
  undecoded.decoded = false;
  // Both limits are inclusive: 2000 x 2000 is exactly 4,000,000 pixels and passes, as does a PNG
  // of 4 x 1024 x 1024 = 4,194,304 bytes. The sides of 2^40 multiply to 2^80, which does not fit
  // in 64 bits, so a plain product could wrap to a small number and pass. A zero width and an
  // empty PNG share the texts for too large.
  const std::vector<Case> cases = {
      {"platform error", std::unexpected(std::string("boom")), "Vexo view capture failed: boom"},
      {"nothing", std::optional<shell::ViewPicture>(), "Vexo view capture returned no image."},
      {"undecoded", std::optional<shell::ViewPicture>(undecoded),
       "Could not decode the Vexo view."},
      {"4,000,000 pixels", picture(2000, 2000), ""},
      {"4,000,001 pixels", picture(4'000'001, 1), large},
      {"no width", picture(0, 10), large},
      {"overflowing product", picture(std::int64_t{1} << 40, std::int64_t{1} << 40), large},
      {"no PNG", picture(10, 10, std::nullopt), "Could not encode the Vexo view as PNG."},
      {"empty PNG", picture(10, 10, std::string()), big_png},
      {"PNG of 4 MiB", picture(10, 10, std::string(4'194'304, 'p')), ""},
      {"PNG of 4 MiB + 1", picture(10, 10, std::string(4'194'305, 'p')), big_png},
  };
  for (const auto& [name, result, text] : cases) {
    auto capture = finish_capture(result);
    // A success is turned into an empty string, which matches the empty `text` of the cases that
    // expect a capture.
    EXPECT_EQ(capture ? std::string() : capture.error(), text) << name;
  }
  auto capture = finish_capture(picture(1, 1, std::string("png")));
  ASSERT_TRUE(capture);
  EXPECT_EQ(capture->data_base64, base64_encode(std::string_view("png")));
  // Checks that the time is in milliseconds since the epoch; a count in seconds would be far below
  // this bound.
  EXPECT_GT(capture->captured_at_ms, 1'700'000'000'000u);
}

TEST(ViewCapture, TheCommandAnswersWithThePlatformsPicture) {
  StoresDesktop desktop;
  // start() and not invoke(), because the command finishes only after this thread has supplied the
  // picture.
  auto answer = desktop.start("capture_vexo_view");
  // The command runs on other threads, so the snapshot may not have been requested yet; answering
  // before that would find nothing to answer.
  ASSERT_TRUE(desktop.backend().wait_until(
      [](const shell::HeadlessBackend& backend) { return backend.pending_snapshots() == 1; }));
  ASSERT_TRUE(desktop.backend().answer_snapshot(picture(800, 600, std::string("png"))));
  ASSERT_EQ(answer.wait_for(10s), std::future_status::ready);
  auto reply = answer.get();
  ASSERT_TRUE(reply.resolved) << reply;
  // Only the beginning is compared, since the time that follows changes with each run.
  EXPECT_TRUE(reply.json.starts_with(R"({"dataBase64":"cG5n","capturedAtMs":)")) << reply;

  // A view without width is refused before the platform is asked, which is why no snapshot is left
  // pending below.
  desktop.backend().set_view_geometry({0, 600, 1});
  EXPECT_EQ(desktop.invoke("capture_vexo_view"),
            rejected("Open a visible Vexo view before capturing it."));
  EXPECT_EQ(desktop.backend().pending_snapshots(), 0u);
}

TEST(ViewCapture, LateAndMissingAnswers) {
  StoresDesktop desktop;
  // Calls the capture directly instead of through the dispatcher, so that each case can choose its
  // own time limit and window label.
  auto run = [&](std::string label, CaptureLimits limits) {
    auto task = capture_view(desktop.app(), std::move(label), limits);
    return asio::co_spawn(desktop.app().runtime(), std::move(task), asio::use_future);
  };
  CaptureLimits quick;
  // Short, because nobody answers the first snapshot and the test has to wait the limit out.
  quick.timeout = 200ms;
  auto late = run("main", quick);
  ASSERT_EQ(late.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(late.get().error(), "Vexo view capture timed out. Try again.");
  // The late picture is dropped.
  EXPECT_TRUE(desktop.backend().answer_snapshot(picture(1, 1)));

  // Runs with the default limits. The error differs from the timeout's, so the capture must notice
  // that its completion was released and not just run out of time.
  auto abandoned = run("main", {});
  ASSERT_TRUE(desktop.backend().wait_until(
      [](const shell::HeadlessBackend& backend) { return backend.pending_snapshots() == 1; }));
  // The platform releases its completion uncalled.
  ASSERT_TRUE(desktop.backend().answer_snapshot(std::nullopt));
  ASSERT_EQ(abandoned.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(abandoned.get().error(), "Vexo view capture did not finish.");

  // An unknown label ends in an error naming the window, with no snapshot for the test to answer.
  auto gone = run("nowhere", {});
  ASSERT_EQ(gone.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(gone.get().error(), "Could not capture the Vexo view: window `nowhere` not found");
}

}  // namespace
}  // namespace vexo::desktop
