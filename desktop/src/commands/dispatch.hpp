#pragma once

// The IPC dispatcher: the one door from the front end into the process. A call that passed the
// shell's access check is matched by its exact name against the command bodies built so far;
// a synchronous command answers on the delivering thread (or, when its body touches files or
// processes, from the blocking pool), an asynchronous one moves the whole call into a task on
// the runtime. Commands of subsystems not built yet are not in the table, so the shell reports
// them as unknown.
//
// A body is a plain function over what it needs, taken in parameter order:
//
//   Outcome<void> begin_desktop_update(DesktopWindows& state, const NoArguments&, Invocation&);
//   asio::awaitable<Outcome<json::Value>> system_logging_command(const SystemLoggingArgs&,
//                                                                Invocation&);
//
// - a managed value by non-const reference, injected by type; its parameter name (for the
//   unmanaged-state text) is given where the body is declared;
// - its arguments as one record by const reference, declared once with json::Record; each
//   field is read under its camelCase key, in declared order, with the dispatcher's texts;
// - the invocation, for the calling window, the application and the call itself;
// - the caller, for a body that opens a file dialog for its call (DialogCaller): taking it is
//   what declares that the command may wait for a person.
// A body returns Outcome<R> (synchronous) or asio::awaitable<Outcome<R>> (asynchronous); the
// answer is the compact JSON of R (null for void) or the failure's text. Every input is read
// before the body runs; the first one that fails is the answer and the body never runs.
//
// In a coroutine body, build an awaitable into a local before awaiting it whenever its
// expression holds a temporary that owns something (a lambda with captures, a copied handle):
// g++ 12 destroys such temporaries of a co_await expression twice.
//
// Each family of commands.def declares its bodies in a table of its own (family_table); the
// application joins the tables (app/command_table.hpp) and the compiler holds the joined table to
// commands.def.

#include <algorithm>
#include <array>
#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>

#include "commands/argument_skeleton.hpp"
#include "context/commands.hpp"
#include "shell/runtime.hpp"
#include "shell/shell.hpp"
#include "vexo/foundation/json.hpp"

namespace vexo::desktop::commands {

// "invalid args `{key}` for command `{command}`: {reason}"
std::string invalid_args_text(std::string_view key, std::string_view command,
                              std::string_view reason);
// "command {command} missing required key {key}"
std::string missing_key_text(std::string_view command, std::string_view key);
// "state not managed for field `{param}` on command `{command}`"
std::string unmanaged_state_text(std::string_view param, std::string_view command);
// The reason given when the arguments of a call are not one JSON object.
inline constexpr std::string_view kArgumentsNotObjectText =
    "the arguments of a command must be a JSON object";
// The answer of a call whose main-thread work was dropped unrun by the ending event loop.
inline constexpr std::string_view kChannelClosedText = "channel closed";

template <class T>
using Outcome = std::expected<T, std::string>;

// The argument record of a command that takes no arguments.
struct NoArguments {};

// One call on its way through a command body.
class Invocation {
 public:
  Invocation(shell::App app, shell::IpcCall call);

  shell::App& app() { return app_; }
  const shell::App& app() const { return app_; }
  const shell::IpcCall& call() const { return call_; }
  std::string_view command() const { return call_.command; }
  // The calling window: the window that hosts the calling webview.
  const std::string& window_label() const { return call_.window_label; }
  const std::shared_ptr<shell::Responder>& responder() const { return call_.responder; }
  // One managed value; `param` names it in the error.
  template <class T>
  Outcome<std::shared_ptr<T>> state(std::string_view param) const {
    if (auto value = app_.state<T>()) return value;
    return std::unexpected(unmanaged_state_text(param, command()));
  }

  // Answers the call: a value resolves with its compact JSON (null for none), a failure
  // rejects with its text.
  template <class R>
  void answer(const Outcome<R>& outcome) const {
    if (!outcome) return call_.responder->reject_text(outcome.error());
    if constexpr (std::is_void_v<R>) {
      call_.responder->resolve("null");
    } else if constexpr (std::is_same_v<R, json::Value>) {
      call_.responder->resolve(json::write_compact(*outcome));
    } else {
      call_.responder->resolve(json::to_compact(*outcome));
    }
  }

