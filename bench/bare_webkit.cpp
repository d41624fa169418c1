// The reference of the start-up and IPC benchmarks: the least a WebKitGTK program does to show
// a page and to answer a page's script messages, with none of the desktop's machinery.
//
//   bare_webkit load                one window loads a one-line page; "[bare] page loaded" on
//                                   standard error once it has, then the program ends
//   bare_webkit ipc <n>             the page awaits n round trips through a script message
//                                   handler, each answered at once with the message's own reply,
//                                   and prints the milliseconds that the page measured
//                                   ("elapsed_ms <ms>") on standard output
//   bare_webkit ipc-evaluate <n>    the same, each message answered instead by evaluating a
//                                   reply script in the page
//
// The page times its round trips as the desktop's benchmark page does (ipc_page_script.hpp).
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "ipc_page_script.hpp"

namespace {

constexpr const char* kPage = "<!doctype html><title>bare</title><p>bare</p>";
constexpr std::string_view kElapsedKey = "\"elapsedMs\":";
constexpr std::string_view kIdKey = "\"id\":";

enum class Answer { Reply, Evaluate };

struct Run {
  WebKitWebView* view = nullptr;
  long round_trips = 0;  // 0: load only
  Answer answer = Answer::Reply;
  int status = 1;
};

std::string loop_script(const Run& run) {
  std::string loop = vexo::bench::timed_calls("invoke", "bare", run.round_trips);
  if (run.answer == Answer::Reply) {
    return "(async () => {"
           " const channel = window.webkit.messageHandlers.bare; let next = 1;"
           " const invoke = (cmd, args) =>"
           " channel.postMessage(JSON.stringify({id: next++, cmd, args}));" +
           loop + " channel.postMessage(JSON.stringify({elapsedMs})); })(); null";
  }
  return "(async () => {"
         " const channel = window.webkit.messageHandlers.bare;"
         " const pending = new Map(); let next = 1;"
         " window.__bareReply = (id, value) => { const r = pending.get(id); pending.delete(id);"
         " r(value); };"
         " const invoke = (cmd, args) => new Promise((resolve) => { const id = next++;"
         " pending.set(id, resolve); channel.postMessage(JSON.stringify({id, cmd, args})); });" +
         loop + " channel.postMessage(JSON.stringify({elapsedMs})); })(); null";
}

// The field's text after `key`, up to the next ',' or '}'.
std::string field(const char* text, std::string_view key) {
  const char* at = std::strstr(text, key.data());
  if (!at) return {};
  at += key.size();
  return std::string(at, std::strcspn(at, ",}"));
}

// Returns whether the message was the page's last, its figure; the run then ends.
bool report_elapsed(Run& run, const char* text) {
  auto elapsed = field(text, kElapsedKey);
  if (elapsed.empty()) return false;
  std::printf("elapsed_ms %s\n", elapsed.c_str());
  std::fflush(stdout);
  run.status = 0;
  gtk_main_quit();
  return true;
}

gboolean on_message_with_reply(WebKitUserContentManager*, JSCValue* value,
                               WebKitScriptMessageReply* reply, gpointer data) {
  auto* run = static_cast<Run*>(data);
  char* text = jsc_value_to_string(value);
  if (!report_elapsed(*run, text)) {
    JSCValue* answer = jsc_value_new_null(jsc_value_get_context(value));
    webkit_script_message_reply_return_value(reply, answer);
    g_object_unref(answer);
  }
  g_free(text);
  return TRUE;
}

void on_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
  auto* run = static_cast<Run*>(data);
  char* text = jsc_value_to_string(webkit_javascript_result_get_js_value(result));
  if (!report_elapsed(*run, text)) {
    auto reply = "window.__bareReply(" + field(text, kIdKey) + ",null)";
    webkit_web_view_evaluate_javascript(run->view, reply.c_str(), -1, nullptr, nullptr, nullptr,
                                        nullptr, nullptr);
  }
  g_free(text);
}

void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  auto* run = static_cast<Run*>(data);
  if (event != WEBKIT_LOAD_FINISHED) return;
  if (run->round_trips == 0) {
    std::fputs("[bare] page loaded\n", stderr);
    std::fflush(stderr);
    run->status = 0;
    gtk_main_quit();
    return;
  }
  auto script = loop_script(*run);
  webkit_web_view_evaluate_javascript(view, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
                                      nullptr);
}

}  // namespace

int main(int argc, char** argv) {
  Run run;
  bool evaluate = argc >= 3 && std::strcmp(argv[1], "ipc-evaluate") == 0;
  if (argc >= 3 && (evaluate || std::strcmp(argv[1], "ipc") == 0)) {
    run.round_trips = std::max(1L, std::atol(argv[2]));
    run.answer = evaluate ? Answer::Evaluate : Answer::Reply;
  } else if (argc != 2 || std::strcmp(argv[1], "load") != 0) {
    std::fputs(
        "usage: bare_webkit load | bare_webkit ipc <round trips>"
        " | bare_webkit ipc-evaluate <round trips>\n",
        stderr);
    return 2;
  }
  if (!gtk_init_check(nullptr, nullptr)) {
    std::fputs("bare_webkit: cannot open a display\n", stderr);
    return 1;
  }
  auto* context = webkit_web_context_new();
  auto* manager = webkit_user_content_manager_new();
  if (run.answer == Answer::Reply) {
    webkit_user_content_manager_register_script_message_handler_with_reply(manager, "bare",
                                                                           nullptr);
    g_signal_connect(manager, "script-message-with-reply-received::bare",
                     G_CALLBACK(on_message_with_reply), &run);
  } else {
    webkit_user_content_manager_register_script_message_handler(manager, "bare");
    g_signal_connect(manager, "script-message-received::bare", G_CALLBACK(on_message), &run);
  }
  run.view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                          "user-content-manager", manager, nullptr));
  g_object_unref(manager);
  g_signal_connect(run.view, "load-changed", G_CALLBACK(on_load_changed), &run);
  auto* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 800, 600);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(run.view));
  gtk_widget_show_all(window);
  webkit_web_view_load_html(run.view, kPage, "http://127.0.0.1/");
  gtk_main();
  gtk_widget_destroy(window);
  g_object_unref(context);
  return run.status;
}
