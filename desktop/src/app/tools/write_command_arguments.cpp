// Build-time generator of the command form's asset: for every row of the joined command table,
// the skeleton of its arguments and the keys that may be left out, as the argument record of
// its body declares them (commands/argument_skeleton.hpp).
//   vexo_command_arguments <output .json>
//
// It reads only the rows' declarations (names and argument shapes), never the dispatcher's
// table of entry points, so it instantiates no command body and links none of them at any
// optimisation level: the front-end assets that embed its output are linked into the desktop,
// never into this program.

#include <iostream>
#include <string_view>

#include "app/command_families.hpp"
#include "commands/argument_skeleton.hpp"
#include "vexo/foundation/bytes.hpp"
#include "vexo/foundation/files.hpp"
#include "vexo/foundation/json.hpp"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: vexo_command_arguments <output .json>\n";
    return 2;
  }
  vexo::json::Object document;
  for (const auto& row : vexo::desktop::commands::kCommandDeclarations) {
    document.emplace_back(std::string(row.name),
                          vexo::desktop::commands::command_form_entry(*row.arguments));
  }
  auto text = vexo::json::write_pretty(vexo::json::Value(std::move(document))) + "\n";
  if (auto written = vexo::files::write_atomic(argv[1], vexo::as_bytes(text), 0644); !written) {
    std::cerr << "vexo_command_arguments: " << argv[1] << ": " << written.error().message << "\n";
    return 1;
  }
  return 0;
}
