#pragma once

// The shell's plug-ins, which an application registers beside the shell's own modules: "dialog"
// (message dialogs and file and folder choosers for the page, parented to the calling window) and
// "process" (restart: the orderly shutdown, then this executable started again in place with
// the same arguments).

#include <functional>
#include <string>
#include <vector>

#include "shell/shell.hpp"

namespace vexo::shell {

inline constexpr std::size_t kMaxDialogTextBytes = 64 * 1024;
inline constexpr std::size_t kMaxDialogFilters = 64;
inline constexpr std::size_t kMaxFilterExtensions = 64;

ModuleHandler dialog_plugin();

struct RestartSteps {
  // The orderly shutdown (Package Center work, then the sidecars), on the main thread.
  std::function<void(App&)> shut_down;
  // Replaces this process with `program` started with `args` (args[0] included); returns only
  // when that failed, with the reason.
  std::function<std::string(const std::string& program, const std::vector<std::string>& args)>
      replace_process;
};

// execv of `program`; the reason when it failed.
std::string exec_in_place(const std::string& program, const std::vector<std::string>& args);

// The running executable, as the kernel names it.
std::string current_executable();

// `args` is the command line the process was started with, args[0] included.
ModuleHandler process_plugin(std::vector<std::string> args, RestartSteps steps);

}  // namespace vexo::shell
