/*
 * Turns the tool's standard error into job updates while it runs and into one error text when it
 * fails. drain_install_progress gathers chunks into lines, and apply_install_progress checks each
 * decoded line, adds a rate to downloads and writes to the job snapshot. The caller keeps one
 * InstallProgressStream per run and feeds chunks in order, since both the partial line and the
 * rate baseline live in it. install_failure_text works separately on the collected text.
 */
#include "package_center/install_progress.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>

#include "vexo/foundation/text.hpp"

namespace vexo::desktop::package_center {
namespace {

constexpr double kRateWindowSeconds = 1.0;

std::optional<std::string_view> message_for(std::string_view phase) {
  if (phase == "verifying") return "Verifying signed model\u2026";
  if (phase == "installing") return "Installing model\u2026";
  if (phase == "downloading") return "Downloading model\u2026";
  return std::nullopt;
}

// JSON has no infinity or NaN, so such a result becomes null.
json::Value finite_or_null(double value) {
  return std::isfinite(value) ? json::Value(value) : json::Value();
}

// Adds "bytesPerSecond" and "remainingSeconds", the average since the baseline, once a second has
// passed and bytes have come.
void measure_rate(json::Value& record, std::uint64_t completed, std::uint64_t total,
                  DownloadRateState& rate, SteadyClock::time_point now) {
  // A count below the baseline starts a new measurement; without this the unsigned subtraction
  // below would wrap.
  if (!rate.started || completed < rate.started_bytes) {
    rate.started = now;
    rate.started_bytes = completed;
  }
  const double elapsed = std::chrono::duration<double>(now - *rate.started).count();
  if (elapsed < kRateWindowSeconds || completed <= rate.started_bytes) return;
  // With a baseline of 1000 bytes, 5000 bytes after 2 s give 2000 per second; for a total of 12000
  // the remaining 7000 take 3.5 s, rounded up to 4.
  const double per_second = static_cast<double>(completed - rate.started_bytes) / elapsed;
  record.set("bytesPerSecond", finite_or_null(per_second));
  record.set("remainingSeconds",
             finite_or_null(std::ceil(static_cast<double>(total - completed) / per_second)));
}

}  // namespace

void apply_install_progress(const JobEntry& job, const json::Value& record, DownloadRateState& rate,
                            SteadyClock::time_point now) {
  if (!record.is_object()) return;
  const json::Value* protocol = record.find("protocol");
  const json::Value* phase = record.find("phase");
  const json::Value* completed = record.find("completedBytes");
  const json::Value* total = record.find("totalBytes");
  if (!protocol || !protocol->is_string() || protocol->as_string() != kInstallProgressProtocol) {
    return;
  }
  // Refusing a total below the completed count keeps total - completed in measure_rate from
  // wrapping.
  if (!phase || !phase->is_string() || !completed || !completed->is_u64() || !total ||
      !total->is_u64() || total->as_u64() < completed->as_u64()) {
    return;
  }
  auto message = message_for(phase->as_string());
  if (!message) return;
  // The record is const, so the rate goes into a copy, which also carries along members this code
  // does not know.
  json::Value applied = record;
  if (phase->as_string() == "downloading") {
    measure_rate(applied, completed->as_u64(), total->as_u64(), rate, now);
  }
  job.with_snapshot([&](PackageCenterJobSnapshot& snapshot) {
    snapshot.message = std::string(*message);
    if (snapshot.setup_result && snapshot.setup_result->is_object()) {
      snapshot.setup_result->set("download", std::move(applied));
    }
  });
}

namespace {

bool is_progress_record(std::string_view line) {
  auto value = json::parse(line);
  if (!value || !value->is_object()) return false;
  const json::Value* protocol = value->find("protocol");
  return protocol && protocol->is_string() && protocol->as_string() == kInstallProgressProtocol;
}

}  // namespace

void drain_install_progress(const JobEntry& job, std::string_view chunk,
                            InstallProgressStream& stream, const RateClock& clock) {
  while (!chunk.empty()) {
    const auto* feed = static_cast<const char*>(std::memchr(chunk.data(), '\n', chunk.size()));
    const std::size_t length = feed ? static_cast<std::size_t>(feed - chunk.data()) : chunk.size();
    // The inner min keeps the subtraction from going below zero. With 8190 bytes held, a further
    // "abcd" has room for 2 and adds "ab".
    const std::size_t room =
        kProgressLineMaxBytes - std::min(stream.line.size(), kProgressLineMaxBytes);
    stream.line.append(chunk.data(), std::min(length, room));
    // Without a feed the line stays in the stream, and the next chunk continues it.
    if (!feed) return;
    if (auto record = json::parse(stream.line)) {
      apply_install_progress(job, *record, stream.rate, clock());
    }
    stream.line.clear();
    chunk.remove_prefix(length + 1);
  }
}

std::optional<std::string> last_stderr_line(std::string_view stderr_text,
                                            const StderrLinePick& pick) {
  std::string_view rest = stderr_text;
  while (!rest.empty()) {
    // The last line starts past the "\n" that comes before its own.
    const auto newline =
        rest.size() == 1 ? std::string_view::npos : rest.rfind('\n', rest.size() - 2);
    const std::size_t start = newline == std::string_view::npos ? 0 : newline + 1;
    if (auto picked = pick(rest.substr(start))) return std::string(*picked);
    rest = rest.substr(0, start);
  }
  return std::nullopt;
}

std::string install_failure_text(std::string_view stderr_text, std::string_view runner_text) {
  auto line =
      last_stderr_line(stderr_text, [](std::string_view line) -> std::optional<std::string_view> {
        // The feed goes first because a carriage return can be at the end only once it is gone.
        if (line.ends_with('\n')) line.remove_suffix(1);
        if (line.ends_with('\r')) line.remove_suffix(1);
        if (is_blank(line) || is_progress_record(line)) return std::nullopt;
        return line;
      });
  return line ? std::move(*line) : std::string(runner_text);
}

}  // namespace vexo::desktop::package_center