  // The value under `key` when the arguments are an object: nullptr when the key is absent.
  Outcome<const json::Value*> argument(std::string_view key) const;

 private:
  shell::App app_;
  shell::IpcCall call_;
};

// The caller of a call whose body may open a file dialog for it, which carries the caller's
// presence (shell::FileDialog::caller) so that the dialog is withdrawn once the caller has gone.
// A body that takes one is a command that may wait for a person: where the call's way in bounds
// such waits, the call is admitted before anything of the body runs, or refused unrun
// (shell::admit_wait_for_person). Only a body that takes it can put a caller into a dialog.
class DialogCaller {
 public:
  DialogCaller() = default;
  explicit DialogCaller(std::shared_ptr<const shell::CallerPresence> presence)
      : presence_(std::move(presence)) {}
  // Null for a window's own call.
  const std::shared_ptr<const shell::CallerPresence>& presence() const { return presence_; }

 private:
  std::shared_ptr<const shell::CallerPresence> presence_;
};

// Runs `work` (returning an expected with text errors) on the blocking pool from an asynchronous
// body; a task that ends abnormally answers `ended` instead. `work` moves into the pool's task.
template <class F>
asio::awaitable<std::invoke_result_t<F&>> on_pool(Invocation& invocation, std::string_view ended,
                                                  F work) {
  using Result = std::invoke_result_t<F&>;
  auto running = shell::run_blocking(
      invocation.app().blocking(),
      [work = std::move(work)]() mutable -> std::expected<Result, std::string> { return work(); });
  auto outcome = co_await std::move(running);
  if (!outcome) co_return std::unexpected(std::string(ended));
  co_return std::move(*outcome);
}

// --- Arguments --------------------------------------------------------------------------------

namespace detail {

template <class M>
Outcome<M> convert(const Invocation& invocation, std::string_view key, const json::Value& value) {
  auto converted = json::from_value<M>(value);
  if (!converted) {
    return std::unexpected(invalid_args_text(key, invocation.command(), converted.error().text()));
  }
  return std::move(*converted);
}

// One field of an argument record. A required key must be present (null is given to the
// member's reader, which refuses it unless the member takes null); for optional and defaulted
// keys a missing key and null are both absent, except where the record refuses null.
template <class Args, class Field>
std::optional<std::string> read_field(const Invocation& invocation, const Field& field, Args& out) {
  using M = typename Field::Member;
  auto found = invocation.argument(field.name);
  if (!found) return found.error();
  const json::Value* value = *found;
  if (field.presence == json::Presence::Required) {
    if (!value) {
      return invalid_args_text(field.name, invocation.command(),
                               missing_key_text(invocation.command(), field.name));
    }
  } else if (!value || (value->is_null() && !field.refuse_null)) {
    return std::nullopt;
  }
  if constexpr (json::detail::IsOptional<M>::value) {
    if (field.refuse_null) {
      auto converted = convert<typename M::value_type>(invocation, field.name, *value);
      if (!converted) return converted.error();
      out.*field.member = std::move(*converted);
      return std::nullopt;
    }
  }
  auto converted = convert<M>(invocation, field.name, *value);
  if (!converted) return converted.error();
  out.*field.member = std::move(*converted);
  return std::nullopt;
}

}  // namespace detail

// The arguments of the call as `Args`, field by field in declared order; keys the record does
// not declare are ignored. Arguments that are not an object fail on the first declared key.
template <class Args>
requires json::HasRecord<Args> Outcome<Args> read_arguments(const Invocation& invocation) {
  Args out{};
  std::optional<std::string> failure;
  std::apply(
      [&](const auto&... field) {
        (void)((failure = detail::read_field(invocation, field, out), !failure) && ...);
      },
      json::Record<Args>::fields);
  if (failure) return std::unexpected(std::move(*failure));
  return out;
}

// --- Bodies -----------------------------------------------------------------------------------

enum class Placement : std::uint8_t {
  DeliveringThread,  // memory-only work: answers before the dispatcher returns
  BlockingPool,      // touches files or processes: runs on the pool and answers from there
};

inline constexpr std::size_t kMaxInjectedStates = 4;

// What a row of a command table says of its command, all of it read from the body's type: its
// name, its kind, where it runs, the parameter names of its managed values and the shape of its
// argument record. A program that reads only these (the command form's writer) instantiates no
// body's entry point, so it links none of the bodies, at any optimisation level.
struct CommandDeclaration {
  std::string_view name;
  context::Dispatch dispatch = context::Dispatch::Sync;
  Placement placement = Placement::DeliveringThread;
  // The parameter names of the managed values, in parameter order.
  std::array<std::string_view, kMaxInjectedStates> states{};
  // The shape of the body's argument record (that of NoArguments when it takes none), from
  // which the page's command form shows what the command takes.
  const ArgumentShape* arguments = nullptr;
  // Whether the body takes the DialogCaller: the command may wait for a person.
  bool waits_for_person = false;
};

// A row of the dispatcher's table: the declaration and the body's entry point, which reads the
// inputs and runs the body where its kind and placement say, answering once.
struct CommandBody : CommandDeclaration {
  void (*start)(const CommandBody& self, Invocation&& invocation) = nullptr;
};

// A family table's row as `body<...>` below declares it: the declaration, with the body itself
// kept in the row's type until the dispatcher's table makes its entry point (dispatch_row).
template <auto Body>
struct BodyRow {
  CommandDeclaration declaration;

