#pragma once

// For test programs that start WebKit or the desktop: the program runs with a home of its own, so
// that what they keep there (WebKit's data and cache, GTK's recently used files, the desktop's
// data directory, temporary folders) never lands in the home or the temporary folder of the
// person running the tests.

namespace vexo::test_support {

// The variable that names the private root while a program runs in it.
inline constexpr const char* kPrivateHomeVariable = "VEXO_TEST_PRIVATE_HOME";

// Call first in main, before any thread starts. Makes a private root under the temporary folder
// and points HOME, XDG_DATA_HOME, XDG_CONFIG_HOME, XDG_CACHE_HOME, XDG_STATE_HOME and TMPDIR at
// folders in it; returns in a child process that runs the rest of the program, while this
// process waits for that child and for every process it started (it is their subreaper), then
// removes the root and ends as the child ended. Descendants still running 10 s after the child
// ended are killed, and so are the orphans that their end hands to this process, until none is
// left. SIGTERM, SIGINT or SIGHUP to the waiting process is passed on to the child and to what
// it left, which have 3 s to end before they are killed (a second signal kills at once); the
// root is removed and the process ends by that signal. When the root cannot be made, the program
// ends with the reason on standard error and exit status 1 rather than run in the real home.
// Returns at once, changing nothing, when the program already runs in a private root (a program
// that runs itself again under xvfb-run).
void run_in_private_home();

}  // namespace vexo::test_support
