// The headless shell's child webviews and popup windows: kept in memory, their pages driven by
// the tests through the page_* calls, which run the webviews' handlers on the main thread.

#include <fmt/format.h>

#include <algorithm>

#include "shell/headless.hpp"

namespace vexo::shell {
namespace {

std::string no_webview(std::string_view label) {
  return fmt::format("webview `{}` not found", label);
}

}  // namespace

// Linear search by exact label. The caller must hold mutex_ and may use the pointer only until it
// lets go: webviews_ is a vector, so a create or close on another thread can move or remove the
// entry.
HeadlessWebview* HeadlessBackend::find_webview(std::string_view label) {
  auto found = std::ranges::find(webviews_, label,
                                 [](auto& entry) -> std::string_view { return entry.first; });
  return found == webviews_.end() ? nullptr : &found->second;
}

// The shared path of the operations that alter one existing webview. `apply` runs with mutex_
// held, and that mutex is not recursive, so `apply` may only touch the entry it is given: calling
// a page handler or another locking method from it would deadlock. A missing webview is reported
// before a failure set for the operation, and in both cases nothing is altered and changed() is
// not called.
Status HeadlessBackend::webview_change(std::string_view operation, std::string_view label,
                                       const std::function<void(HeadlessWebview&)>& apply) {
  {
    std::scoped_lock lock(mutex_);
    auto* webview = find_webview(label);
    if (!webview) return std::unexpected(no_webview(label));
    if (auto failure = webview_failures_.find(operation); failure != webview_failures_.end()) {
      return std::unexpected(failure->second);
    }
    apply(*webview);
  }
  changed();
  return {};
}

// The name is a plain key that is compared when an operation runs, so it has to match the string
// that operation passes, such as "navigate" or "position". "reload" works too, since
// reload_webview takes the same path. Clearing a name that was never set does nothing.
void HeadlessBackend::fail_webview_operation(std::string operation, std::string text) {
  std::scoped_lock lock(mutex_);
  if (text.empty()) {
    webview_failures_.erase(operation);
  } else {
    webview_failures_[std::move(operation)] = std::move(text);
  }
}

// Adds the webview and then reports its load start on the calling thread, before returning. The
// set failure is checked first, then the window, then the label, which must be free among both
// webviews and windows because some calls, such as webview_url, look a label up in both.
Status HeadlessBackend::create_child_webview(std::string_view window_label,
                                             ChildWebviewOptions options) {
  std::function<void(std::string_view, bool)> on_load;
  // Copied now because `options` is moved into the entry below, while the handler still needs the
  // address after that.
  std::string url = options.url;
  {
    std::scoped_lock lock(mutex_);
    if (auto failure = webview_failures_.find("create"); failure != webview_failures_.end()) {
      return std::unexpected(failure->second);
    }
    if (!find(window_label))
      return std::unexpected(fmt::format("window `{}` not found", window_label));
    if (find_webview(options.label) || find(options.label)) {
      return std::unexpected(fmt::format("a webview labelled `{}` already exists", options.label));
    }
    HeadlessWebview webview;
    webview.window = std::string(window_label);
    webview.url = options.url;
    webview.position = options.position;
    webview.size = options.size;
    on_load = options.on_load;
    // Taken before the move on the next line, which would leave options.label unspecified.
    auto label = options.label;
    webview.options = std::move(options);
    webviews_.emplace_back(std::move(label), std::move(webview));
  }
  changed();
  // Called after the lock is released, so the handler can call back into the backend.
  if (on_load) on_load(url, false);
  return {};
}

// Labels come in order of creation: new webviews are appended, and closing one keeps the order of
// the rest.
std::vector<std::string> HeadlessBackend::webview_labels() const {
  std::scoped_lock lock(mutex_);
  std::vector<std::string> labels;
  for (const auto& [label, webview] : webviews_) labels.push_back(label);
  return labels;
}

std::vector<std::string> HeadlessBackend::child_webview_labels(
    std::string_view window_label) const {
  std::scoped_lock lock(mutex_);
  std::vector<std::string> labels;
  for (const auto& [label, webview] : webviews_) {
    if (webview.window == window_label) labels.push_back(label);
  }
  return labels;
}

Status HeadlessBackend::show_webview(std::string_view label) {
  return webview_change("show", label, [](HeadlessWebview& webview) { webview.visible = true; });
}

// Hiding also takes the focus away, and a later show_webview does not give it back.
Status HeadlessBackend::hide_webview(std::string_view label) {
  return webview_change("hide", label, [](HeadlessWebview& webview) {
    webview.visible = false;
    webview.focused = false;
  });
}

Status HeadlessBackend::focus_webview(std::string_view label) {
  return webview_change("focus", label, [](HeadlessWebview& webview) { webview.focused = true; });
}

// Does not go through webview_change, as it removes the entry itself. The order of checks differs
// as well: a failure set for "close" is returned even when the label is unknown.
Status HeadlessBackend::close_webview(std::string_view label) {
  {
    std::scoped_lock lock(mutex_);
    if (auto failure = webview_failures_.find("close"); failure != webview_failures_.end()) {
      return std::unexpected(failure->second);
    }
    auto removed =
        std::erase_if(webviews_, [&](const auto& entry) { return entry.first == label; });
    if (removed == 0) return std::unexpected(no_webview(label));
  }
  changed();
  return {};
}

Status HeadlessBackend::reload_webview(std::string_view label) {
  return webview_change("reload", label, [](HeadlessWebview& webview) { ++webview.reloads; });
}

// Navigation by the application: the on_navigation filter is not asked, unlike in page_navigates.
// The handler is copied out under the lock and called after it, only when the change succeeded.
Status HeadlessBackend::navigate_webview(std::string_view label, std::string_view url) {
  std::function<void(std::string_view, bool)> on_load;
  auto done = webview_change("navigate", label, [&](HeadlessWebview& webview) {
    webview.url = std::string(url);
    on_load = webview.options.on_load;
  });
  if (done && on_load) on_load(url, false);
  return done;
}

Status HeadlessBackend::set_webview_position(std::string_view label, Position position) {
  return webview_change("position", label,
                        [&](HeadlessWebview& webview) { webview.position = position; });
}

Status HeadlessBackend::set_webview_size(std::string_view label, Size size) {
  return webview_change("size", label, [&](HeadlessWebview& webview) { webview.size = size; });
}

std::expected<std::string, std::string> HeadlessBackend::webview_url(std::string_view label) const {
  std::scoped_lock lock(mutex_);
  // Only windows that a page opened carry popup_options; for any other window's label the search
  // goes on among the child webviews.
  if (const auto* window = find(label); window && window->popup_options) return window->popup_url;
  auto* webview = const_cast<HeadlessBackend*>(this)->find_webview(label);
  if (!webview) return std::unexpected(no_webview(label));
  return webview->url;
}

// Records the script, then picks its answer: a pending hold comes first, then the oldest queued
// answer, then the default error. With one hold and the answer `1` queued, the first evaluation is
// held and the second gets `1`.
Status HeadlessBackend::evaluate_script(std::string_view label, std::string script,
                                        ScriptDone done) {
  std::expected<std::string, std::string> answer =
      std::unexpected(std::string("the headless page gives no answer"));
  {
    std::scoped_lock lock(mutex_);
    auto* webview = find_webview(label);
    if (!webview) return Backend::evaluate_script(label, std::move(script), std::move(done));
    webview->evaluated.push_back(std::move(script));
    if (scripts_to_hold_ > 0) {
      --scripts_to_hold_;
      held_scripts_.push_back(std::move(done));
      return {};
    }
    if (!script_answers_.empty()) {
      answer = std::move(script_answers_.front());
      script_answers_.pop_front();
    }
  }
  // A queued answer has been used up by now even if there is no completion to receive it.
  if (!done) return {};
  // The completion is posted as a task of its own, so it does not run inside this call or under
  // the lock.
  return post(
      [done = std::move(done), answer = std::move(answer)]() mutable { done(std::move(answer)); });
}

void HeadlessBackend::queue_script_answer(std::expected<std::string, std::string> answer) {
  std::scoped_lock lock(mutex_);
  script_answers_.push_back(std::move(answer));
}

void HeadlessBackend::hold_next_script_answer() {
  std::scoped_lock lock(mutex_);
  ++scripts_to_hold_;
}

// Takes the oldest held completion off the queue before going to the main thread, so it is used up
// even when the loop is gone and the result is false.
bool HeadlessBackend::answer_held_script(
    std::optional<std::expected<std::string, std::string>> answer) {
  ScriptDone done;
  {
    std::scoped_lock lock(mutex_);
    if (held_scripts_.empty()) return false;
    done = std::move(held_scripts_.front());
    held_scripts_.pop_front();
  }
  return on_main([&] {
    if (answer && done) done(std::move(*answer));
    // Releases the completion on the main thread, whether or not it was called; with nullopt this
    // is the drop itself.
    done = nullptr;
  });
}

std::optional<HeadlessWebview> HeadlessBackend::webview_state(std::string_view label) const {
  std::scoped_lock lock(mutex_);
  auto* webview = const_cast<HeadlessBackend*>(this)->find_webview(label);
  if (!webview) return std::nullopt;
  return *webview;
}

// Three results: true when allowed, false when the filter refused, nullopt when the webview or the
// loop is gone. A webview without a filter allows every address.
std::optional<bool> HeadlessBackend::page_navigates(std::string_view label, std::string_view url) {
  std::optional<bool> allowed;
  auto name = std::string(label);
  auto target = std::string(url);
  bool ran = on_main([&] {
    // A copy, so the handlers below run without the lock and stay alive even if one of them closes
    // the webview.
    auto state = webview_state(name);
    if (!state) return;
    allowed = !state->options.on_navigation || state->options.on_navigation(target);
    if (!*allowed) return;
    {
      std::scoped_lock lock(mutex_);
      // Looked up again because the filter may have closed the webview in the meantime.
      if (auto* webview = find_webview(name)) webview->url = target;
    }
    if (state->options.on_load) state->options.on_load(target, false);
  });
  return ran ? allowed : std::nullopt;
}

bool HeadlessBackend::page_finishes_load(std::string_view label) {
  bool found = false;
  auto name = std::string(label);
  // The task has to stay left of `&&`: `found` is set inside it and must be read only after it has
  // run.
  return on_main([&] {
           auto state = webview_state(name);
           if (!state) return;
           found = true;
           if (state->options.on_load) state->options.on_load(state->url, true);
         }) &&
         found;
}

bool HeadlessBackend::page_sets_title(std::string_view label, std::string_view title) {
  bool found = false;
  auto name = std::string(label);
  auto text = std::string(title);
  return on_main([&] {
           auto state = webview_state(name);
           if (!state) return;
           found = true;
           if (state->options.on_title) state->options.on_title(text);
         }) &&
         found;
}

// Runs the page's on_new_window handler and hands it `create`, which makes the popup. The result
// stays nullopt when the handler never calls it, when the window cannot be created, or when there
// is no webview, handler or loop.
std::optional<std::string> HeadlessBackend::page_opens_window(std::string_view label,
                                                              NewWindowRequest request) {
  std::optional<std::string> created;
  auto name = std::string(label);
  on_main([&] {
    auto state = webview_state(name);
    if (!state || !state->options.on_new_window) return;
    bool used = false;
    // Refers to locals of this task, so it is valid only while the handler runs and must not be
    // kept for later.
    CreatePopup create = [&](PopupOptions options) -> Status {
      // Marked as used before the window is made, so a first attempt that fails also counts and a
      // second call gets this error.
      if (std::exchange(used, true)) return std::unexpected(std::string("popup already created"));
      WindowOptions window;
      window.label = options.label;
      window.url = "about:blank";
      window.title = options.title;
      window.width = options.width;
      window.height = options.height;
      if (auto done = create_window(window); !done) return done;
      {
        std::scoped_lock lock(mutex_);
        // create_window ran without the lock, so the new window is looked up here. Setting
        // popup_options is what makes webview_url and popup_sets_title treat it as a popup.
        if (auto* popup = find(options.label)) {
          popup->popup_url = request.url;
          popup->popup_options = options;
        }
      }
      created = options.label;
      return {};
    };
    state->options.on_new_window(request, create);
  });
  return created;
}

// False for an ordinary window as well as for a missing one. A popup without an on_title handler
// still gives true.
bool HeadlessBackend::popup_sets_title(std::string_view label, std::string_view title) {
  bool found = false;
  auto name = std::string(label);
  auto text = std::string(title);
  return on_main([&] {
           auto state = window_state(name);
           if (!state || !state->popup_options) return;
           found = true;
           if (state->popup_options->on_title) {
             state->popup_options->on_title(state->popup_url, text);
           }
         }) &&
         found;
}

}  // namespace vexo::shell