  // Marks a synchronous body that touches files or processes.
  consteval BodyRow on_blocking_pool() const {
    if (declaration.dispatch != context::Dispatch::Sync) {
      throw "only a synchronous body moves to the blocking pool; an asynchronous one hands its "
            "blocking work over with shell::run_blocking";
    }
    BodyRow out = *this;
    out.declaration.placement = Placement::BlockingPool;
    return out;
  }
};

namespace detail {

template <class T>
struct AwaitableValue {
  static constexpr bool is_awaitable = false;
  using type = T;
};
template <class T, class E>
struct AwaitableValue<asio::awaitable<T, E>> {
  static constexpr bool is_awaitable = true;
  using type = T;
};

template <class T>
struct OutcomeValue;
template <class R>
struct OutcomeValue<Outcome<R>> {
  using type = R;
};

enum class Input { Arguments, State, Call, Caller };

// What a body parameter receives, and what the dispatcher holds for it until the body runs.
template <class P>
struct Parameter {
  static_assert(sizeof(P) == 0,
                "a body takes managed values by non-const reference, its arguments as one "
                "json::Record by const reference, the Invocation by reference and its "
                "DialogCaller by const reference");
};
template <>
struct Parameter<Invocation&> {
  static constexpr Input input = Input::Call;
  using Held = std::monostate;
};
template <>
struct Parameter<const DialogCaller&> {
  static constexpr Input input = Input::Caller;
  using Held = DialogCaller;
};
template <class A>
requires json::HasRecord<A>
struct Parameter<const A&> {
  static constexpr Input input = Input::Arguments;
  using Held = A;
};
template <class S>
requires(!std::is_const_v<S> && !std::is_same_v<S, Invocation>) struct Parameter<S&> {
  static constexpr Input input = Input::State;
  using Held = std::shared_ptr<S>;
};

// The argument record among the parameters, NoArguments when none is one.
template <class... P>
struct ArgumentRecord {
  using type = NoArguments;
};
template <class P, class... Rest>
struct ArgumentRecord<P, Rest...> {
  using type =
      std::conditional_t<Parameter<P>::input == Input::Arguments, typename Parameter<P>::Held,
                         typename ArgumentRecord<Rest...>::type>;
};

template <class F>
struct Signature;
template <class R, class... P>
struct Signature<R (*)(P...)> {
  using Result = R;
  using Params = std::tuple<P...>;
  using Held = std::tuple<typename Parameter<P>::Held...>;
  using Arguments = typename ArgumentRecord<P...>::type;
  static constexpr std::size_t states = ((Parameter<P>::input == Input::State ? 1 : 0) + ... + 0);
  static constexpr std::size_t argument_records =
      ((Parameter<P>::input == Input::Arguments ? 1 : 0) + ... + 0);
  static constexpr std::size_t callers = ((Parameter<P>::input == Input::Caller ? 1 : 0) + ... + 0);
};

template <auto Body>
struct BodyTraits {
  using Sig = Signature<decltype(Body)>;
  using Params = typename Sig::Params;
  using Held = typename Sig::Held;
  static constexpr bool is_async = AwaitableValue<typename Sig::Result>::is_awaitable;
  // Also the check that the body returns Outcome<R>, or an awaitable of one.
  using Result = typename OutcomeValue<typename AwaitableValue<typename Sig::Result>::type>::type;
  static constexpr std::size_t count = std::tuple_size_v<Params>;
  static_assert(Sig::argument_records <= 1, "a body takes its arguments as one record");
  static_assert(Sig::callers <= 1, "a body takes its caller once");
};

// The body's inputs in parameter order; the first that cannot be had is the failure.
template <auto Body>
Outcome<typename BodyTraits<Body>::Held> read_inputs(const CommandBody& self,
                                                     const Invocation& invocation) {
  using Traits = BodyTraits<Body>;
  typename Traits::Held held;
  std::optional<std::string> failure;
  std::size_t state = 0;
  auto read = [&]<std::size_t I>(std::integral_constant<std::size_t, I>) {
    using P = Parameter<std::tuple_element_t<I, typename Traits::Params>>;
    if constexpr (P::input == Input::Arguments) {
      auto arguments = read_arguments<typename P::Held>(invocation);
      if (!arguments) {
        failure = std::move(arguments.error());
        return false;
      }
      std::get<I>(held) = std::move(*arguments);
    } else if constexpr (P::input == Input::State) {
      auto value = invocation.state<typename P::Held::element_type>(self.states[state++]);
      if (!value) {
        failure = std::move(value.error());
        return false;
      }
      std::get<I>(held) = std::move(*value);
    } else if constexpr (P::input == Input::Caller) {
      std::get<I>(held) = DialogCaller(invocation.call().caller);
    }
    return true;
  };
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    (void)(read(std::integral_constant<std::size_t, I>{}) && ...);
  }
  (std::make_index_sequence<Traits::count>{});
  if (failure) return std::unexpected(std::move(*failure));
  return held;
}

template <auto Body>
decltype(auto) call_body(typename BodyTraits<Body>::Held& held, Invocation& invocation) {
  using Traits = BodyTraits<Body>;
  auto pass = [&]<std::size_t I>(std::integral_constant<std::size_t, I>) -> decltype(auto) {
    using P = Parameter<std::tuple_element_t<I, typename Traits::Params>>;
    if constexpr (P::input == Input::Arguments) {
      return static_cast<const typename P::Held&>(std::get<I>(held));
    } else if constexpr (P::input == Input::State) {
      return *std::get<I>(held);
    } else if constexpr (P::input == Input::Caller) {
      return static_cast<const DialogCaller&>(std::get<I>(held));
    } else {
      return static_cast<Invocation&>(invocation);
    }
  };
  return [&]<std::size_t... I>(std::index_sequence<I...>) {
    return Body(pass(std::integral_constant<std::size_t, I>{})...);
  }
  (std::make_index_sequence<Traits::count>{});
}

// Starts the task of an asynchronous call on `executor`; a failure escaping it rejects the call.
// One function for every body, so that co_spawn's machinery is instantiated once.
void spawn_task(const asio::any_io_executor& executor, asio::awaitable<void> task,
                std::shared_ptr<shell::Responder> responder);

template <auto Body>
asio::awaitable<void> run_task(typename BodyTraits<Body>::Held held, Invocation invocation) {
  auto body = call_body<Body>(held, invocation);
  auto outcome = co_await std::move(body);
  invocation.answer(outcome);
}

// Runs in the task of an asynchronous call or on the thread that delivered a synchronous one.
template <auto Body>
void start(const CommandBody& self, Invocation&& invocation) {
  using Traits = BodyTraits<Body>;
  auto held = read_inputs<Body>(self, invocation);
  if (!held) return invocation.answer(Outcome<void>(std::unexpected(std::move(held.error()))));
  if constexpr (Traits::is_async) {
    auto executor = invocation.app().runtime();
    auto responder = invocation.responder();
    // Already on the runtime: the body starts inline. A failure escaping it still answers.
    spawn_task(executor, run_task<Body>(std::move(*held), std::move(invocation)),
               std::move(responder));
  } else if (self.placement == Placement::BlockingPool) {
    auto pool = invocation.app().blocking();
    asio::post(pool, [held = std::move(*held), invocation = std::move(invocation)]() mutable {
      try {
        invocation.answer(call_body<Body>(held, invocation));
      } catch (...) {
        invocation.responder()->reject_text(shell::exception_text(std::current_exception()));
      }
    });
  } else {
    invocation.answer(call_body<Body>(*held, invocation));
  }
}

template <class... Names>
consteval std::array<std::string_view, kMaxInjectedStates> state_names(Names... names) {
  static_assert(sizeof...(Names) <= kMaxInjectedStates);
  return {std::string_view(names)...};
}

}  // namespace detail

