// The automation command: the method table, the argument rules, the page invocation text, the
// three native waits and the call itself. Every argument is bounded here, before anything
// reaches the page; every wait measures from one monotonic start and polls at a fixed interval,
// so it ends at most one evaluation after its timeout.

#include <fmt/format.h>

#include <array>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <cmath>

#include "browser/surfaces.hpp"

namespace vexo::desktop::browser_surfaces {
namespace {

// The exclusive flag decides which kind of session lease run_browser_call asks for. A requirement
// that is not empty makes the method an element action, and its text is quoted in the timeout
// message. A row alone does not make a method work: check_arguments or run_method must know its
// name too.
struct MethodRow {
  std::string_view name;
  bool exclusive = false;
  // The readiness an element action waits for; empty for the other methods.
  std::string_view requirement;
};

constexpr std::string_view kVisibleEnabled = "visible and enabled";

// The requirement texts are only words for the caller. The test itself is in action_is_ready,
// chosen by method name, so a change to one needs the same change in the other.
constexpr std::array kMethods{
    MethodRow{"snapshot", false, {}},
    MethodRow{"address", false, {}},
    MethodRow{"count", false, {}},
    MethodRow{"isVisible", false, {}},
    MethodRow{"queryState", false, {}},
    MethodRow{"pageState", false, {}},
    MethodRow{"revision", false, {}},
    MethodRow{"click", true, kVisibleEnabled},
    MethodRow{"focus", true, kVisibleEnabled},
    MethodRow{"hover", true, "visible"},
    MethodRow{"check", true, kVisibleEnabled},
    MethodRow{"uncheck", true, kVisibleEnabled},
    MethodRow{"scrollIntoView", true, "attached"},
    MethodRow{"fill", true, "visible, enabled, and editable"},
    MethodRow{"selectOption", true, kVisibleEnabled},
    MethodRow{"press", true, kVisibleEnabled},
    MethodRow{"back", true, {}},
    MethodRow{"forward", true, {}},
    MethodRow{"storageSet", true, {}},
    MethodRow{"storageRemove", true, {}},
    MethodRow{"reload", true, {}},
    MethodRow{"waitForSelector", true, {}},
    MethodRow{"waitForLoad", true, {}},
};

// An unknown name gives null, which the callers read as neither exclusive nor an element action.
// Its refusal comes later, from check_arguments.
const MethodRow* find_method(std::string_view method) {
  for (const auto& row : kMethods) {
    if (row.name == method) return &row;
  }
  return nullptr;
}

// The methods after which the page's state is sent to the caller.
bool emits_state(std::string_view method) {
  // Navigation, focus, hover and scrollIntoView are not listed, so no state event follows them.
  for (std::string_view name : {"storageSet", "storageRemove", "fill", "click", "check", "uncheck",
                                "press", "selectOption"}) {
    if (name == method) return true;
  }
  return false;
}

std::unexpected<std::string> refuse(std::string text) {
  return std::unexpected(std::move(text));
}

// A null pointer means the member is absent: the optional rules accept that and the required ones
// refuse it.
const json::Value* member(const json::Value& args, std::string_view key) {
  return args.find(key);
}

// Absence passes, but a present value must be a real boolean; the number 1 is refused.
Status optional_boolean(const json::Value& args, std::string_view key) {
  const auto* value = member(args, key);
  if (value && !value->is_bool()) {
    return refuse(fmt::format("browser automation '{}' must be boolean", key));
  }
  return {};
}

// A member that is optional, but a string of 1 to `max_bytes` bytes when present.
Status optional_bounded(const json::Value& args, std::string_view key, std::size_t max_bytes,
                        std::string_view not_string, std::string_view bad_length) {
  const auto* value = member(args, key);
  if (!value) return {};
  if (!value->is_string()) return refuse(std::string(not_string));
  const auto& text = value->as_string();
  if (text.empty() || text.size() > max_bytes) return refuse(std::string(bad_length));
  return {};
}

// An earlier failure passes through unchanged, which lets callers wrap bounded_string directly.
// The answered view still points into the arguments, not into the allowed list.
Outcome<std::string_view> one_of(Outcome<std::string_view> word,
                                 std::initializer_list<std::string_view> allowed,
                                 std::string_view refusal) {
  if (!word) return word;
  for (auto candidate : allowed) {
    if (candidate == *word) return word;
  }
  return refuse(std::string(refusal));
}

Status check_area(const json::Value& args) {
  auto area = bounded_string(args, "area", kMaxAreaBytes);
  if (!area) return std::unexpected(std::move(area.error()));
  // The expression is looked up only to learn whether the area is a known one; its text is
  // dropped.
  if (auto storage = storage_expression(*area); !storage) {
    return std::unexpected(std::move(storage.error()));
  }
  return {};
}

// Runs the checks from left to right and stops at the first failure, whose text is the answer.
// With three checks of which the second fails, the third never runs. The order of the checks
// therefore decides which refusal a caller sees when several arguments are bad.
template <class... Checks>
Status first_failure(Checks&&... checks) {
  Status outcome;
  (void)((outcome = checks(), outcome.has_value()) && ...);
  return outcome;
}

// Drops the value and keeps the error, so that value-returning rules can stand in a list of
// checks.
template <class T>
Status status_of(const Outcome<T>& outcome) {
  if (!outcome) return std::unexpected(outcome.error());
  return {};
}

Status check_selector(const json::Value& args) {
  return status_of(bounded_string(args, "selector", kMaxSelectorBytes));
}
Status check_timeout(const json::Value& args) {
  return status_of(bounded_timeout_ms(args));
}

// The plane decides which other members are required. After the three branches only "computed" is
// left, because one_of has already refused every other word.
Status check_address(const json::Value& args) {
  auto plane =
      one_of(bounded_string(args, "plane", kMaxPlaneBytes), {"page", "dom", "computed", "storage"},
             "browser address plane is not supported");
  if (!plane) return std::unexpected(std::move(plane.error()));
  if (*plane == "dom") {
    return first_failure([&] { return check_selector(args); },
                         [&] { return optional_boolean(args, "all"); });
  }
  if (*plane == "page") {
    return status_of(one_of(bounded_string(args, "field", kMaxPlaneBytes),
                            {"url", "title", "readyState", "html", "text"},
                            "page address field is not supported"));
  }
  if (*plane == "storage") {
    return first_failure([&] { return check_area(args); },
                         [&] {
                           return optional_bounded(args, "key", kMaxStorageKeyBytes,
                                                   "browser storage key must be a string",
                                                   "browser storage key is empty or too long");
                         });
  }
  return first_failure(
      [&] { return check_selector(args); },
      [&] {
        return status_of(bounded_string_array(args, "properties", kMaxComputedProperties,
                                              kMaxComputedPropertyBytes));
      });
}

Status check_press(const json::Value& args) {
  // The selector is optional here because wait_for_action lets a press without one act at once.
  // When it is present it must keep the same byte limit that wait_for_action applies again.
  return first_failure(
      [&] { return status_of(bounded_string(args, "key", kMaxPressKeyBytes)); },
      [&] {
        return optional_bounded(args, "selector", kMaxSelectorBytes,
                                "browser automation selector must be a string",
                                "browser automation selector is empty or too long");
      },
      [&] { return optional_boolean(args, "altKey"); },
      [&] { return optional_boolean(args, "ctrlKey"); },
      [&] { return optional_boolean(args, "metaKey"); },
      [&] { return optional_boolean(args, "shiftKey"); }, [&] { return check_timeout(args); });
}

Status check_select_option(const json::Value& args) {
  return first_failure([&] { return check_selector(args); },
                       [&]() -> Status {
                         auto total = bounded_string_array(args, "values", kMaxSelectValues,
                                                           kMaxSelectValueBytes);
                         if (!total) return std::unexpected(std::move(total.error()));
                         // Each value can be within its own limit while the sum is not, so the
                         // total is bounded separately.
                         if (*total > kMaxTextBytes)
                           return refuse("browser selected values exceed 1 MiB");
                         return {};
                       },
                       [&] { return check_timeout(args); });
}

// Picks the rules by method name. The methods reload, waitForSelector and waitForLoad are not
// known here and would meet the final refusal, so run_method has to handle them before it asks for
// a script.
Status check_arguments(std::string_view method, const json::Value& args) {
  if (method == "fill") {
    return first_failure([&] { return check_selector(args); },
                         [&] { return status_of(bounded_text(args)); },
                         [&] { return check_timeout(args); });
  }
  for (std::string_view action :
       {"click", "focus", "check", "hover", "uncheck", "scrollIntoView"}) {
    if (method == action) {
      return first_failure([&] { return check_selector(args); },
                           [&] { return check_timeout(args); });
    }
  }
  if (method == "count" || method == "isVisible" || method == "queryState") {
    return check_selector(args);
  }
  if (method == "press") return check_press(args);
  if (method == "selectOption") return check_select_option(args);
  if (method == "address") return check_address(args);
  if (method == "snapshot" || method == "revision") return optional_boolean(args, "includeStorage");
  if (method == "storageSet" || method == "storageRemove") {
    return first_failure(
        [&] { return check_area(args); },
        [&] { return status_of(bounded_string(args, "key", kMaxStorageKeyBytes)); },
        [&]() -> Status {
          // Only setting needs a value. It may be the empty string, since bounded_text has no
          // lower limit.
          if (method == "storageSet") return status_of(bounded_text(args));
          return {};
        });
  }
  // These read no arguments, so extra members are neither checked nor refused.
  if (method == "back" || method == "forward" || method == "pageState") return {};
  return refuse("browser automation method is not supported");
}

// --- Waits ---------------------------------------------------------------------------------------

using Clock = std::chrono::steady_clock;

// A deadline kept as a start and a length on the steady clock, so a change of the system time
// neither shortens nor stretches it.
struct Wait {
  Clock::time_point start = Clock::now();
  std::uint64_t timeout_ms = 0;
  // The comparison is strict, so a timeout of 0 is never running and poll makes exactly one
  // evaluation.
  bool running() const { return Clock::now() - start < std::chrono::milliseconds(timeout_ms); }
};

// A missing member and one of another type both read as false, so an incomplete answer from the
// page cannot count as a met condition.
bool boolean_member(const json::Value& value, std::string_view key) {
  const auto* found = value.find(key);
  return found && found->is_bool() && found->as_bool();
}

// The selector must already have passed bounded_string with kMaxSelectorBytes. The script is
// dereferenced without a check, which holds only because check_arguments applies that same rule to
// queryState.
std::string query_state_script(std::string_view selector) {
  json::Value args{json::Object{{"selector", json::Value(selector)}}};
  return *automation_script("queryState", args);
}

// What the caller's request for a page wait asks of the page.
struct PageWait {
  std::string ready_state = "complete";
  std::optional<std::string> url;
  std::optional<double> after_time_origin;
  std::optional<std::string> after_url;
  Wait wait;
};

// The key must be present, since its value is dereferenced at once. The answer is the parsed
// address rather than the caller's spelling, and page_wait_met compares the page's address with
// that form exactly.
Outcome<std::string> wait_url(const json::Value& args, std::string_view key,
                              std::string_view not_string) {
  const auto* value = member(args, key);
  if (!value->is_string()) return refuse(std::string(not_string));
  auto url = parsed_navigation_url(value->as_string());
  if (!url) return std::unexpected(std::move(url.error()));
  return url->href();
}

// Turns the arguments into a PageWait and stops at the first bad one. The optional members stay
// unset when the caller did not ask for them, and page_wait_met then skips their condition.
Outcome<PageWait> page_wait(const json::Value& args) {
  PageWait wait;
  // A readyState that is not a string leaves the default of "complete" in place.
  if (const auto* state = member(args, "readyState"); state && state->is_string()) {
    if (state->as_string() != "interactive" && state->as_string() != "complete") {
      return refuse("browser page wait state must be interactive or complete");
    }
    wait.ready_state = state->as_string();
  }
  if (member(args, "url")) {
    auto url = wait_url(args, "url", "browser page wait URL must be a string");
    if (!url) return std::unexpected(std::move(url.error()));
    wait.url = std::move(*url);
  }
  if (const auto* origin = member(args, "afterTimeOrigin")) {
    if (!origin->is_number()) return refuse("browser page wait time origin must be a number");
    wait.after_time_origin = origin->as_f64();
  }
  if (member(args, "afterUrl")) {
    auto url = wait_url(args, "afterUrl", "browser page wait prior URL must be a string");
    if (!url) return std::unexpected(std::move(url.error()));
    wait.after_url = std::move(*url);
  }
  auto timeout = bounded_timeout_ms(args);
  if (!timeout) return std::unexpected(std::move(timeout.error()));
  wait.wait.timeout_ms = *timeout;
  // The clock starts again here, so the time spent reading the arguments is not taken from the
  // wait.
  wait.wait.start = Clock::now();
  return wait;
}

// Load state, address and navigation must all hold in the same page answer; conditions met in
// different polls do not add up.
bool page_wait_met(const PageWait& wait, const json::Value& page) {
  const auto* state = page.find("readyState");
  // A wait for "interactive" also accepts "complete", since a fast page may pass the earlier state
  // between two polls. A wait for "complete" does not accept "interactive".
  bool ready = state && state->is_string() &&
               (state->as_string() == "complete" ||
                (wait.ready_state == "interactive" && state->as_string() == "interactive"));
  const auto* url = page.find("url");
  bool address = !wait.url || (url && url->is_string() && url->as_string() == *wait.url);
  // The view borrows the string held in the wait, which outlives this call.
  std::optional<std::string_view> after_url;
  if (wait.after_url) after_url = *wait.after_url;
  return ready && address && navigation_changed(page, wait.after_time_origin, after_url);
}

// Runs scripts in the one webview named by its label. The public waits read their limits from the
// arguments, poll the page until it is ready and then act or answer. The coroutines use the
// object's members, so it must stay alive until each of them has been awaited; run_method keeps it
// in its own frame.
class Caller {
 public:
  Caller(shell::App app, std::string label, AutomationLimits limits)
      : app_(std::move(app)), label_(std::move(label)), limits_(limits) {}

