#pragma once

// The joined command table: every family's bodies in one table, held by the compiler to
// commands.def, and the dispatcher that runs a call through it. The framework the families
// declare their bodies with lives in commands/dispatch.hpp; only the application sees every
// family, so the table lives here.

#include <span>

#include "commands/dispatch.hpp"
#include "shell/shell.hpp"

namespace vexo::desktop::commands {

// The bodies built so far, joined from the family tables, in byte order of their names.
std::span<const CommandBody> command_bodies();

// Runs one call through `row`: a synchronous body at once (or on the pool), an asynchronous one
// as a task on the runtime. A call whose body may wait for a person is admitted first, on this
// thread, and answered at once when its way in refuses it (shell::admit_wait_for_person).
void invoke(const CommandBody& row, shell::App& app, shell::IpcCall& call);

// The shell's invoke handler: true when the call was answered or its task started, false for
// a name this dispatcher does not run (the call is left unanswered for the shell).
bool dispatch(shell::App& app, shell::IpcCall& call);

}  // namespace vexo::desktop::commands
