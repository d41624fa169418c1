// Feeds arbitrary bytes to the updater's reader of a minisign signature, as the signature
// file's text and as the base64 form that a release record carries. A signature that reads is
// of the prehashed kind with a one-line trusted comment, writes back to a text (line feeds, or
// carriage return and line feed) that reads to the same signature, and reads the same through
// its base64 form. Checked with the fixed key of the seeds over the seeds' file, it verifies
// exactly when it is that key's own signature of the file and of its trusted comment: Ed25519
// signs deterministically and the verifier takes S below the group order only, so no other
// bytes may pass.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.hpp"
#include "updater/minisign.hpp"
#include "vexo/foundation/encoding.hpp"

namespace updater = vexo::desktop::updater;
namespace ed25519 = vexo::ed25519;
using vexo::Bytes;
using vexo::fuzz::check;

namespace {

constexpr std::string_view kFile = "the artifact's bytes";

// The key the seeds were signed with (fuzz/corpus/minisign_signature/good.minisig).
struct Signer {
  ed25519::PrivateKey key = *ed25519::PrivateKey::from_seed(Bytes(32, std::byte{7}));
  updater::MinisignPublicKey public_key{
      .key_id = {std::byte{0x5a}, std::byte{0x1c}, std::byte{0x0e}, std::byte{0x93},
                 std::byte{0x42}, std::byte{0xb7}, std::byte{0x6d}, std::byte{0x01}},
      .key = key.public_key()};
  vexo::Blake2b512Value digest = vexo::blake2b512(kFile);
  ed25519::Signature file_signature = key.sign(digest);
};

const Signer& signer() {
  static const Signer s;
  return s;
}

bool same(const updater::MinisignSignature& a, const updater::MinisignSignature& b) {
  return a.key_id == b.key_id && a.signature == b.signature &&
         a.trusted_comment == b.trusted_comment && a.global_signature == b.global_signature;
}

std::string written(const updater::MinisignSignature& signature, std::string_view eol) {
  Bytes line = {std::byte{'E'}, std::byte{'D'}};
  line.insert(line.end(), signature.key_id.begin(), signature.key_id.end());
  line.insert(line.end(), signature.signature.begin(), signature.signature.end());
  std::string text = "untrusted comment: written again";
  text += eol;
  text += vexo::base64_encode(line);
  text += eol;
  text += "trusted comment: " + signature.trusted_comment;
  text += eol;
  text += vexo::base64_encode(signature.global_signature);
  text += eol;
  return text;
}

void check_read_again(const updater::MinisignSignature& signature) {
  check(signature.trusted_comment.find('\n') == std::string::npos);
  // A line feed alone takes a carriage return off the end of the comment; with carriage
  // return and line feed every comment comes back.
  if (!signature.trusted_comment.ends_with('\r')) {
    auto again = updater::parse_signature(written(signature, "\n"));
    check(again && same(*again, signature));
  }
  auto again = updater::parse_signature(written(signature, "\r\n"));
  check(again && same(*again, signature));
}

void check_verification(const updater::MinisignSignature& signature) {
  const Signer& s = signer();
  auto verified = updater::verify(s.public_key, signature, s.digest);
  if (!verified) check(!verified.error().empty());
  if (signature.key_id != s.public_key.key_id || signature.signature != s.file_signature) {
    check(!verified);
    return;
  }
  Bytes global(signature.signature.begin(), signature.signature.end());
  auto comment = vexo::as_bytes(signature.trusted_comment);
  global.insert(global.end(), comment.begin(), comment.end());
  check(verified.has_value() == (signature.global_signature == s.key.sign(global)));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = vexo::fuzz::text_of(data, size);

  auto signature = updater::parse_signature(text);
  auto wrapped = updater::decode_signature(vexo::base64_encode(text));
  check(signature.has_value() == wrapped.has_value());
  if (signature) {
    check(text.size() <= updater::kMaxSignatureTextBytes);
    check(same(*wrapped, *signature));
    check_read_again(*signature);
    check_verification(*signature);
  } else {
    check(!signature.error().empty() && !wrapped.error().empty());
  }

  // The input as the base64 form itself.
  auto decoded = updater::decode_signature(text);
  if (!decoded) {
    check(!decoded.error().empty());
    return 0;
  }
  auto inner = vexo::base64_decode(text);
  check(inner && vexo::base64_encode(*inner) == text);
  auto direct = updater::parse_signature(vexo::as_text(*inner));
  check(direct && same(*direct, *decoded));
  check_read_again(*decoded);
  check_verification(*decoded);
  return 0;
}
