#pragma once

// Secrets in memory: wiping their bytes once they are used, so that they do not linger in memory
// given back, and comparing a presented secret with the expected one in a time that does not
// tell how much of it matched.

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

namespace vexo {

// Overwrites the bytes with zeros. The writes stay although nothing reads the memory again: a
// plain memset before the memory is freed is a dead store the compiler may remove.
void wipe_secret(std::span<std::byte> bytes) noexcept;
// The characters of the text, up to its size.
void wipe_secret(std::string& text) noexcept;

// Wipes a secret when it goes out of scope, on every path. Declare it after the owner of the
// bytes, so that it runs before the owner gives the memory back. A text is wiped as it is then,
// so it may have grown or shrunk in the meantime.
class WipeOnExit {
 public:
  explicit WipeOnExit(std::span<std::byte> bytes) noexcept : bytes_(bytes) {}
  explicit WipeOnExit(std::string& text) noexcept : text_(&text) {}
  ~WipeOnExit() {
    if (text_ != nullptr) {
      wipe_secret(*text_);
    } else {
      wipe_secret(bytes_);
    }
  }
  WipeOnExit(const WipeOnExit&) = delete;
  WipeOnExit& operator=(const WipeOnExit&) = delete;

 private:
  std::span<std::byte> bytes_;
  std::string* text_ = nullptr;
};

// Whether `given` equals `secret`. For texts of one length the time does not depend on where they
// differ; texts of different lengths are unequal at once, as a secret's length is no secret.
bool same_secret(std::string_view given, std::string_view secret) noexcept;

}  // namespace vexo
