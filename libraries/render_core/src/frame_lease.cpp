/*
 * Writes and checks the lease header and turns a path into a mapped reader. FrameLeaseReader::open
 * goes from path to descriptor, file type, mapping, header and exact length, and returns at the
 * first step that fails. validate_header reports plain text, which open wraps as InvalidHeader,
 * while system failures pass through io_error. encode_header and validate_header share the same
 * field offsets, so a change to one must be made in the other.
 */
#include "vexo/render_core/frame_lease.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>

#include <array>
#include <cerrno>
#include <cstring>

#include "vexo/foundation/files.hpp"
#include "vexo/foundation/system_error.hpp"

namespace vexo::render {
namespace {

constexpr std::array<std::byte, 8> kMagic{std::byte{'V'}, std::byte{'E'}, std::byte{'X'},
                                          std::byte{'O'}, std::byte{'F'}, std::byte{'R'},
                                          std::byte{'M'}, std::byte{0}};

// Reads sizeof(T) bytes with the lowest first and does no bounds check, so the caller must have
// checked the length. Bytes 80 00 (hex) at offset 10 read as 128.
template <class T>
T little_endian(std::span<const std::byte> bytes, std::size_t at) {
  T value = 0;
  for (std::size_t i = 0; i < sizeof(T); ++i) {
    // A 16-bit T is promoted to int by the shift, so the outer cast brings the result back to T.
    value |= static_cast<T>(static_cast<T>(bytes[at + i]) << (8 * i));
  }
  return value;
}

template <class T>
void put_little_endian(std::span<std::byte> bytes, std::size_t at, T value) {
  for (std::size_t i = 0; i < sizeof(T); ++i) {
    bytes[at + i] = static_cast<std::byte>((value >> (8 * i)) & 0xff);
  }
}

}  // namespace

std::array<std::byte, kFrameLeaseHeaderBytes> encode_header(std::uint32_t capacity,
                                                            std::uint64_t generation) {
  // Value-initialised, so bytes 24 to 127, which no line below writes, are zero.
  std::array<std::byte, kFrameLeaseHeaderBytes> header{};
  std::memcpy(header.data(), kMagic.data(), kMagic.size());
  put_little_endian<std::uint16_t>(header, 8, kFrameLeaseVersion);
  // The explicit type fixes the width at two bytes; deduced from the size_t constant it would be
  // wider and run into the capacity field.
  put_little_endian<std::uint16_t>(header, 10, kFrameLeaseHeaderBytes);
  put_little_endian<std::uint32_t>(header, 12, capacity);
  put_little_endian<std::uint64_t>(header, 16, generation);
  return header;
}

std::string FrameLeaseError::text() const {
  switch (kind_) {
    case Kind::Io:
      return fmt::format("frame lease I/O failed: {}", message_);
    case Kind::InvalidHeader:
      return fmt::format("invalid frame lease header: {}", message_);
    case Kind::CapacityOverflow:
      return "frame lease capacity overflows address space";
    case Kind::PayloadTooLarge:
      return fmt::format("frame lease payload is {} bytes, exceeding fixed capacity {}", first_,
                         second_);
    case Kind::OutputTooSmall:
      return fmt::format("frame lease output is {} bytes, requiring at least {}", first_, second_);
    case Kind::ChangedWhileReading:
      return "frame lease changed while being read";
  }
  return {};
}

FrameLeaseError io_error(int error_number) {
  return FrameLeaseError::io(os_error_text(error_number));
}

// The size test must come first, because the reads below reach offset 24 unchecked. The file
// length is not compared with the capacity here; open does that.
std::expected<FrameLeaseHeader, std::string> validate_header(std::span<const std::byte> bytes) {
  if (bytes.size() < kFrameLeaseHeaderBytes)
    return std::unexpected("file is shorter than the fixed header");
  if (std::memcmp(bytes.data(), kMagic.data(), kMagic.size()) != 0) {
    return std::unexpected("magic does not match VEXOFRM");
  }
  if (little_endian<std::uint16_t>(bytes, 8) != kFrameLeaseVersion) {
    return std::unexpected("unsupported lease version");
  }
  if (little_endian<std::uint16_t>(bytes, 10) != kFrameLeaseHeaderBytes) {
    return std::unexpected("header size does not match version 1");
  }
  auto capacity = little_endian<std::uint32_t>(bytes, 12);
  if (capacity == 0) return std::unexpected("frame capacity must be positive");
  return FrameLeaseHeader{capacity, little_endian<std::uint64_t>(bytes, 16)};
}

std::expected<FrameLeaseReader, FrameLeaseError> FrameLeaseReader::open(std::string_view path) {
  // c_str() ends at the first zero byte, so without this test "lease\0name" would open "lease".
  if (path.find('\0') != std::string_view::npos) return std::unexpected(io_error(EINVAL));
  files::Fd file(::open(std::string(path).c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (!file) return std::unexpected(io_error(errno));
  struct stat status {};
  if (::fstat(file.get(), &status) != 0) return std::unexpected(io_error(errno));
  if (!S_ISREG(status.st_mode)) {
    return std::unexpected(FrameLeaseError::io("the lease path is not a regular file"));
  }
  auto length = static_cast<std::uint64_t>(status.st_size);
  // Keeps the cast below from cutting the length where size_t is narrower than 64 bits.
  if (length > SIZE_MAX) return std::unexpected(FrameLeaseError::capacity_overflow());
  auto mapping = MappedFile::map_readonly(file, static_cast<std::size_t>(length));
  // A mapping outlives its descriptor, so this can close before the result is examined.
  file.reset();
  if (!mapping) return std::unexpected(io_error(mapping.error()));
  auto header = validate_header(mapping->bytes());
  if (!header) return std::unexpected(FrameLeaseError::invalid_header(std::move(header.error())));
  std::uint64_t expected = 0;
  if (__builtin_mul_overflow(header->capacity, std::uint64_t{2}, &expected) ||
      __builtin_add_overflow(expected, kFrameLeaseFixedBytes, &expected)) {
    return std::unexpected(FrameLeaseError::capacity_overflow());
  }
  // Capacity 1 needs exactly 194 bytes; a longer file is refused as well as a shorter one.
  if (mapping->size() != expected) {
    return std::unexpected(
        FrameLeaseError::invalid_header("file length does not match advertised frame capacity"));
  }
  return FrameLeaseReader(std::move(*mapping), *header);
}

}  // namespace vexo::render
