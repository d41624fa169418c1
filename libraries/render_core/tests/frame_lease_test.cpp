/*
 * Tests the lease reader against real files in a temporary directory, from header faults through
 * valid files to paths that are not regular files. Most tests build a header with encode_header,
 * alter it if needed, write it with write_file and pass the path to FrameLeaseReader::open. Error
 * texts are compared whole, so rewording a message means changing the expectation here. The last
 * test builds errors directly from their factories and touches no file.
 */
#include "vexo/render_core/frame_lease.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "vexo/test_support/temp_dir.hpp"

namespace vexo::render {
namespace {

using Kind = FrameLeaseError::Kind;

// A header with some fields overridden, padded or cut to `length` bytes.
std::string header_bytes(std::uint32_t capacity, std::uint64_t generation = 7) {
  auto header = encode_header(capacity, generation);
  return std::string(reinterpret_cast<const char*>(header.data()), header.size());
}

// Low byte first, as the header stores it: 256 becomes 00 01.
void put_u16(std::string& bytes, std::size_t at, std::uint16_t value) {
  bytes[at] = static_cast<char>(value & 0xff);
  bytes[at + 1] = static_cast<char>(value >> 8);
}

// Without `length` the file holds exactly `bytes`; with it, the file is then cut or extended to
// that size.
std::string write_file(const test_support::TempDir& dir, const std::string& name,
                       const std::string& bytes, std::optional<std::uint64_t> length = {}) {
  auto path = (dir.path() / name).string();
  {
    // The inner scope closes the stream, so the bytes have reached the file before truncate sets
    // its size.
    std::ofstream out(path, std::ios::binary);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }
  // A longer length leaves a hole: the file stays sparse, whatever its size.
  if (length) {
    EXPECT_EQ(::truncate(path.c_str(), static_cast<off_t>(*length)), 0);
  }
  return path;
}

// One faulty file and the refusal expected for it; an empty `length` leaves the file as long as
// `bytes`.
struct HeaderCase {
  const char* name;
  std::string bytes;
  std::optional<std::uint64_t> length;
  Kind kind;
  std::string text;
};

TEST(FrameLeaseReader, RefusesEachHeaderFaultWithItsText) {
  // Starts from a valid header and applies one change, so the rest of the header cannot be the
  // cause of the refusal.
  auto with = [](std::uint32_t capacity, auto&& change) {
    auto bytes = header_bytes(capacity);
    change(bytes);
    return bytes;
  };
  auto header = [](const char* message) {
    return std::string("invalid frame lease header: ") + message;
  };
  // 194 is the right length for capacity 1 (192 + 2 x 1), so those cases can fail only on the
  // altered field. Length 195 is one byte over, and 999 with capacity 0 shows that the capacity is
  // judged before the length.
  std::vector<HeaderCase> cases{
      {"empty", "", std::nullopt, Kind::InvalidHeader,
       header("file is shorter than the fixed header")},
      {"127 bytes", header_bytes(1).substr(0, 127), std::nullopt, Kind::InvalidHeader,
       header("file is shorter than the fixed header")},
      {"magic without its zero byte", with(1, [](std::string& b) { b[7] = 'X'; }), 194,
       Kind::InvalidHeader, header("magic does not match VEXOFRM")},
      {"version 2", with(1, [](std::string& b) { put_u16(b, 8, 2); }), 194, Kind::InvalidHeader,
       header("unsupported lease version")},
      {"header size 256", with(1, [](std::string& b) { put_u16(b, 10, 256); }), 194,
       Kind::InvalidHeader, header("header size does not match version 1")},
      {"version 2 and header size 256",
       with(1,
            [](std::string& b) {
              // With both fields wrong, the version text is expected, which pins the order of the
              // two checks.
              put_u16(b, 8, 2);
              put_u16(b, 10, 256);
            }),
       194, Kind::InvalidHeader, header("unsupported lease version")},
      {"capacity 0, any length", header_bytes(0), 999, Kind::InvalidHeader,
       header("frame capacity must be positive")},
      {"header alone for capacity 1", header_bytes(1), std::nullopt, Kind::InvalidHeader,
       header("file length does not match advertised frame capacity")},
      {"one byte too long", header_bytes(1), 195, Kind::InvalidHeader,
       header("file length does not match advertised frame capacity")},
  };
  test_support::TempDir dir;
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto path = write_file(dir, "lease-" + std::to_string(n++), c.bytes, c.length);
    auto opened = FrameLeaseReader::open(path);
    // ASSERT leaves the test here if the open succeeded, since error() may not be read from a
    // result that holds a value.
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().kind(), c.kind);
    EXPECT_EQ(opened.error().text(), c.text);
  }
}

