// Build-time generator of the command form's asset: for every row of the joined command table,
// the skeleton of its arguments and the keys that may be left out, as the argument record of
// its body declares them (commands/argument_skeleton.hpp).
//   vexo_command_arguments <output .json>
//
// It reads only the rows' names and argument shapes, copied out of the table at compile time,
// so it calls no command body and links none of them: the front-end assets that embed its
// output are linked into the desktop, never into this program.

#include <array>
#include <iostream>
#include <string_view>

#include "app/command_families.hpp"
#include "commands/argument_skeleton.hpp"
#include "vexo/foundation/bytes.hpp"
#include "vexo/foundation/files.hpp"
#include "vexo/foundation/json.hpp"

namespace {

using vexo::desktop::commands::ArgumentShape;
using vexo::desktop::commands::kCommandBodies;

struct FormRow {
  std::string_view command;
  const ArgumentShape* arguments = nullptr;
};

constexpr auto kFormRows = [] {
  std::array<FormRow, kCommandBodies.size()> rows{};
  for (std::size_t i = 0; i < rows.size(); ++i) {
    rows[i] = {kCommandBodies[i].name, kCommandBodies[i].arguments};
  }
  return rows;
}();

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: vexo_command_arguments <output .json>\n";
    return 2;
  }
  vexo::json::Object document;
  for (const auto& row : kFormRows) {
    document.emplace_back(std::string(row.command),
                          vexo::desktop::commands::command_form_entry(*row.arguments));
  }
  auto text = vexo::json::write_pretty(vexo::json::Value(std::move(document))) + "\n";
  if (auto written = vexo::files::write_atomic(argv[1], vexo::as_bytes(text), 0644); !written) {
    std::cerr << "vexo_command_arguments: " << argv[1] << ": " << written.error().message << "\n";
    return 1;
  }
  return 0;
}
