#pragma once

// Read-only shared memory mappings of whole files. Shared, so that later writes by another
// process to the file are seen through the mapping; read-only, so that nothing here can change
// the file. The mapping outlives the descriptor it was made from.

#include <cstddef>
#include <expected>
#include <span>

#include "vexo/foundation/files.hpp"

namespace vexo {

class MappedFile {
 public:
  MappedFile() = default;
  ~MappedFile() { reset(); }
  MappedFile(MappedFile&& other) noexcept;
  MappedFile& operator=(MappedFile&& other) noexcept;
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;

  // Maps the first `length` bytes of `file` (its length as the caller has just read it). A
  // length of 0 gives an empty mapping without a system call, since mmap refuses one. Fails with
  // the errno of mmap.
  static std::expected<MappedFile, int> map_readonly(const files::Fd& file, std::size_t length);

  std::span<const std::byte> bytes() const {
    return {static_cast<const std::byte*>(base_), length_};
  }
  std::size_t size() const { return length_; }
  // Unmaps now; the mapping is empty afterwards.
  void reset() noexcept;

 private:
  MappedFile(void* base, std::size_t length) : base_(base), length_(length) {}
  void* base_ = nullptr;
  std::size_t length_ = 0;
};

}  // namespace vexo