  asio::awaitable<Outcome<json::Value>> evaluate(std::string script) {
    auto evaluating = evaluate_json(app_, label_, std::move(script), limits_);
    co_return co_await std::move(evaluating);
  }

  // Evaluates `script` until `met` holds of its value, an evaluation error outlasts the wait, or
  // the wait ends; answers the last value and whether it met the condition.
  template <class Met>
  asio::awaitable<Outcome<std::pair<json::Value, bool>>> poll(std::string script, const Wait& wait,
                                                              Met met) {
    for (;;) {
      // The script is copied on each round because evaluate takes it by value and a later round
      // needs it again.
      auto querying = evaluate(script);
      auto value = co_await std::move(querying);
      // The clock is read after the evaluation but acted on after the condition, so a value that
      // meets the condition counts even if it arrives late. With a timeout of 100 ms and an
      // evaluation ending at 90 ms, one more round follows, and its result is final if it ends
      // past 100 ms.
      bool running = wait.running();
      if (value && met(*value)) co_return std::pair{std::move(*value), true};
      if (!running) {
        // Errors from earlier rounds were dropped and retried, since a page that is navigating may
        // fail for a moment. Only the error of the last round is answered.
        if (!value) co_return std::unexpected(std::move(value.error()));
        co_return std::pair{std::move(*value), false};
      }
      auto pausing = shell::sleep_for(limits_.poll);
      co_await std::move(pausing);
    }
  }

