/*
 * Tests reading objects from an in-memory source against a declared size and digest, first one at
 * a time and then as a planned set. Each test fills its own source. The source's open counter
 * shows whether a repeated entry or a refused plan cost a read.
 */
#include "vexo/registry_client/object_source.hpp"

#include <gtest/gtest.h>

#include "fixtures.hpp"

namespace vexo::registry_client {
namespace {

using testing::MemorySource;

// Gives success an empty text, so a read that wrongly succeeds cannot match an expected error
// message.
std::string message(const std::expected<std::string, ClientError>& result) {
  return result ? std::string() : result.error().message;
}

TEST(ObjectSource, ReadsAreHeldToSizeAndDigest) {
  MemorySource source;
  source.add("");
  source.add("hello");
  const auto hello = sha256_digest("hello");
  EXPECT_EQ(read_verified(source, sha256_digest(""), 0, true), "");
  EXPECT_EQ(read_verified(source, hello, 5, true), "hello");
  EXPECT_EQ(read_verified(source, hello, 5, false), "");
  EXPECT_EQ(message(read_verified(source, hello, 4, true)),
            "publication object exceeds its declared size");
  EXPECT_EQ(message(read_verified(source, hello, 6, true)),
            "publication object bytes do not match their digest and size");
  std::string upper = hello;
  // Index 7 skips the "sha256:" prefix, so only the hex digits change case; the same five bytes
  // are then refused under that spelling.
  std::transform(upper.begin() + 7, upper.end(), upper.begin() + 7, ::toupper);
  source.replace(upper, "hello");
  EXPECT_EQ(message(read_verified(source, upper, 5, true)),
            "publication object bytes do not match their digest and size");
  EXPECT_EQ(message(read_verified(source, sha256_digest("absent"), 5, true)),
            "publication object source could not be read");
  source.interrupt_first_read = true;
  EXPECT_EQ(read_verified(source, hello, 5, true), "hello");
  EXPECT_EQ(read_verified(source, hello, 4, true).error().kind, ClientErrorKind::ObjectMismatch);
}

TEST(ObjectSource, PreflightReadsEachDistinctObjectOnce) {
  MemorySource source;
  source.add("same");
  source.add("other");
  const PlannedObjects planned = {
      {sha256_digest("same"), 4}, {sha256_digest("other"), 5}, {sha256_digest("same"), 4}};
  ASSERT_TRUE(preflight_source(planned, source));
  EXPECT_EQ(source.opens, 2u);

  PlannedObjects many;
  // The inclusive bound plans one object more than the limit, and the open count of zero below
  // shows that the refusal comes before the source is touched.
  for (std::size_t i = 0; i <= kMaxUniqueObjects; ++i) {
    many.emplace_back(sha256_digest(std::to_string(i)), 1);
  }
  source.opens = 0;
  auto refused = preflight_source(many, source);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "publication contains too many unique objects");
  EXPECT_EQ(refused.error().kind, ClientErrorKind::InvalidInput);
  EXPECT_EQ(source.opens, 0u);
}

}  // namespace
}  // namespace vexo::registry_client
