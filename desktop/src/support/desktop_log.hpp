#pragma once

// The desktop's own log records. No sink is installed by default, so records are discarded;
// `VEXO_DESKTOP_LOG` set to a non-empty value sends them to standard error, one a line.

#include <functional>
#include <string>
#include <string_view>

namespace vexo::desktop {

// The target of the desktop's own records.
inline constexpr std::string_view kLogTarget = "vexo_desktop_lib";

enum class LogLevel { Error, Warning, Info, Debug };

struct LogRecord {
  LogLevel level;
  std::string_view target;
  std::string text;
};

// The target of the sidecar supervisor's records: the children's output lines and the warnings
// of their stop.
inline constexpr std::string_view kSidecarLogTarget = "vexo::sidecar";

using LogSink = std::function<void(const LogRecord&)>;

// Installs the sink once, before other threads start; later calls replace nothing.
void install_log_sink(LogSink sink);
// The sink that `VEXO_DESKTOP_LOG` asks for, or none.
LogSink log_sink_from_environment();
// Whether a record would go anywhere; lets a caller skip building its text.
bool log_enabled();
void emit_log(const LogRecord& record);
void emit_log(LogLevel level, std::string text);

}  // namespace vexo::desktop
