/*
 * Reads descriptors from JSON, produces the bytes their signatures cover, and appends signature
 * lists to JSON text under construction.
 */
#include "vexo/ns_core/wire.hpp"

#include <algorithm>

namespace vexo::ns {

json::Result<Descriptor> read_descriptor(std::string_view bytes) {
  return json::read_document<Descriptor>(bytes);
}

std::expected<std::string, NsError> Descriptor::signing_bytes() const {
  json::Value value = json::to_value(*this);
  auto& members = value.as_object();
  // A signature cannot cover itself, so the top-level member is dropped before writing.
  std::erase_if(members, [](const json::Member& member) { return member.first == "signature"; });
  return json::write_compact(value);
}

void append_signatures_member(std::string& out, std::string_view name,
                              const std::vector<SignatureEntry>& entries) {
  // Expects an object still open: {"a":1 gains a comma first, a bare { does not. The closing brace
  // is left to the caller.
  if (!out.empty() && out.back() != '{') out += ',';
  json::Writer key_writer;
  key_writer.string(name);
  out += key_writer.take();
  out += ":[";
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (i > 0) out += ',';
    json::append_compact(out, entries[i]);
  }
  out += ']';
}

}  // namespace vexo::ns
