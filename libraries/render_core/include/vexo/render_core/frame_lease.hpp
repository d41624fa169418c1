#pragma once

// The reader side of a frame lease file: a renderer in another process writes frames into the
// file, and this side maps it read-only and checks its fixed header and exact length before
// anything is presented from it. Each open is independent; nothing here holds state.
//
// Layout (little-endian): magic "VEXOFRM\0" (8 bytes), version 1 (u16), header size 128 (u16),
// frame capacity in bytes (u32, positive), generation (u64), the rest of the 128-byte header,
// then a frame area of 64 + 2 x capacity bytes that only the renderer interprets.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "vexo/foundation/mapping.hpp"

namespace vexo::render {

inline constexpr std::size_t kFrameLeaseHeaderBytes = 128;
// The file is the header, a 64-byte frame-area prefix and two frames of the capacity.
inline constexpr std::uint64_t kFrameLeaseFixedBytes = 192;
inline constexpr std::uint16_t kFrameLeaseVersion = 1;

class FrameLeaseError {
 public:
  enum class Kind {
    Io,
    InvalidHeader,
    CapacityOverflow,
    PayloadTooLarge,
    OutputTooSmall,
    ChangedWhileReading,
  };

  static FrameLeaseError io(std::string system_text) { return {Kind::Io, std::move(system_text)}; }
  static FrameLeaseError invalid_header(std::string message) {
    return {Kind::InvalidHeader, std::move(message)};
  }
  static FrameLeaseError capacity_overflow() { return {Kind::CapacityOverflow, {}}; }
  static FrameLeaseError payload_too_large(std::uint64_t payload, std::uint64_t capacity) {
    return {Kind::PayloadTooLarge, {}, payload, capacity};
  }
  static FrameLeaseError output_too_small(std::uint64_t output, std::uint64_t required) {
    return {Kind::OutputTooSmall, {}, output, required};
  }
  static FrameLeaseError changed_while_reading() { return {Kind::ChangedWhileReading, {}}; }

  Kind kind() const { return kind_; }
  // The carried text: the system's error text (Io) or the header message (InvalidHeader).
  const std::string& message() const { return message_; }
  std::string text() const;

 private:
  FrameLeaseError(Kind kind, std::string message, std::uint64_t first = 0, std::uint64_t second = 0)
      : kind_(kind), message_(std::move(message)), first_(first), second_(second) {}
  Kind kind_;
  std::string message_;
  std::uint64_t first_;
  std::uint64_t second_;
};

// FrameLeaseError::Io carrying the system's text for `error_number`.
FrameLeaseError io_error(int error_number);

struct FrameLeaseHeader {
  std::uint64_t capacity = 0;
  std::uint64_t generation = 0;
};

// The 128 header bytes of a version-1 file, as a renderer writes them (the rest of the header
// zero).
std::array<std::byte, kFrameLeaseHeaderBytes> encode_header(std::uint32_t capacity,
                                                            std::uint64_t generation);
// The exact file length for `capacity`: 192 + 2 x capacity.
constexpr std::uint64_t frame_lease_file_bytes(std::uint32_t capacity) {
  return kFrameLeaseFixedBytes + 2 * std::uint64_t{capacity};
}

// Checks the fixed header of the mapped bytes; the message names the first rule broken.
std::expected<FrameLeaseHeader, std::string> validate_header(std::span<const std::byte> bytes);

class FrameLeaseReader {
 public:
  // Opens without blocking and accepts only a regular file (checked on the descriptor, so a
  // FIFO or device put at the path is refused rather than waited on), maps it whole, checks it,
  // and closes the descriptor. Nothing stays mapped or open on failure. Only the first 24 bytes
  // are read, so the cost is the same for every capacity.
  static std::expected<FrameLeaseReader, FrameLeaseError> open(std::string_view path);

  // The whole file as mapped; later writes of the renderer show through.
  std::span<const std::byte> bytes() const { return mapping_.bytes(); }
  std::uint64_t capacity() const { return capacity_; }
  // As read at open time.
  std::uint64_t generation() const { return generation_; }

 private:
  FrameLeaseReader(MappedFile mapping, FrameLeaseHeader header)
      : mapping_(std::move(mapping)), capacity_(header.capacity), generation_(header.generation) {}
  MappedFile mapping_;
  std::uint64_t capacity_;
  std::uint64_t generation_;
};

}  // namespace vexo::render
