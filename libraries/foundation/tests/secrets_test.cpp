#include "vexo/foundation/secrets.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <string>

#include "vexo/foundation/bytes.hpp"

namespace vexo {
namespace {

bool all_zero(std::span<const std::byte> bytes) {
  return std::ranges::all_of(bytes, [](std::byte b) { return b == std::byte{0}; });
}

TEST(Secrets, WipeZeroesExactlyTheViewedBytes) {
  Bytes bytes(16, std::byte{0xab});
  wipe_secret(std::span(bytes).subspan(4, 8));
  EXPECT_TRUE(all_zero(std::span(bytes).subspan(4, 8)));
  EXPECT_EQ(bytes[3], std::byte{0xab});
  EXPECT_EQ(bytes[12], std::byte{0xab});

  std::string text = "a publisher token";
  wipe_secret(text);
  EXPECT_EQ(text, std::string(17, '\0'));
}

TEST(Secrets, WipeOnExitWipesTheTextAsItIsWhenTheScopeEnds) {
  std::string text = "short";
  Bytes key(32, std::byte{0x5a});
  {
    const WipeOnExit wipe_text(text);
    const WipeOnExit wipe_key(key);
    // Grown past the small-string buffer: the wipe must follow the text to its new memory.
    text += " and then long enough to move to the heap";
  }
  EXPECT_EQ(text, std::string(text.size(), '\0'));
  EXPECT_EQ(text.size(), 46u);
  EXPECT_TRUE(all_zero(key));
}

TEST(Secrets, WipeOnExitWipesOnAnEarlyReturn) {
  std::string text = "secret";
  auto leave_early = [&text](bool early) {
    const WipeOnExit wipe(text);
    if (early) return 1;
    return 2;
  };
  EXPECT_EQ(leave_early(true), 1);
  EXPECT_EQ(text, std::string(6, '\0'));
}

TEST(Secrets, SameSecretComparesEveryByteAndTheLength) {
  struct Case {
    const char* name;
    std::string_view given;
    bool same;
  };
  constexpr std::string_view kSecret = "0123456789abcdef";
  const std::array cases = {
      Case{"equal", "0123456789abcdef", true},
      Case{"first byte differs", "X123456789abcdef", false},
      Case{"last byte differs", "0123456789abcdeX", false},
      Case{"a prefix", "0123456789abcde", false},
      Case{"one byte more", "0123456789abcdef0", false},
      Case{"empty", "", false},
  };
  for (const auto& c : cases) EXPECT_EQ(same_secret(c.given, kSecret), c.same) << c.name;
  EXPECT_TRUE(same_secret("", ""));
  // A byte past a zero byte still counts.
  EXPECT_FALSE(same_secret(std::string_view("a\0b", 3), std::string_view("a\0c", 3)));
}

}  // namespace
}  // namespace vexo
