#pragma once

// Install progress records of the package tool: one JSON document per standard error line
// while VEXO_MODEL_INSTALL_PROGRESS is "1". A record moves the job's message and, for a job with
// a setup result, becomes that result's "download" member; downloads gain a measured rate.

#include <cstdint>
#include <optional>

#include "package_center/jobs.hpp"
#include "vexo/foundation/clock.hpp"
#include "vexo/foundation/json.hpp"

namespace vexo::desktop::package_center {

inline constexpr std::string_view kInstallProgressProtocol = "vexo-model-install-progress/1";

// The download-rate measurement of one tool run: empty when the run starts.
struct DownloadRateState {
  std::optional<std::uint64_t> started_ms;
  std::uint64_t started_bytes = 0;
};

// Applies one decoded record; anything but a well-formed record changes nothing. Never fails.
void apply_install_progress(const JobEntry& job, const json::Value& record, DownloadRateState& rate,
                            const Clock& clock);

}  // namespace vexo::desktop::package_center
