// The reference of the start-up and IPC benchmarks: the least a WebKitGTK program does to show
// a page and to answer a page's script messages, with none of the desktop's machinery.
//
//   bare_webkit load       one window loads a one-line page; "[bare] page loaded" on standard
//                          error once it has, then the program ends
//   bare_webkit ipc <n>    the page awaits n round trips through a script message handler, each
//                          answered at once by evaluating a reply in the page, and prints the
//                          milliseconds that the page measured ("elapsed_ms <ms>") on standard
//                          output
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

constexpr const char* kPage = "<!doctype html><title>bare</title><p>bare</p>";
constexpr std::string_view kElapsedKey = "\"elapsedMs\":";
constexpr std::string_view kIdKey = "\"id\":";

struct Run {
  WebKitWebView* view = nullptr;
  long round_trips = 0;  // 0: load only
  int status = 1;
};

std::string loop_script(long round_trips) {
  return "(async () => {"
         " const channel = window.webkit.messageHandlers.bare;"
         " const pending = new Map(); let next = 1;"
         " window.__bareReply = (id, value) => { const r = pending.get(id); pending.delete(id);"
         " r(value); };"
         " const invoke = (cmd, args) => new Promise((resolve) => { const id = next++;"
         " pending.set(id, resolve); channel.postMessage(JSON.stringify({id, cmd, args})); });"
         " const t0 = performance.now();"
         " for (let i = 0; i < " +
         std::to_string(round_trips) +
         "; ++i) await invoke('bare', {i});"
         " channel.postMessage(JSON.stringify({elapsedMs: performance.now() - t0})); })(); null";
}

// The field's text after `key`, up to the next ',' or '}'.
std::string field(const char* text, std::string_view key) {
  const char* at = std::strstr(text, key.data());
  if (!at) return {};
  at += key.size();
  return std::string(at, std::strcspn(at, ",}"));
}

void on_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
  auto* run = static_cast<Run*>(data);
  char* text = jsc_value_to_string(webkit_javascript_result_get_js_value(result));
  if (auto elapsed = field(text, kElapsedKey); !elapsed.empty()) {
    std::printf("elapsed_ms %s\n", elapsed.c_str());
    std::fflush(stdout);
    run->status = 0;
    gtk_main_quit();
  } else {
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
  auto script = loop_script(run->round_trips);
  webkit_web_view_evaluate_javascript(view, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
                                      nullptr);
}

}  // namespace

int main(int argc, char** argv) {
  Run run;
  if (argc >= 3 && std::strcmp(argv[1], "ipc") == 0) {
    run.round_trips = std::max(1L, std::atol(argv[2]));
  } else if (argc != 2 || std::strcmp(argv[1], "load") != 0) {
    std::fputs("usage: bare_webkit load | bare_webkit ipc <round trips>\n", stderr);
    return 2;
  }
  if (!gtk_init_check(nullptr, nullptr)) {
    std::fputs("bare_webkit: cannot open a display\n", stderr);
    return 1;
  }
  auto* context = webkit_web_context_new();
  auto* manager = webkit_user_content_manager_new();
  webkit_user_content_manager_register_script_message_handler(manager, "bare");
  g_signal_connect(manager, "script-message-received::bare", G_CALLBACK(on_message), &run);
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
