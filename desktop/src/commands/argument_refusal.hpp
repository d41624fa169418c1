#pragma once

// The reason the dispatcher gives for an argument that its member's reader refused. The JSON
// layer words a value of the wrong type with the name of the record it expected ("expected
// struct PackageCenterProjectionRequest"), as the ecosystem's documents need it to; a command's
// caller knows keys, not records. So a wrong type (and a list too short for a fixed-length list
// or a record's positional form) is said with the key's path and what that key takes, in the
// command form's words:
//
//   `request.exports[0]` takes a record with `upstreamExport` (text) and `resultType` (text),
//   not string "naturalsize"
//
// The path is found from the position of the reader's failure in the value's compact form,
// which is what the reader read, so it is the value the reader refused. Every other failure
// (a missing, unknown or repeated key, a number out of range, an unknown name) keeps the
// reader's message, which names its key already.

#include <string>
#include <string_view>

#include "commands/argument_skeleton.hpp"
#include "vexo/foundation/json.hpp"

namespace vexo::desktop::commands {

// The reason for refusing `value`, the argument under `key` whose shape is `shape`, that the
// reader failed with `error` when reading json::write_compact(value).
std::string argument_refusal(std::string_view key, const ArgumentShape& shape,
                             const json::Value& value, const json::Error& error);

}  // namespace vexo::desktop::commands
