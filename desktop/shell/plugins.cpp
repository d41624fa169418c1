/*
 * Shows native message and file dialogs on behalf of a page, and restarts the application in
 * place. A dialog call passes through three stages: its JSON is read into a plain argument record,
 * the record is checked and turned into the backend's dialog description, and the backend shows
 * it. The command body then returns nullopt, and the backend's callback answers later through the
 * call's responder. Arguments that fail a check are answered at once with an error text, and no
 * dialog appears. A restart is posted to the main thread, where the shutdown step runs before the
 * process is replaced.
 */
#include "shell/plugins.hpp"

#include <fmt/format.h>
#include <linux/close_range.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "shell/modules.hpp"
#include "vexo/foundation/json.hpp"
#include "vexo/foundation/system_error.hpp"

namespace vexo::plugin_args {

// `kind` and `buttons` stay plain text here; message_dialog looks them up in its tables, so an
// unknown word gets an error that names it.
struct Message {
  std::string message;
  std::optional<std::string> title;
  std::optional<std::string> kind;
  std::optional<std::string> buttons;
};
struct Filter {
  std::string name;
  std::vector<std::string> extensions;
};
struct OpenOptions {
  std::optional<std::string> title;
  std::optional<std::string> default_path;
  bool directory = false;
  bool multiple = false;
  std::vector<Filter> filters;
};
// The options sit one level down, as in {"options": {"directory": true}}, whereas a message call
// has its fields at the top level.
struct Open {
  std::optional<OpenOptions> options;
};

}  // namespace vexo::plugin_args

namespace vexo::json {

template <>
struct Record<plugin_args::Message> {
  using T = plugin_args::Message;
  static constexpr std::string_view expectation = "struct MessageDialogOptions";
  static constexpr bool deny_unknown_fields = false;
  static constexpr auto fields =
      json::fields(required("message", &T::message), optional("title", &T::title),
                   optional("kind", &T::kind), optional("buttons", &T::buttons));
};
template <>
struct Record<plugin_args::Filter> {
  using T = plugin_args::Filter;
  static constexpr std::string_view expectation = "struct DialogFilter";
  static constexpr bool deny_unknown_fields = false;
  static constexpr auto fields =
      json::fields(required("name", &T::name), required("extensions", &T::extensions));
};
template <>
struct Record<plugin_args::OpenOptions> {
  using T = plugin_args::OpenOptions;
  static constexpr std::string_view expectation = "struct OpenDialogOptions";
  static constexpr bool deny_unknown_fields = false;
  // The page writes `defaultPath` for default_path. An absent `defaulted` key leaves the member's
  // initializer in place, so the flags stay false and the filter list empty.
  static constexpr auto fields =
      json::fields(optional("title", &T::title), optional("defaultPath", &T::default_path),
                   defaulted("directory", &T::directory), defaulted("multiple", &T::multiple),
                   defaulted("filters", &T::filters));
};
template <>
struct Record<plugin_args::Open> {
  using T = plugin_args::Open;
  static constexpr std::string_view expectation = "struct OpenDialogArgs";
  static constexpr bool deny_unknown_fields = false;
  static constexpr auto fields = json::fields(optional("options", &T::options));
};

}  // namespace vexo::json

