#pragma once

// This computer's AI capabilities, as the optional local AI core `vexo-ai-core` reports them:
// located afresh on every call, run once with "--model-capabilities" under a time limit, and
// its one capability record decoded and validated. Nothing is cached.

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <chrono>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "package_center/runner.hpp"
#include "vexo/model_core/capabilities.hpp"
#include "vexo/model_core/json.hpp"

namespace vexo::desktop::package_center {
class PackageCenterState;
}

namespace vexo::desktop::package_center::setup {

inline constexpr std::string_view kAiCoreVariable = "VEXO_ZEPH_AI_CORE_COMMAND";
inline constexpr std::string_view kAiCoreName = "vexo-ai-core";
inline constexpr std::string_view kCapabilitiesArgument = "--model-capabilities";
inline constexpr std::string_view kCapabilitiesPhrase = "check this computer's AI capabilities";
inline constexpr std::string_view kMissingAiRuntimeText =
    "Local model installation needs the Vexo Brax AI runtime on this computer.";
inline constexpr std::chrono::seconds kCapabilitiesLimit{75};

// VEXO_ZEPH_AI_CORE_COMMAND when set (even empty), else "vexo-ai-core" beside the runtime host
// (in the resource directory when the host's path has no parent), once it is a regular file
// after links are followed; else the missing-runtime text.
std::expected<std::filesystem::path, std::string> locate_ai_core(
    const std::filesystem::path& runtime_host, const std::filesystem::path& resource_dir);

// The probe. A core still running at the limit has its process group stopped.
asio::awaitable<std::expected<model::NodeModelCapabilities, std::string>> capabilities(
    asio::any_io_executor pool, const PackageCenterState& state,
    std::chrono::milliseconds limit = kCapabilitiesLimit);

}  // namespace vexo::desktop::package_center::setup
