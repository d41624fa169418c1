/*
 * Pins the byte layout that gets hashed: the tag, one zero byte, an optional eight-byte
 * little-endian payload length, then the payload. Literal bytes fix the layout first, so the
 * digest test can use frame() as its reference.
 */
#include "vexo/foundation/framing.hpp"

#include <gtest/gtest.h>

#include "vexo/foundation/digest.hpp"
#include "vexo/foundation/encoding.hpp"

namespace vexo::framing {
namespace {

TEST(Framing, DomainBytesEndInOneZeroByte) {
  const auto descriptor = domain_bytes("vexo:ns:descriptor:v1");
  EXPECT_EQ(descriptor.size(), 22u);
  // The explicit 22 keeps the trailing zero in the view; built from the pointer alone, it would
  // stop before it.
  EXPECT_EQ(as_text(descriptor), std::string_view("vexo:ns:descriptor:v1\0", 22));
  EXPECT_EQ(domain_bytes("vexo:ns:public-models-resolution:v1").size(), 36u);
}

TEST(Framing, LengthFieldIsLittleEndianAndOptional) {
  const std::string payload(300, 'j');
  const auto framed = frame("vexo:registry-submission-descriptor:v1", payload);
  // Fatal on mismatch, since the subspans below need these bytes to exist.
  ASSERT_EQ(framed.size(), 38u + 1 + 8 + 300);
  // The tag's zero byte, then 300 = 0x012c with its low byte first.
  EXPECT_EQ(hex_encode(ByteView(framed).subspan(38, 9)), "002c01000000000000");
  EXPECT_EQ(as_text(ByteView(framed).subspan(47)), payload);

  const auto bare = frame("vexo:registry-publisher-enrollment-request:v1", std::string_view("{}"),
                          LengthField::Omitted);
  EXPECT_EQ(as_text(bare),
            std::string_view("vexo:registry-publisher-enrollment-request:v1\0{}", 48));

  EXPECT_EQ(hex_encode(u64_le(0x0102030405060708)), "0807060504030201");
  // An empty payload still carries its length field: 0x74, the separator, then eight zero bytes.
  EXPECT_EQ(hex_encode(frame("t", std::string_view())), "74000000000000000000");
}

TEST(Framing, DigestMatchesTheFramedBytes) {
  const auto payload = as_bytes(R"({"a":1})");
  for (auto length : {LengthField::Included, LengthField::Omitted}) {
    EXPECT_EQ(frame_digest("vexo:model:publication-descriptor:v1", payload, length),
              sha256_digest(frame("vexo:model:publication-descriptor:v1", payload, length)));
  }
  // The length field makes the same payload under the same tag a different message.
  EXPECT_NE(frame_sha256("vexo:a:b:v1", payload, LengthField::Included),
            frame_sha256("vexo:a:b:v1", payload, LengthField::Omitted));
}

}  // namespace
}  // namespace vexo::framing
