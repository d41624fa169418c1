/*
 * Owns a read-only shared mapping of a file and unmaps it when reset or when another mapping is
 * moved in.
 */
#include "vexo/foundation/mapping.hpp"

#include <sys/mman.h>

#include <cerrno>
#include <utility>

namespace vexo {

MappedFile::MappedFile(MappedFile&& other) noexcept
    : base_(std::exchange(other.base_, nullptr)), length_(std::exchange(other.length_, 0)) {}

MappedFile& MappedFile::operator=(MappedFile&& other) noexcept {
  if (this != &other) {
    reset();
    base_ = std::exchange(other.base_, nullptr);
    length_ = std::exchange(other.length_, 0);
  }
  return *this;
}

std::expected<MappedFile, int> MappedFile::map_readonly(const files::Fd& file, std::size_t length) {
  // mmap refuses a length of 0, so an empty file gives an empty object.
  if (length == 0) return MappedFile();
  void* base = ::mmap(nullptr, length, PROT_READ, MAP_SHARED, file.get(), 0);
  if (base == MAP_FAILED) return std::unexpected(errno);
  return MappedFile(base, length);
}

void MappedFile::reset() noexcept {
  if (base_ != nullptr) ::munmap(base_, length_);
  // Clearing both fields makes a second reset harmless.
  base_ = nullptr;
  length_ = 0;
}

}  // namespace vexo