  // Waits until the element is ready and then runs the script once. The polling uses the read-only
  // state query, so the action itself is never repeated.
  asio::awaitable<Outcome<json::Value>> wait_for_action(std::string_view method,
                                                        const json::Value& args,
                                                        std::string script) {
    // Without a selector there is no element whose state could be polled.
    if (method == "press" && !member(args, "selector")) {
      auto acting = act(method, args, std::move(script));
      co_return co_await std::move(acting);
    }
    auto selector = bounded_string(args, "selector", kMaxSelectorBytes);
    if (!selector) co_return std::unexpected(std::move(selector.error()));
    auto timeout = bounded_timeout_ms(args);
    if (!timeout) co_return std::unexpected(std::move(timeout.error()));
    Wait wait{Clock::now(), *timeout};
    // The wait and the captured method are held by reference, so polling has to finish before this
    // coroutine's frame ends; it is awaited right below.
    auto polling = poll(query_state_script(*selector), wait,
                        [&](const json::Value& state) { return action_is_ready(method, state); });
    auto polled = co_await std::move(polling);
    if (!polled) co_return std::unexpected(std::move(polled.error()));
    if (!polled->second) {
      // The row lookup cannot give null here, because run_method sends only element actions this
      // way and those are by definition in the table.
      co_return refuse(
          fmt::format("timed out after {} ms waiting for selector '{}' to become {} for {}",
                      *timeout, *selector, find_method(method)->requirement, method));
    }
    // The element may change between the last poll and this evaluation. That case is left to act,
    // which checks what the script answered.
    auto acting = act(method, args, std::move(script));
    co_return co_await std::move(acting);
  }