// Covers both ends of the capacity range and of the generation range: capacity 0 is the only value
// refused, and no generation is.
TEST(FrameLeaseReader, OpensExactLengthsAndKeepsAnyGeneration) {
  test_support::TempDir dir;
  struct Case {
    std::uint32_t capacity;
    std::uint64_t generation;
  };
  // The largest capacity expects 8,589,934,782 bytes: a sparse file, never written.
  for (auto c : {Case{1, 0}, Case{4096, std::numeric_limits<std::uint64_t>::max()},
                 Case{std::numeric_limits<std::uint32_t>::max(), 42}}) {
    SCOPED_TRACE(c.capacity);
    auto path =
        write_file(dir, "lease-" + std::to_string(c.capacity),
                   header_bytes(c.capacity, c.generation), frame_lease_file_bytes(c.capacity));
    auto reader = FrameLeaseReader::open(path);
    // The streamed text is evaluated only when the assertion fails, so error() is not touched on
    // success.
    ASSERT_TRUE(reader) << reader.error().text();
    EXPECT_EQ(reader->capacity(), c.capacity);
    EXPECT_EQ(reader->generation(), c.generation);
    EXPECT_EQ(reader->bytes().size(), frame_lease_file_bytes(c.capacity));
  }
  // Checks the sum against a literal, because the loop uses the same function for both the file
  // and the expectation. In 32 bits, doubling this capacity would wrap.
  EXPECT_EQ(frame_lease_file_bytes(std::numeric_limits<std::uint32_t>::max()), 8589934782u);
}

// Separates what is live from what is copied: bytes() follows the file, while generation() stays
// as it was at open.
TEST(FrameLeaseReader, SeesLaterWritesButKeepsTheOpeningHeader) {
  test_support::TempDir dir;
  auto path = write_file(dir, "lease", header_bytes(8, 1), frame_lease_file_bytes(8));
  auto reader = FrameLeaseReader::open(path);
  ASSERT_TRUE(reader);
  {
    // Opened without O_TRUNC, because shrinking a mapped file makes access past its new end fault.
    int fd = ::open(path.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    auto rewritten = header_bytes(8, 99);
    ASSERT_EQ(::pwrite(fd, rewritten.data(), rewritten.size(), 0), 128);
    // Offset 128 is the first byte after the header. The file is 208 bytes long for capacity 8, so
    // this write stays inside it and the mapped length remains right.
    ASSERT_EQ(::pwrite(fd, "frame", 5, 128), 5);
    ::close(fd);
  }
  EXPECT_EQ(std::memcmp(reader->bytes().data() + 128, "frame", 5), 0);
  // Byte 16 is the low byte of the generation, and 99 fits in that one byte.
  EXPECT_EQ(static_cast<unsigned char>(reader->bytes()[16]), 99);
  EXPECT_EQ(reader->generation(), 1u);
}

// The FIFO and the directory can both be opened for reading, so they are refused by the file type
// check. The missing path fails in the open call itself, and the path with a zero byte fails
// before it. The explicit length 10 keeps that zero byte in the string.
TEST(FrameLeaseReader, RefusesWhatIsNotARegularFileWithoutWaiting) {
  test_support::TempDir dir;
  auto fifo = (dir.path() / "fifo").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto missing = (dir.path() / "missing").string();
  struct Case {
    std::string path;
    std::string text;
  };
  for (const auto& c : {
           // No writer holds the FIFO open: a blocking open would wait forever.
           Case{fifo, "frame lease I/O failed: the lease path is not a regular file"},
           Case{dir.string(), "frame lease I/O failed: the lease path is not a regular file"},
           Case{missing, "frame lease I/O failed: No such file or directory (os error 2)"},
           Case{std::string("lease\0name", 10),
                "frame lease I/O failed: Invalid argument (os error 22)"},
       }) {
    SCOPED_TRACE(c.path);
    auto opened = FrameLeaseReader::open(c.path);
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().kind(), Kind::Io);
    EXPECT_EQ(opened.error().text(), c.text);
  }
}

// The Io and InvalidHeader texts are covered by the tests above; these are the other four kinds.
// Unequal numbers show that the two values are printed in the order given.
TEST(FrameLeaseError, DisplaysEveryKind) {
  EXPECT_EQ(FrameLeaseError::capacity_overflow().text(),
            "frame lease capacity overflows address space");
  EXPECT_EQ(FrameLeaseError::payload_too_large(10, 8).text(),
            "frame lease payload is 10 bytes, exceeding fixed capacity 8");
  EXPECT_EQ(FrameLeaseError::output_too_small(3, 16).text(),
            "frame lease output is 3 bytes, requiring at least 16");
  EXPECT_EQ(FrameLeaseError::changed_while_reading().text(),
            "frame lease changed while being read");
}

}  // namespace
}  // namespace vexo::render