namespace vexo::shell {
namespace {

using namespace plugin_args;

// The limit counts bytes, not characters, and is inclusive: a text of 65536 bytes passes and one
// of 65537 is refused.
std::expected<void, std::string> check_text(std::string_view command, std::string_view text) {
  if (text.size() > kMaxDialogTextBytes) {
    return std::unexpected(invalid_module_args(
        command, fmt::format("a dialog text is at most {} bytes", kMaxDialogTextBytes)));
  }
  return {};
}

constexpr std::array<std::pair<std::string_view, MessageKind>, 3> kKinds{{
    {"info", MessageKind::Info},
    {"warning", MessageKind::Warning},
    {"error", MessageKind::Error},
}};
// These spellings are what the page must send, letter case included: "Ok" matches, "ok" does not.
constexpr std::array<std::pair<std::string_view, MessageButtons>, 3> kButtons{{
    {"Ok", MessageButtons::Ok},
    {"OkCancel", MessageButtons::OkCancel},
    {"YesNo", MessageButtons::YesNo},
}};

// Finds `text` in a small table by exact comparison. `key` only serves the error: kind "question"
// gives "unknown kind `question`" inside the usual invalid-arguments text.
template <class T, std::size_t N>
std::expected<T, std::string> one_of(const ModuleCall& call, std::string_view key,
                                     const std::array<std::pair<std::string_view, T>, N>& table,
                                     std::string_view text) {
  for (auto [name, value] : table) {
    if (name == text) return value;
  }
  return std::unexpected(
      invalid_module_args(call.command, fmt::format("unknown {} `{}`", key, text)));
}

std::expected<MessageDialog, std::string> message_dialog(const ModuleCall& call,
                                                         const Message& args) {
  MessageDialog dialog;
  dialog.message = args.message;
  dialog.title = args.title.value_or("");
  dialog.parent = call.call.window_label;
  for (const auto& text : {dialog.message, dialog.title}) {
    if (auto checked = check_text(call.command, text); !checked) {
      return std::unexpected(checked.error());
    }
  }
  // Without a `kind` the dialog keeps the default that MessageDialog itself sets; the same goes
  // for `buttons` below.
  if (args.kind) {
    auto kind = one_of(call, "kind", kKinds, *args.kind);
    if (!kind) return std::unexpected(kind.error());
    dialog.kind = *kind;
  }
  if (args.buttons) {
    auto buttons = one_of(call, "buttons", kButtons, *args.buttons);
    if (!buttons) return std::unexpected(buttons.error());
    dialog.buttons = *buttons;
  }
  return dialog;
}

// Answers true when the dialog was accepted (OK or Yes), false otherwise.
std::optional<ModuleReply> message(ModuleCall& call) {
  auto args = module_args<Message>(call);
  if (!args) return std::unexpected(args.error());
  auto dialog = message_dialog(call, *args);
  if (!dialog) return std::unexpected(dialog.error());
  // The callback keeps its own copy of the responder, because it may run after this body has
  // returned and must not refer to `call`.
  auto responder = call.call.responder;
  call.app.backend().show_message(std::move(*dialog), [responder](DialogOutcome outcome) {
    // The answer is JSON text. Every outcome other than Ok counts as a refusal and gives false.
    responder->resolve(outcome == DialogOutcome::Ok ? "true" : "false");
  });
  return std::nullopt;
}

std::expected<FileDialog, std::string> file_dialog(const ModuleCall& call,
                                                   const OpenOptions& options) {
  FileDialog dialog;
  // `directory` wins over `multiple`: with both set the mode is OpenFolder, while `multiple` still
  // decides the shape of the answer in `open`.
  dialog.mode = options.directory  ? FileDialog::Mode::OpenFolder
                : options.multiple ? FileDialog::Mode::OpenFiles
                                   : FileDialog::Mode::OpenFile;
  dialog.title = options.title.value_or("");
  dialog.default_path = options.default_path.value_or("");
  dialog.parent_window = call.call.window_label;
  // The count is checked before any filter is converted, so an oversized list is refused without
  // building patterns from it.
  if (options.filters.size() > kMaxDialogFilters) {
    return std::unexpected(
        invalid_module_args(call.command, fmt::format("at most {} filters", kMaxDialogFilters)));
  }
  for (const auto& text : {dialog.title, dialog.default_path}) {
    if (auto checked = check_text(call.command, text); !checked) {
      return std::unexpected(checked.error());
    }
  }
  for (const auto& filter : options.filters) {
    if (filter.extensions.size() > kMaxFilterExtensions) {
      return std::unexpected(invalid_module_args(
          call.command, fmt::format("at most {} extensions per filter", kMaxFilterExtensions)));
    }
    std::vector<std::string> patterns;
    for (const auto& extension : filter.extensions) {
      if (auto checked = check_text(call.command, extension); !checked) {
        return std::unexpected(checked.error());
      }
      // Extensions come without their leading dot: "png" becomes "*.png" and "tar.gz" becomes
      // "*.tar.gz". A lone "*" is kept as it is and so matches names without a dot too.
      patterns.push_back(extension == "*" ? "*" : "*." + extension);
    }
    dialog.filters.emplace_back(filter.name, std::move(patterns));
  }
  return dialog;
}

// Answers null when cancelled, the chosen path, or every chosen path for a multiple choice.
std::optional<ModuleReply> open(ModuleCall& call) {
  auto args = module_args<Open>(call);
  if (!args) return std::unexpected(args.error());
  // A call without options asks for a single file, with no title, starting path or filters.
  auto options = args->options.value_or(OpenOptions{});
  auto dialog = file_dialog(call, options);
  if (!dialog) return std::unexpected(dialog.error());
  dialog->caller = call.call.caller;
  auto responder = call.call.responder;
  bool multiple = options.multiple;
  call.app.backend().show_file_dialog(
      std::move(*dialog), [responder, multiple](std::optional<std::vector<std::string>> chosen) {
        // An empty choice is treated like a cancelled one, which also makes the front() below
        // valid.
        if (!chosen || chosen->empty()) return responder->resolve("null");
        // With `multiple` the page gets an array even for one path, so its code can rely on the
        // shape.
        if (multiple) return responder->resolve(json::to_compact(*chosen));
        responder->resolve(json::write_compact(json::Value(chosen->front())));
      });
  return std::nullopt;
}

// module_handler requires the names in strictly increasing byte order, so a new command goes in at
// its sorted place, not at the end.
constexpr std::array<ModuleCommand, 2> kDialogCommands{{
    {"message", Runs::MainThread, message},
    {.name = "open", .runs = Runs::MainThread, .body = open, .waits_for_person = true},
}};

}  // namespace

ModuleHandler dialog_plugin() {
  return module_handler(kDialogCommands);
}

// The pointers in argv borrow the strings of `args`, which must stay unchanged until execv. The
// const_cast only satisfies execv's signature.
std::string exec_in_place(const std::string& program, const std::vector<std::string>& args) {
  std::vector<char*> argv;
  argv.reserve(args.size() + 1);
  for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  // execv finds the end of the arguments by this null pointer; the extra slot reserved above is
  // for it.
  argv.push_back(nullptr);
  // Nothing of this process but the standard streams passes into the new one, whatever its
  // opener forgot: a leaked lock or listening socket would stand in the new process's way.
  (void)::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
  ::execv(program.c_str(), argv.data());
  // Reached only if execv failed, since success never returns. The descriptors were marked
  // close-on-exec rather than closed, so they are still open here.
  return fmt::format("cannot start `{}` again: {}", program, os_error_text(errno));
}

std::string current_executable() {
  std::error_code error;
  auto path = std::filesystem::read_symlink("/proc/self/exe", error);
  // A link that cannot be read gives an empty string instead of an exception; the restart command
  // tests for that.
  return error ? std::string() : path.string();
}

// `steps.shut_down` may be left empty, but `steps.replace_process` is called without a test and
// must be set.
ModuleHandler process_plugin(std::vector<std::string> args, RestartSteps steps) {
  // Read while the plug-in is built, at start-up: once an update has swapped the installation
  // directory, /proc/self/exe names the previous executable moved aside, whereas this path names
  // the installed one.
  auto program = current_executable();
  // The table's bodies are plain functions; this plug-in's one command carries its inputs.
  return [program = std::move(program), args = std::move(args), steps = std::move(steps)](
             App& app, std::string_view command, IpcCall& call) {
    // False means the command is not this plug-in's; true means the call was taken, even if it
    // ends in a rejection.
    if (command != "restart") return false;
    auto responder = call.responder;
    // Everything is captured by copy, since the task runs apart from this call and the handler
    // keeps its own values for later calls. `mutable` lets the shutdown step take the captured
    // application by non-const reference.
    auto posted = app.run_on_main_thread([app, program, args, steps, responder]() mutable {
      if (steps.shut_down) steps.shut_down(app);
      if (program.empty()) {
        responder->reject_text("cannot restart: the running executable is unknown");
        return;
      }
      // Returns only when the new program could not be started; the old one has stopped its
      // work by now, so it ends as after an exit request.
      auto failure = steps.replace_process(program, args);
      responder->reject_text(failure);
      app.exit(1);
    });
    // If the task could not be posted, nothing inside it will answer, so the page is told here.
    if (!posted) responder->reject_text(posted.error());
    return true;
  };
}

}  // namespace vexo::shell
