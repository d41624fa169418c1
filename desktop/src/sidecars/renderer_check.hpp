#pragma once

// The check that lets the node facade typeset with the renderer shipped beside it: the
// packaging record in its "bin" must name the expected renderer build, and the renderer file
// must have the digest the record names. The renderer is only digested here, never run.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace vexo::desktop {

inline constexpr std::size_t kPackagingRecordMaxBytes = 65'536;
inline constexpr std::uint64_t kRendererMaxBytes = 134'217'728;
inline constexpr std::string_view kRendererVersion = "typst 0.15.1 (9dfd3a08)";

// Without an expected input identity nothing is read and there is no renderer; with one, the
// renderer's path once its record and digest match, else one message.
std::expected<std::optional<std::filesystem::path>, std::string> selected_renderer(
    const std::filesystem::path& root, const std::optional<std::string>& expected_input);

}  // namespace vexo::desktop