  // This method does not pass through check_arguments, so its selector, state and timeout are all
  // checked here.
  asio::awaitable<Outcome<json::Value>> wait_for_selector(const json::Value& args) {
    auto selector = bounded_string(args, "selector", kMaxSelectorBytes);
    if (!selector) co_return std::unexpected(std::move(selector.error()));
    std::string state = "visible";
    if (const auto* asked = member(args, "state"); asked && asked->is_string()) {
      state = asked->as_string();
      if (state != "attached" && state != "visible" && state != "hidden" && state != "detached") {
        co_return refuse(
            "browser selector wait state must be attached, visible, hidden, or detached");
      }
    }
    auto timeout = bounded_timeout_ms(args);
    if (!timeout) co_return std::unexpected(std::move(timeout.error()));
    Wait wait{Clock::now(), *timeout};
    auto polling = poll(query_state_script(*selector), wait, [&](const json::Value& value) {
      bool attached = boolean_member(value, "attached");
      bool visible = boolean_member(value, "visible");
      // A missing element reads as not visible, so "hidden" is met by an absent element as well as
      // by one that is attached but not visible. The attached but invisible one also meets
      // "attached", and fails "visible" and "detached".
      if (state == "visible") return visible;
      if (state == "hidden") return !visible;
      if (state == "attached") return attached;
      return !attached;
    });
    auto polled = co_await std::move(polling);
    if (!polled) co_return std::unexpected(std::move(polled.error()));
    if (!polled->second) {
      co_return refuse(fmt::format("timed out after {} ms waiting for selector '{}' to become {}",
                                   *timeout, *selector, state));
    }
    // A detached element has nothing to describe, so the answer is null.
    if (state == "detached") co_return json::Value();
    const auto* element = polled->first.find("element");
    // A wait for "hidden" can end without an element in the answer, which also gives null.
    co_return element ? *element : json::Value();
  }

