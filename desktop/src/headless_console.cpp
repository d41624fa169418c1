#include "headless_console.hpp"

#include <fmt/format.h>

#include <cstdio>

#include "vexo/foundation/json.hpp"

namespace vexo::desktop {
namespace {

void report(std::string_view line) {
  auto text = fmt::format("[headless] {}\n", line);
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

std::string_view kind_name(shell::MessageKind kind) {
  switch (kind) {
    case shell::MessageKind::Info:
      return "info";
    case shell::MessageKind::Warning:
      return "warning";
    case shell::MessageKind::Error:
      return "error";
  }
  return "info";
}

std::string quoted(std::string_view text) {
  return json::write_compact(json::Value(text));
}

}  // namespace

void HeadlessConsoleBackend::show_message(shell::MessageDialog dialog,
                                          std::function<void(shell::DialogOutcome)> done) {
  report(fmt::format("dialog: {} {} {}", kind_name(dialog.kind), quoted(dialog.title),
                     quoted(dialog.message)));
  inner_.show_message(std::move(dialog), std::move(done));
  (void)inner_.close_dialog(inner_.dialogs().size() - 1, shell::DialogOutcome::Dismissed);
}

shell::Status HeadlessConsoleBackend::create_window(const shell::WindowOptions& options) {
  auto created = inner_.create_window(options);
  if (created) report(fmt::format("window opened: {} {}", options.label, options.url));
  return created;
}

shell::Status HeadlessConsoleBackend::close(std::string_view label) {
  auto closed = inner_.close(label);
  if (closed) report(fmt::format("window closed: {}", label));
  return closed;
}

shell::Status HeadlessConsoleBackend::destroy(std::string_view label) {
  auto destroyed = inner_.destroy(label);
  if (destroyed) report(fmt::format("window closed: {}", label));
  return destroyed;
}

shell::Status HeadlessConsoleBackend::emit_to(std::string_view label, std::string_view event,
                                              std::string payload_json) {
  report(fmt::format("event: {} {} {}", label, event, payload_json));
  return inner_.emit_to(label, event, std::move(payload_json));
}

}  // namespace vexo::desktop
