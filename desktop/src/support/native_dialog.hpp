#pragma once

// The native file dialog as an asynchronous body awaits it.

#include <asio/awaitable.hpp>
#include <optional>
#include <string>
#include <vector>

#include "shell/shell.hpp"

namespace vexo::desktop {

// One native file dialog, opened on the main thread: the chosen paths, nullopt when cancelled
// (or when the dialog could not be shown).
asio::awaitable<std::optional<std::vector<std::string>>> show_native_file_dialog(
    shell::App app, shell::FileDialog dialog);

}  // namespace vexo::desktop