  asio::awaitable<Outcome<json::Value>> wait_for_page(const json::Value& args) {
    auto asked = page_wait(args);
    if (!asked) co_return std::unexpected(std::move(asked.error()));
    // The check for pageState accepts an empty object, so the script can be dereferenced without a
    // test.
    auto polling = poll(*automation_script("pageState", json::Value(json::Object{})), asked->wait,
                        [&](const json::Value& page) { return page_wait_met(*asked, page); });
    auto polled = co_await std::move(polling);
    if (!polled) co_return std::unexpected(std::move(polled.error()));
    if (!polled->second) {
      // The optional parts drop out when not asked for. With 500 ms, no address, the default state
      // and a prior time origin, the text is "timed out after 500 ms waiting for page to become
      // complete after navigation".
      co_return refuse(fmt::format(
          "timed out after {} ms waiting for page{} to become {}{}", asked->wait.timeout_ms,
          asked->url ? fmt::format(" at '{}'", *asked->url) : std::string(), asked->ready_state,
          asked->after_url || asked->after_time_origin ? " after navigation" : ""));
    }
    // This is the page's own answer as polled; the history members that run_method adds to a
    // direct pageState call are not in it.
    co_return std::move(polled->first);
  }

 private:
  // Runs the action's script and judges its answer. An evaluation error is passed on as it is,
  // while an answer that does not report success becomes a refusal naming the method and, if there
  // is one, the selector.
  asio::awaitable<Outcome<json::Value>> act(std::string_view method, const json::Value& args,
                                            std::string script) {
    auto acting = evaluate(std::move(script));
    auto value = co_await std::move(acting);
    if (!value) co_return value;
    // Success for selectOption is an array, for the other actions the boolean true. An answer of
    // false, or of another type, means the target was lost after the wait.
    bool acted =
        method == "selectOption" ? value->is_array() : value->is_bool() && value->as_bool();
    if (acted) co_return value;
    const auto* selector = member(args, "selector");
    co_return refuse(fmt::format("browser {} target{} was no longer actionable", method,
                                 selector && selector->is_string()
                                     ? fmt::format(" selector '{}'", selector->as_string())
                                     : std::string()));
  }

