/*
 * Lays out a domain tag, a zero byte, an optional little-endian payload length and the payload,
 * either as bytes or as a SHA-256 over them. emit alone fixes that order, so frame_sha256 gives
 * the hash of what frame returns without building the buffer.
 */
#include "vexo/foundation/framing.hpp"

namespace vexo::framing {

namespace {

constexpr std::array<std::byte, 1> kTerminator{std::byte{0}};

template <class Sink>
void emit(Sink&& sink, DomainTag tag, ByteView payload, LengthField length) {
  sink(as_bytes(tag.text()));
  sink(ByteView(kTerminator));
  if (length == LengthField::Included) {
    // Named so that the view handed to the sink points at live storage.
    const auto field = u64_le(payload.size());
    sink(ByteView(field));
  }
  sink(payload);
}

}  // namespace

// The lowest byte comes first whatever the host's byte order: 258 gives 2, 1, then zeros.
std::array<std::byte, kLengthFieldBytes> u64_le(std::uint64_t value) {
  std::array<std::byte, kLengthFieldBytes> out{};
  for (auto& byte : out) {
    byte = static_cast<std::byte>(value & 0xff);
    value >>= 8;
  }
  return out;
}

Bytes domain_bytes(DomainTag tag) {
  Bytes out = to_bytes(tag.text());
  out.push_back(std::byte{0});
  return out;
}

Bytes frame(DomainTag tag, ByteView payload, LengthField length) {
  Bytes out;
  out.reserve(tag.text().size() + 1 + kLengthFieldBytes + payload.size());
  emit([&](ByteView part) { out.insert(out.end(), part.begin(), part.end()); }, tag, payload,
       length);
  return out;
}

Sha256Value frame_sha256(DomainTag tag, ByteView payload, LengthField length) {
  Sha256 hash;
  emit([&](ByteView part) { hash.update(part); }, tag, payload, length);
  return hash.finish();
}

std::string frame_digest(DomainTag tag, ByteView payload, LengthField length) {
  return sha256_digest_of(frame_sha256(tag, payload, length));
}

}  // namespace vexo::framing
