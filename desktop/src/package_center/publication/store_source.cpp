/*
 * Reads a saved publication's record once, then serves its object files to the registry client as
 * byte streams. For a submission under a job, the controlled source wraps the publication and the
 * controlled reader wraps each stream, so both openings and reads pass the cancellation check
 * before they reach the disk. Failures travel as a SourceError, whose flag is set only when a
 * system call was interrupted.
 */
#include "package_center/publication/store_source.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "package_center/workspace.hpp"
#include "vexo/foundation/files.hpp"
#include "vexo/foundation/system_error.hpp"

namespace vexo::desktop::package_center::publication::store {
namespace fs = std::filesystem;

namespace {

using registry_client::SourceError;

std::unexpected<SourceError> source_error(std::string_view text) {
  return std::unexpected(SourceError{false, std::string(text)});
}

std::unexpected<SourceError> system_source_error(int error_number) {
  return std::unexpected(SourceError{error_number == EINTR, os_error_text(error_number)});
}

// Compares kind and length only: a file of 12 bytes asked for as 10 is refused, while altered
// content of equal length passes here.
bool same_object(const struct stat& status, std::uint64_t size) {
  return S_ISREG(status.st_mode) && static_cast<std::uint64_t>(status.st_size) == size;
}

// The object file as a plain byte stream.
class FileReader final : public registry_client::ObjectReader {
 public:
  explicit FileReader(files::Fd fd) : fd_(std::move(fd)) {}
  // Makes a single system call, so a short count is normal and 0 means the end of the file. An
  // interrupted read is reported, not repeated.
  std::expected<std::size_t, SourceError> read(std::span<char> buffer) override {
    const ssize_t n = ::read(fd_.get(), buffer.data(), buffer.size());
    if (n < 0) return system_source_error(errno);
    return static_cast<std::size_t>(n);
  }

 private:
  files::Fd fd_;
};

}  // namespace

TextResult<SavedPublication> SavedPublication::open(const fs::path& app_data_dir,
                                                    std::string_view request_digest) {
  auto store = parent(app_data_dir, false);
  if (!store) return std::unexpected(std::move(store.error()));
  auto name = digest_name(request_digest);
  if (!name) return std::unexpected(std::move(name.error()));
  auto directory = *store / *name;
  auto record = read_record(directory, request_digest);
  if (!record) return std::unexpected(std::move(record.error()));
  return SavedPublication(std::move(*record), std::move(directory));
}

ObjectOpen SavedPublication::open(std::string_view digest, std::uint64_t size) {
  if (auto checked = reject_symlinked_package_parent(directory_, "saved publication"); !checked) {
    return source_error(checked.error());
  }
  auto name = digest_name(digest);
  if (!name) return source_error(kInvalidIdentityText);
  const auto path = directory_ / *name;
  struct stat status {};
  if (::lstat(path.c_str(), &status) != 0) return system_source_error(errno);
  if (!same_object(status, size)) return source_error(kSavedObjectChangedText);
  // The path may be replaced after the lstat, so a final link is refused, a FIFO cannot block the
  // open, and the checks are repeated on the descriptor itself.
  files::Fd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (!fd) return system_source_error(errno);
  if (::fstat(fd.get(), &status) != 0) return system_source_error(errno);
  if (!same_object(status, size)) return source_error(kSavedObjectChangedText);
  return std::make_unique<FileReader>(std::move(fd));
}

ObjectOpen ControlledSource::open(std::string_view digest, std::uint64_t size) {
  if (cancellation_requested(job_)) return source_error(kStoppedLocallyText);
  auto reader = publication_->open(digest, size);
  // Without a job there is nothing to cancel, so the plain reader is handed out unwrapped.
  if (!reader || !job_) return reader;
  return std::make_unique<ControlledRead>(std::move(*reader), job_);
}

std::expected<std::size_t, registry_client::SourceError> ControlledRead::read(
    std::span<char> buffer) {
  if (cancellation_requested(job_)) return source_error(kStoppedLocallyText);
  return inner_->read(buffer);
}

}  // namespace vexo::desktop::package_center::publication::store
