#pragma once

// One path as a person writes it on a line at the console: typed at a shell's prompt, pasted,
// or dropped from a file manager onto the terminal (which quotes the path and adds a space).
// The white space around it is dropped; a part in single quotes is taken as it stands, a part in
// double quotes as a shell takes it (a backslash keeps its meaning only before ", \, $ and `), and
// outside quotes a backslash before a character is taken as that character. White space inside
// a path written without quotes is kept, so that "~/my ws" names the folder "my ws"; on a line
// that quotes, white space outside the quotes parts two paths, as in a shell, and a dialog takes
// one. Nothing else of a shell applies: no globbing, no variables, no splitting into several
// paths. What "~" and a relative path mean is for the caller to decide, on the text given back.

#include <expected>
#include <string>
#include <string_view>

namespace vexo::desktop {

// The path `line` writes, without its quotes and backslashes; empty for a line of white space
// only. Why it names no path otherwise: an unclosed quote, a last backslash that escapes
// nothing, quotes around nothing, or two paths on one line.
std::expected<std::string, std::string> written_path(std::string_view line);

}  // namespace vexo::desktop
