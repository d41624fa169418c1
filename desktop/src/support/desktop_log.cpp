/*
 * Sends log records to one process-wide sink, or drops them when none is set. The sink is read
 * without a lock, so it must be installed before other threads log.
 */
#include "support/desktop_log.hpp"

#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace vexo::desktop {
namespace {

std::once_flag installed;
LogSink sink;

std::string_view level_name(LogLevel level) {
  switch (level) {
    case LogLevel::Error:
      return "ERROR";
    case LogLevel::Warning:
      return "WARN";
    case LogLevel::Info:
      return "INFO";
    case LogLevel::Debug:
      return "DEBUG";
  }
  return "";
}

}  // namespace

void install_log_sink(LogSink new_sink) {
  // The first call uses up the flag even when it passes an empty sink.
  std::call_once(installed, [&] { sink = std::move(new_sink); });
}

LogSink log_sink_from_environment() {
  const char* wanted = std::getenv("VEXO_DESKTOP_LOG");
  // The value itself is not looked at, so "0" turns the log on too.
  if (!wanted || !*wanted) return nullptr;
  return [](const LogRecord& record) {
    // One write per record keeps lines of concurrent threads whole.
    auto line = fmt::format("{} {}: {}\n", level_name(record.level), record.target, record.text);
    std::fwrite(line.data(), 1, line.size(), stderr);
  };
}

bool log_enabled() {
  return static_cast<bool>(sink);
}

void emit_log(const LogRecord& record) {
  // Calling an empty std::function would throw.
  if (sink) sink(record);
}

void emit_log(LogLevel level, std::string text) {
  emit_log({level, kLogTarget, std::move(text)});
}

}  // namespace vexo::desktop