// The table row of `Body` under `name`; `states` name its managed-value parameters in order,
// one each. Its kind (Sync or Async) follows from the body's return type.
template <auto Body, class... Names>
consteval BodyRow<Body> body(std::string_view name, Names... states) {
  using Traits = detail::BodyTraits<Body>;
  static_assert(sizeof...(Names) == Traits::Sig::states,
                "name each managed-value parameter of the body, in order");
  return {CommandDeclaration{
      name, Traits::is_async ? context::Dispatch::Async : context::Dispatch::Sync,
      Placement::DeliveringThread, detail::state_names(states...),
      &argument_shape<typename Traits::Sig::Arguments>, Traits::Sig::callers > 0}};
}

// The row of the dispatcher's table for one declared row: here, and only where it is called,
// the body's entry point is instantiated.
template <auto Body>
constexpr CommandBody dispatch_row(const BodyRow<Body>& row) {
  return CommandBody{row.declaration, &detail::start<Body>};
}

// The rows that one family of commands.def has built.
template <class... Rows>
struct FamilyTable {
  static constexpr std::size_t size = sizeof...(Rows);
  context::CommandFamily family;
  std::tuple<Rows...> rows;

  constexpr std::array<CommandDeclaration, size> declarations() const {
    return std::apply(
        [](const Rows&... row) { return std::array<CommandDeclaration, size>{row.declaration...}; },
        rows);
  }
  // The rows of the dispatcher's table: only the dispatcher calls this.
  constexpr std::array<CommandBody, size> dispatch_rows() const {
    return std::apply(
        [](const Rows&... row) { return std::array<CommandBody, size>{dispatch_row(row)...}; },
        rows);
  }
};

