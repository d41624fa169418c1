#pragma once

// Capsule archives for the tests, written with libzip into a temporary file and read back, and
// the byte patches that turn a well-formed archive into a damaged one.

#include <sys/stat.h>
#include <zip.h>

#include <cstdint>
#include <fstream>
#include <iterator>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "vexo/test_support/temp_dir.hpp"

namespace vexo::extension::testing {

struct ZipEntry {
  std::string name;
  std::string data;
  std::optional<mode_t> unix_mode = std::nullopt;  // none: external attributes stay 0
  bool deflate = false;
  bool encrypt = false;
};

inline std::string make_zip(const std::vector<ZipEntry>& entries) {
  test_support::TempDir dir("vexo-zip-fixture");
  const std::string path = (dir.path() / "capsule.zip").string();
  int error = 0;
  zip_t* archive = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
  if (archive == nullptr) throw std::runtime_error("zip_open");
  for (const auto& e : entries) {
    zip_int64_t index = -1;
    if (e.name.ends_with('/')) {
      index = zip_dir_add(archive, e.name.c_str(), ZIP_FL_ENC_UTF_8);
    } else {
      // libzip keeps the source until zip_close, so the data must outlive this loop: it does,
      // since `entries` is held by the caller.
      zip_source_t* source = zip_source_buffer(archive, e.data.data(), e.data.size(), 0);
      index = zip_file_add(archive, e.name.c_str(), source, ZIP_FL_ENC_UTF_8);
      if (index >= 0) {
        zip_set_file_compression(archive, static_cast<zip_uint64_t>(index),
                                 e.deflate ? ZIP_CM_DEFLATE : ZIP_CM_STORE, 0);
      }
    }
    if (index < 0) throw std::runtime_error(zip_strerror(archive));
    const auto at = static_cast<zip_uint64_t>(index);
    const zip_uint32_t attributes = e.unix_mode ? static_cast<zip_uint32_t>(*e.unix_mode) << 16 : 0;
    zip_file_set_external_attributes(archive, at, 0, ZIP_OPSYS_UNIX, attributes);
    if (e.encrypt && zip_file_set_encryption(archive, at, ZIP_EM_AES_256, "secret") != 0) {
      throw std::runtime_error(zip_strerror(archive));
    }
  }
  if (zip_close(archive) != 0) throw std::runtime_error(zip_strerror(archive));
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline std::uint32_t read_u32(const std::string& bytes, std::size_t at) {
  std::uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(bytes[at + i]);
  return v;
}
inline void write_le(std::string& bytes, std::size_t at, std::uint64_t value, int width) {
  for (int i = 0; i < width; ++i) bytes[at + i] = static_cast<char>((value >> (8 * i)) & 0xff);
}

// Offset of the central directory header of entry `index` (in archive order).
inline std::size_t central_header(const std::string& bytes, std::size_t index) {
  std::size_t at = 0;
  for (std::size_t seen = 0;; ++at) {
    at = bytes.find("PK\x01\x02", at);
    if (at == std::string::npos) throw std::runtime_error("no central header");
    if (seen++ == index) return at;
  }
}

// Rewrites the uncompressed size that the central directory declares for entry `index`.
inline void declare_size(std::string& bytes, std::size_t index, std::uint32_t size) {
  write_le(bytes, central_header(bytes, index) + 24, size, 4);
}

// Inserts a ZIP64 end record and its locator before the end record and makes the classic
// counts defer to it, so that the archive declares `count` entries.
inline void declare_zip64_entry_count(std::string& bytes, std::uint64_t count) {
  const std::size_t end = bytes.rfind("PK\x05\x06");
  std::string record("PK\x06\x06", 4);
  record.resize(56, '\0');
  write_le(record, 4, 44, 8);      // size of the rest of the record
  write_le(record, 24, count, 8);  // entries on this disk
  write_le(record, 32, count, 8);  // entries in total
  write_le(record, 40, read_u32(bytes, end + 12), 8);
  write_le(record, 48, read_u32(bytes, end + 16), 8);
  std::string locator("PK\x06\x07", 4);
  locator.resize(20, '\0');
  write_le(locator, 8, end, 8);
  write_le(locator, 16, 1, 4);
  bytes.insert(end, record + locator);
  const std::size_t moved = end + record.size() + locator.size();
  write_le(bytes, moved + 8, 0xffff, 2);
  write_le(bytes, moved + 10, 0xffff, 2);
}

// Sets the host and external attributes of entry `index` as an MS-DOS archiver writes them.
inline void make_dos_entry(std::string& bytes, std::size_t index, std::uint8_t attributes) {
  const std::size_t at = central_header(bytes, index);
  bytes[at + 5] = 0;  // host: MS-DOS
  write_le(bytes, at + 38, attributes, 4);
}

}  // namespace vexo::extension::testing
