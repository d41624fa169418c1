// Feeds arbitrary bytes to the updater's reader of a minisign public key, as the key file's
// text and as the base64 form that the configuration carries. A key that reads is an Ed25519
// curve point, writes back to a key text (line feeds, or carriage return and line feed) that
// reads to the same key, and reads the same through its base64 form; a text over the bound
// never reads.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.hpp"
#include "updater/minisign.hpp"
#include "vexo/foundation/encoding.hpp"

namespace updater = vexo::desktop::updater;
using vexo::Bytes;
using vexo::fuzz::check;

namespace {

bool same(const updater::MinisignPublicKey& a, const updater::MinisignPublicKey& b) {
  return a.key_id == b.key_id && a.key.bytes() == b.key.bytes();
}

std::string written(const updater::MinisignPublicKey& key, std::string_view eol) {
  Bytes line = {std::byte{'E'}, std::byte{'d'}};
  line.insert(line.end(), key.key_id.begin(), key.key_id.end());
  line.insert(line.end(), key.key.bytes().begin(), key.key.bytes().end());
  std::string text = "untrusted comment: minisign public key: " + vexo::hex_encode(key.key_id);
  text += eol;
  text += vexo::base64_encode(line);
  text += eol;
  return text;
}

void check_key(const updater::MinisignPublicKey& key) {
  check(vexo::ed25519::is_valid_point(key.key.bytes()));
  for (std::string_view eol : {"\n", "\r\n"}) {
    auto again = updater::parse_public_key(written(key, eol));
    check(again && same(*again, key));
    auto wrapped = updater::decode_public_key(vexo::base64_encode(written(key, eol)));
    check(wrapped && same(*wrapped, key));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = vexo::fuzz::text_of(data, size);

  auto key = updater::parse_public_key(text);
  auto wrapped = updater::decode_public_key(vexo::base64_encode(text));
  check(key.has_value() == wrapped.has_value());
  if (key) {
    check(text.size() <= updater::kMaxKeyTextBytes);
    check(same(*wrapped, *key));
    check_key(*key);
  } else {
    check(!key.error().empty() && !wrapped.error().empty());
  }

  // The input as the base64 form itself.
  auto decoded = updater::decode_public_key(text);
  if (!decoded) {
    check(!decoded.error().empty());
    return 0;
  }
  auto inner = vexo::base64_decode(text);
  check(inner && vexo::base64_encode(*inner) == text);
  auto direct = updater::parse_public_key(vexo::as_text(*inner));
  check(direct && same(*direct, *decoded));
  check_key(*decoded);
  return 0;
}