template <context::CommandFamily Family, auto... Bodies>
consteval FamilyTable<BodyRow<Bodies>...> family_table(BodyRow<Bodies>... rows) {
  return {Family, {rows...}};
}

// Every row of the table names a command of commands.def in the table's family.
template <class... Rows>
consteval bool rows_belong_to_family(const FamilyTable<Rows...>& table) {
  return std::ranges::all_of(table.declarations(), [&](const CommandDeclaration& row) {
    auto listed = context::find_app_command(row.name);
    return listed && listed->family == table.family;
  });
}

// --- Awaiting the main thread -------------------------------------------------------------------

// Runs `work` on the main thread and resumes the awaiting task with its outcome. Work that
// cannot be posted fails with the shell's text; work that the ending loop drops unrun fails
// with kChannelClosedText.
template <class F>
requires shell::detail::IsTextExpected<std::invoke_result_t<F&>>::value auto on_main_thread(
    shell::App app, F work) {
  using Result = std::invoke_result_t<F&>;
  return asio::async_initiate<const asio::use_awaitable_t<>&, void(Result)>(
      [app](auto handler, F work) {
        using Handler = decltype(handler);
        struct Reply {
          std::optional<Handler> handler;
          void complete(Result result) {
            if (auto pending = std::exchange(handler, std::nullopt)) {
              shell::detail::resume(std::move(*pending), std::move(result));
            }
          }
          ~Reply() { complete(std::unexpected(std::string(kChannelClosedText))); }
        };
        auto reply = std::make_shared<Reply>();
        reply->handler.emplace(std::move(handler));
        auto posted = app.run_on_main_thread(
            [reply, work = std::move(work)]() mutable { reply->complete(work()); });
        if (!posted) reply->complete(std::unexpected(std::move(posted.error())));
      },
      asio::use_awaitable, std::move(work));
}

}  // namespace vexo::desktop::commands

namespace vexo::json {

template <>
struct Record<desktop::commands::NoArguments> {
  static constexpr std::string_view expectation = "struct NoArguments";
  static constexpr bool deny_unknown_fields = false;
  static constexpr auto fields = json::fields();
};

}  // namespace vexo::json
