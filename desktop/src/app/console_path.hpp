#pragma once

// One path as a person writes it on a line at the console: typed at a shell's prompt, pasted,
// or dropped from a file manager onto the terminal (which quotes the path and adds a space).
// The white space around it is dropped; a part in single quotes is taken as it stands, a part in
// double quotes as a shell takes it (a backslash keeps its meaning only before ", \, $ and `), and
// outside quotes a backslash before a character is taken as that character. White space inside
// a path written without quotes is kept, so that "~/my ws" names the folder "my ws"; on a line
// that quotes, white space outside the quotes parts two paths, as in a shell, and a dialog takes
// one. Nothing else of a shell applies: no globbing, no variables, no splitting into several
// paths. What "~" and a relative path mean is for the caller to decide, on the text given back,
// told whether a "~" that begins it was made plain by a backslash.

#include <expected>
#include <string>
#include <string_view>

namespace vexo::desktop {

// One path as a line writes it.
struct WrittenPath {
  // Without its quotes and backslashes; empty for a line of white space only.
  std::string text;
  // Whether `text` begins with a "~" written after a backslash ("\~", "\~/ws"): a name like any
  // other, where a "~" written bare or in quotes may stand for the home folder. A person writes
  // "\~" to mean the folder named "~", and quotes a path with spaces without meaning anything
  // else by them, so a quoted "~" is not made plain as a shell would make it.
  bool plain_tilde = false;
};

// The path `line` writes. Why it names no path otherwise: an unclosed quote, a last backslash
// that escapes nothing, quotes around nothing, or two paths on one line.
std::expected<WrittenPath, std::string> written_path(std::string_view line);

}  // namespace vexo::desktop
