// Must not compile: an argument record with a member type the skeleton derivation does not know
// (here one with a codec of its own and no shape). The test that builds it expects the
// derivation's own message.

#include <string_view>

#include "commands/argument_skeleton.hpp"
#include "vexo/foundation/json.hpp"

namespace vexo::desktop::skeleton_probe {

struct Opaque {
  int bits = 0;
};
struct HoldsOpaque {
  Opaque opaque;
};

}  // namespace vexo::desktop::skeleton_probe

namespace vexo::json {

template <>
struct Codec<desktop::skeleton_probe::Opaque> {
  static Result<desktop::skeleton_probe::Opaque> read(Reader& r) {
    auto bits = r.read_number("an opaque value");
    if (!bits) return std::unexpected(std::move(bits.error()));
    return desktop::skeleton_probe::Opaque{};
  }
  static void write(Writer& w, const desktop::skeleton_probe::Opaque& o) { w.u64(o.bits); }
  static Value to_value(const desktop::skeleton_probe::Opaque& o) { return Value(o.bits); }
};
template <>
struct Record<desktop::skeleton_probe::HoldsOpaque> {
  static constexpr std::string_view expectation = "struct HoldsOpaque";
  static constexpr auto fields =
      json::fields(required("opaque", &desktop::skeleton_probe::HoldsOpaque::opaque));
};

}  // namespace vexo::json

const vexo::desktop::commands::ArgumentShape& kUnknown =
    vexo::desktop::commands::argument_shape<vexo::desktop::skeleton_probe::HoldsOpaque>;