  shell::App app_;
  std::string label_;
  AutomationLimits limits_;
};

// The call, label and limits are references, so the caller must keep them alive until this has
// been awaited; run_browser_call holds them in its frame. The first three branches need no checked
// script and must stay above the call to automation_script.
asio::awaitable<Outcome<json::Value>> run_method(shell::App app, const BrowserCall& call,
                                                 const std::string& label,
                                                 const AutomationLimits& limits) {
  Caller caller(app, label, limits);
  const auto& method = call.method;
  if (method == "waitForSelector") {
    auto waiting = caller.wait_for_selector(call.args);
    co_return co_await std::move(waiting);
  }
  if (method == "waitForLoad") {
    auto waiting = caller.wait_for_page(call.args);
    co_return co_await std::move(waiting);
  }
  if (method == "reload") {
    auto reloading = commands::on_main_thread(
        app, [app, label]() -> Status { return app.backend().reload_webview(label); });
    auto reloaded = co_await std::move(reloading);
    if (!reloaded) co_return refuse(fmt::format("browser reload failed: {}", reloaded.error()));
    co_return json::Value();
  }
  // All remaining methods have their arguments checked here, so a bad one is refused before the
  // first poll or evaluation.
  auto script = automation_script(method, call.args);
  if (!script) co_return std::unexpected(std::move(script.error()));
  if (is_element_action(method)) {
    auto acting = caller.wait_for_action(method, call.args, std::move(*script));
    co_return co_await std::move(acting);
  }
  auto evaluating = caller.evaluate(std::move(*script));
  auto value = co_await std::move(evaluating);
  // The page's answer is passed on unchanged except for a pageState object, which still lacks what
  // the native history knows. A failure to read that history fails the whole call.
  if (!value || method != "pageState" || !value->is_object()) co_return value;
  auto asking = native_history_availability(app, label, limits);
  auto history = co_await std::move(asking);
  if (!history) co_return std::unexpected(std::move(history.error()));
  value->set("canGoBack", history->can_go_back);
  value->set("canGoForward", history->can_go_forward);
  co_return value;
}

}  // namespace

// An unknown method asks for a lease that is not exclusive; it is refused only after the lease is
// granted.
bool browser_call_requires_exclusive_automation(std::string_view method) {
  const auto* row = find_method(method);
  return row && row->exclusive;
}

bool is_element_action(std::string_view method) {
  const auto* row = find_method(method);
  return row && !row->requirement.empty();
}

// Answers a view into the arguments, so it is valid only as long as they are. The length is
// counted in bytes, so a character outside ASCII uses up more than one of them.
Outcome<std::string_view> bounded_string(const json::Value& args, std::string_view key,
                                         std::size_t max_bytes) {
  const auto* value = member(args, key);
  if (!value || !value->is_string()) {
    return refuse(fmt::format("browser automation requires string '{}'", key));
  }
  const auto& text = value->as_string();
  if (text.empty() || text.size() > max_bytes) {
    return refuse(fmt::format("browser automation '{}' is empty or too long", key));
  }
  return std::string_view(text);
}

// Unlike bounded_string this accepts an empty string, so a fill or a storageSet may carry an empty
// value.
Outcome<std::string_view> bounded_text(const json::Value& args) {
  const auto* value = member(args, "value");
  if (!value || !value->is_string()) return refuse("browser automation requires string 'value'");
  if (value->as_string().size() > kMaxTextBytes) {
    return refuse("browser automation 'value' is too long");
  }
  return std::string_view(value->as_string());
}

// Answers the summed bytes of the items, which lets check_select_option bound the whole list:
// "ab", "" and "cde" give 5. The list itself may not be empty, but a single item may.
Outcome<std::size_t> bounded_string_array(const json::Value& args, std::string_view key,
                                          std::size_t max_count, std::size_t max_item_bytes) {
  const auto* value = member(args, key);
  if (!value || !value->is_array()) {
    return refuse(fmt::format("browser automation requires string array '{}'", key));
  }
  const auto& items = value->as_array();
  if (items.empty() || items.size() > max_count) {
    return refuse(
        fmt::format("browser automation '{}' must contain 1 to {} values", key, max_count));
  }
  std::size_t total = 0;
  for (const auto& item : items) {
    if (!item.is_string()) {
      return refuse(fmt::format("browser automation '{}' values must be strings", key));
    }
    if (item.as_string().size() > max_item_bytes) {
      return refuse(fmt::format("browser automation '{}' value is too long", key));
    }
    total += item.as_string().size();
  }
  return total;
}

Outcome<std::uint64_t> bounded_timeout_ms(const json::Value& args) {
  const auto* value = member(args, "timeoutMs");
  // Absence means the default wait. An explicit 0 is accepted and leads to a single evaluation.
  if (!value) return kDefaultWaitMs;
  if (!value->is_u64()) return refuse("browser automation 'timeoutMs' must be an integer");
  if (value->as_u64() > kMaxWaitMs) {
    return refuse(fmt::format("browser automation timeout must not exceed {} ms", kMaxWaitMs));
  }
  return value->as_u64();
}

// The match is exact, so "Local" is refused. Only the two fixed words can be answered, never text
// from the caller.
Outcome<std::string_view> storage_expression(std::string_view area) {
  if (area == "local") return std::string_view("localStorage");
  if (area == "session") return std::string_view("sessionStorage");
  return refuse("storage area must be 'local' or 'session'");
}

// Every script from a caller's arguments is built here, and the check comes first so that nothing
// out of bounds reaches the page.
Outcome<std::string> automation_script(std::string_view method, const json::Value& args) {
  if (auto valid = check_arguments(method, args); !valid) {
    return std::unexpected(std::move(valid.error()));
  }
  // Our writer encodes every parsed value, so neither encoding can fail here.
  std::string name;
  json::append_string(name, method);
  // Name and arguments are both written as JSON, so they arrive as literals and cannot break out
  // of the call. A click on selector "a" gives call("click", {"selector":"a"}).
  auto call = fmt::format("globalThis.__VEXO_BROWSER_SURFACE__.call({}, {})", name,
                          json::write_compact(args));
  // The doubled braces are how fmt writes single ones. The wrapper turns a thrown error into an
  // ordinary answer with ok set to false; if the error has no message, or an empty one, the error
  // itself is turned into text.
  return fmt::format(
      "(() => {{ try {{ return {{ ok: true, value: ({}) }}; }} catch (error) {{ return {{ ok: "
      "false, error: String(error?.message || error) }}; }} }})()",
      call);
}

// Judges one answer of the queryState script for one action. Being attached is the least that
// every action needs.
bool action_is_ready(std::string_view method, const json::Value& query_state) {
  if (!boolean_member(query_state, "attached")) return false;
  const auto* element = query_state.find("element");
  bool is_object = element && element->is_object();
  bool visible = is_object && boolean_member(*element, "visible");
  // Enabled is the one property assumed when the element's description is missing; visible and
  // editable are not. An answer holding only "attached" as true is therefore ready for
  // scrollIntoView, but not for click, which still needs visible.
  bool enabled = !is_object || !boolean_member(*element, "disabled");
  bool editable = is_object && boolean_member(*element, "editable");
  if (method == "fill") return visible && enabled && editable;
  if (method == "hover") return visible;
  if (method == "scrollIntoView") return true;
  // The remaining actions share this rule, and so would a new one added to the table without a
  // line of its own above.
  return visible && enabled;
}

bool navigation_changed(const json::Value& page_state, std::optional<double> earlier_time_origin,
                        std::optional<std::string_view> earlier_url) {
  // With no earlier state to compare against, the caller did not ask for a navigation, so the
  // condition holds.
  if (!earlier_time_origin && !earlier_url) return true;
  if (!page_state.is_object()) return false;
  bool time_origin_changed = false;
  if (earlier_time_origin) {
    const auto* origin = page_state.find("timeOrigin");
    // Differences of up to 2 to the power of -52 count as equal. An origin that is missing or not
    // a number is no proof of change.
    time_origin_changed = origin && origin->is_number() &&
                          std::fabs(origin->as_f64() - *earlier_time_origin) > 0x1p-52;
  }
  bool url_changed = false;
  if (earlier_url) {
    const auto* url = page_state.find("url");
    url_changed = url && url->is_string() && url->as_string() != *earlier_url;
  }
  // One difference is enough when both were given. The same address with an origin going from 1000
  // to 2000 counts as a navigation, and so does a new address under the same origin.
  return time_origin_changed || url_changed;
}

// Takes a lease on the session, runs the method in the leased webview and, after a method that can
// change the page, sends its new state to the caller. Failures at any of these steps end the call
// with that step's error.
asio::awaitable<Outcome<json::Value>> run_browser_call(shell::App app, const shell::IpcCall& ipc,
                                                       BrowserCall call, AutomationLimits limits) {
  // This is settled before the lease is requested, because the kind of lease depends on the
  // method.
  bool exclusive = browser_call_requires_exclusive_automation(call.method);
  auto leasing = get_leased_session(app, ipc, call.window_label, call.session_id, exclusive);
  auto leased = co_await std::move(leasing);
  if (!leased) co_return std::unexpected(std::move(leased.error()));
  // Methods without arguments may be called with null. The rules and the script then see an empty
  // object, so required members are reported as missing in the usual way.
  if (call.args.is_null()) call.args = json::Value(json::Object{});
  auto running = run_method(app, call, leased->label, limits);
  auto value = co_await std::move(running);
  // A failed call sends no state event, even if the page was changed before the failure.
  if (!value || !emits_state(call.method)) co_return value;
  auto reading =
      commands::on_main_thread(app, [app, label = leased->label, session = call.session_id] {
        return state_for(app.backend(), label, session, false);
      });
  // The action has already run by now, so an error from this read does not mean the page is
  // unchanged.
  auto state = co_await std::move(reading);
  if (!state) co_return std::unexpected(std::move(state.error()));
  // The event is posted before the answer is returned, and the answer itself stays the method's
  // own value.
  post_event(app, call.target, kStateEvent, json::to_compact(*state));
  co_return value;
}

asio::awaitable<commands::Outcome<json::Value>> call_browser_surface(
    const CallBrowserSurfaceArgs& args, commands::Invocation& invocation) {
  // The window and webview labels come from the invocation, not from the page's arguments; the
  // session, method and method arguments are the page's own.
  BrowserCall call{invocation.window_label(), invocation.call().webview_label, args.session_id,
                   args.method, args.args};
  auto running = run_browser_call(invocation.app(), invocation.call(), std::move(call));
  co_return co_await std::move(running);
}

}  // namespace vexo::desktop::browser_surfaces
