#include "vexo/ns_client/public_state.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/file.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <vector>

#include "vexo/foundation/encoding.hpp"
#include "vexo/foundation/random.hpp"

namespace vexo::ns {

struct StateDirectoryAccess {
  static PublicStateDirectory make(files::Fd dir, uid_t owner) {
    return PublicStateDirectory(std::move(dir), owner);
  }
};

namespace {

constexpr unsigned kMaxAliasDepth = 7;
constexpr std::size_t kLinkTargetBytes = 4096;
constexpr mode_t kFileMode = 0600;
constexpr mode_t kDirectoryMode = 0700;

using files::Fd;

files::Error refused(int error_number, std::string_view what) {
  return files::Error{
      error_number == EINVAL ? files::ErrorKind::InvalidName : files::ErrorKind::Permission,
      error_number, std::string(what)};
}

mode_t permission_bits(const struct stat& status) {
  return status.st_mode & 0777;
}

bool is_trusted_alias_parent(const struct stat& status) {
  return status.st_uid == 0 && S_ISDIR(status.st_mode) &&
         (status.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

bool same_link(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
         a.st_mode == b.st_mode && a.st_uid == b.st_uid;
}

files::Result<Fd> open_start(bool absolute) {
  const int fd = ::open(absolute ? "/" : ".", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::unexpected(files::system_error("open", errno));
  return Fd(fd);
}

// The components of a path; ".." is refused, empty and "." components are left out.
std::optional<std::vector<std::string_view>> normal_components(std::string_view path) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (start <= path.size()) {
    auto end = path.find('/', start);
    if (end == path.npos) end = path.size();
    auto part = path.substr(start, end - start);
    if (part == "..") return std::nullopt;
    if (!part.empty() && part != ".") parts.push_back(part);
    start = end + 1;
  }
  return parts;
}

files::Result<Fd> follow_alias(const Fd& dir, std::string_view name, unsigned depth) {
  auto link = state_detail::fstatat_nofollow(dir, name);
  if (!link) return std::unexpected(link.error());
  std::array<char, kLinkTargetBytes> buffer{};
  const std::string c_name(name);
  const auto length = ::readlinkat(dir.get(), c_name.c_str(), buffer.data(), buffer.size());
  if (length < 0) return std::unexpected(files::system_error("readlinkat", errno));
  if (length == 0 || static_cast<std::size_t>(length) >= buffer.size()) {
    return std::unexpected(refused(EINVAL, "alias target is empty or too long"));
  }
  auto again = state_detail::fstatat_nofollow(dir, name);
  if (!again) return std::unexpected(again.error());
  if (!same_link(*link, *again)) return std::unexpected(refused(EPERM, "alias changed"));
  if (depth > kMaxAliasDepth) return std::unexpected(refused(ELOOP, "alias chain too long"));

  const std::string_view target(buffer.data(), static_cast<std::size_t>(length));
  files::Result<Fd> current =
      target.front() == '/' ? open_start(true) : [&]() -> files::Result<Fd> {
    const int copy = ::fcntl(dir.get(), F_DUPFD_CLOEXEC, 0);
    if (copy < 0) return std::unexpected(files::system_error("fcntl", errno));
    return Fd(copy);
  }();
  if (!current) return current;
  auto parts = normal_components(target);
  if (!parts) return std::unexpected(refused(EPERM, "alias target leaves its directory"));
  for (auto part : *parts) {
    auto next =
        state_detail::openat_directory_allow_trusted_system_alias(*current, part, depth + 1);
    if (!next) return std::unexpected(next.error());
    current = std::move(*next);
  }
  return current;
}

}  // namespace

namespace state_detail {

files::Result<Fd> openat_component(const Fd& dir, std::string_view name, int flags, mode_t mode) {
  if (name.empty() || name.find_first_of(std::string_view("/\\\0", 3)) != name.npos) {
    return std::unexpected(refused(EINVAL, "not a single path component"));
  }
  return files::open_entry(dir, name, flags, mode);
}

files::Result<struct stat> fstatat_nofollow(const Fd& dir, std::string_view name) {
  return files::stat_entry(dir, name);
}

files::Result<void> set_and_validate_regular_file(const Fd& file, uid_t owner) {
  if (auto set = files::set_mode(file, kFileMode); !set) return set;
  auto status = files::stat_fd(file);
  if (!status) return std::unexpected(status.error());
  if (status->st_uid != owner || !S_ISREG(status->st_mode) ||
      permission_bits(*status) != kFileMode || status->st_nlink != 1) {
    return std::unexpected(refused(EPERM, "unsafe owner, type, mode or link count"));
  }
  return {};
}

files::Result<Fd> openat_directory_allow_trusted_system_alias(const Fd& dir, std::string_view name,
                                                              unsigned depth) {
  auto opened = openat_component(dir, name, O_RDONLY | O_DIRECTORY);
  if (opened) return opened;
  const auto first_error = opened.error();
  auto parent = files::stat_fd(dir);
  if (!parent) return std::unexpected(parent.error());
  if (name.empty() || !is_trusted_alias_parent(*parent) || name.find_first_of("/\\") != name.npos) {
    return std::unexpected(first_error);
  }
  if (name.find('\0') != name.npos) return std::unexpected(refused(EINVAL, "NUL in name"));
  auto link = fstatat_nofollow(dir, name);
  if (!link) return std::unexpected(link.error());
  if (!S_ISLNK(link->st_mode) || link->st_uid != 0) return std::unexpected(first_error);
  return follow_alias(dir, name, depth);
}

ClientResult<PublicStateDirectory> open_for_owner(std::string path, std::string_view label,
                                                  uid_t owner) {
  const auto unsafe_path = [&] {
    return std::unexpected(
        ClientError::io(fmt::format("{} directory could not be opened safely", label)));
  };
  auto parts = normal_components(path);
  if (!parts || parts->empty()) return unsafe_path();
  auto current = open_start(path.front() == '/');
  if (!current) return unsafe_path();
  for (auto part : *parts) {
    auto next = openat_directory_allow_trusted_system_alias(*current, part, 0);
    if (!next && next.error().kind == files::ErrorKind::NotFound) {
      const std::string c_name(part);
      if (::mkdirat(current->get(), c_name.c_str(), kDirectoryMode) != 0 && errno != EEXIST) {
        return unsafe_path();
      }
      next = openat_component(*current, part, O_RDONLY | O_DIRECTORY);
    }
    if (!next) return unsafe_path();
    current = std::move(*next);
  }

  const auto unsafe_mode = [&] {
    return std::unexpected(
        ClientError::io(fmt::format("{} directory ownership or mode is unsafe", label)));
  };
  auto status = files::stat_fd(*current);
  if (!status || status->st_uid != owner) return unsafe_mode();
  if (!files::set_mode(*current, kDirectoryMode)) return unsafe_mode();
  status = files::stat_fd(*current);
  if (!status || !S_ISDIR(status->st_mode) || permission_bits(*status) != kDirectoryMode) {
    return unsafe_mode();
  }
  return StateDirectoryAccess::make(std::move(*current), owner);
}

}  // namespace state_detail

ClientResult<PublicStateDirectory> PublicStateDirectory::open(std::string path,
                                                              std::string_view label) {
  return state_detail::open_for_owner(std::move(path), label, ::geteuid());
}

ClientResult<std::optional<std::string>> PublicStateDirectory::read_bounded(
    std::string_view name, std::size_t bound, std::string_view label) const {
  const auto fail = [&](std::string_view pattern) {
    return std::unexpected(ClientError::io(fmt::format(fmt::runtime(pattern), label)));
  };
  auto file = state_detail::openat_component(dir_, name, O_RDONLY);
  if (!file && file.error().kind == files::ErrorKind::NotFound) {
    return std::optional<std::string>{};
  }
  if (!file) return fail("open {} safely");
  auto first = files::stat_fd(*file);
  if (!first || first->st_uid != owner_ || !S_ISREG(first->st_mode) ||
      permission_bits(*first) != kFileMode || first->st_nlink != 1) {
    return fail("{} ownership or mode is unsafe");
  }
  auto before = files::stat_fd(*file);
  if (!before) return fail("inspect {}");
  const auto size = static_cast<std::size_t>(before->st_size);
  if (before->st_size < 1 || size > bound) return fail("{} exceeds its bound");
  auto bytes = files::read_to_bound(*file, bound);
  if (!bytes && bytes.error().kind == files::ErrorKind::TooLarge) {
    return fail("{} changed while being read");
  }
  if (!bytes) return fail("read {}");
  auto after = files::stat_fd(*file);
  if (!after) return fail("reinspect {}");
  if (after->st_dev != before->st_dev || after->st_ino != before->st_ino ||
      after->st_size != before->st_size || after->st_mode != before->st_mode ||
      after->st_uid != before->st_uid || after->st_nlink != before->st_nlink ||
      bytes->size() != size || bytes->size() > bound) {
    return fail("{} changed while being read");
  }
  return std::optional<std::string>{std::string(as_text(*bytes))};
}

ClientResult<void> PublicStateDirectory::write_atomic(std::string_view name,
                                                      std::string_view content, std::size_t bound,
                                                      std::string_view label) const {
  const auto fail = [&](std::string_view pattern) {
    return ClientError::io(fmt::format(fmt::runtime(pattern), label));
  };
  if (content.empty() || content.size() > bound) {
    return std::unexpected(fail("{} exceeds its bound"));
  }
  std::array<std::byte, 8> random{};
  if (!fill_random(random)) return std::unexpected(fail("{} entropy unavailable"));
  const std::string temporary = fmt::format(".{}.{}.tmp", name, hex_encode(random));
  auto file =
      state_detail::openat_component(dir_, temporary, O_WRONLY | O_CREAT | O_EXCL, kFileMode);
  if (!file) return std::unexpected(fail("create {} safely"));

  auto result = [&]() -> ClientResult<void> {
    if (!state_detail::set_and_validate_regular_file(*file, owner_)) {
      return std::unexpected(fail("new {} ownership or mode is unsafe"));
    }
    if (!files::write_all(*file, as_bytes(content))) return std::unexpected(fail("write {}"));
    if (!files::sync(*file)) return std::unexpected(fail("sync {}"));
    if (!files::rename_entry(dir_, temporary, name)) {
      return std::unexpected(fail("replace {} atomically"));
    }
    return {};
  }();
  if (!result) {
    (void)files::remove_entry(dir_, temporary);
    return result;
  }
  // The new content is in place; a failed directory flush is still reported.
  if (!files::sync(dir_)) return std::unexpected(fail("sync {} directory"));
  return {};
}

ClientResult<files::FileLock> PublicStateDirectory::lock_exclusive(std::string_view name,
                                                                   std::string_view label) const {
  auto file = state_detail::openat_component(dir_, name, O_RDWR | O_CREAT, kFileMode);
  if (!file) return std::unexpected(ClientError::io(fmt::format("open {} lock safely", label)));
  if (!state_detail::set_and_validate_regular_file(*file, owner_)) {
    return std::unexpected(
        ClientError::io(fmt::format("{} lock ownership or mode is unsafe", label)));
  }
  auto lock =
      files::lock_file(std::move(*file), files::LockMode::Exclusive, files::LockWait::Block);
  if (!lock) {
    return std::unexpected(ClientError::io(
        fmt::format("lock {}: {}", label, std::strerror(lock.error().error_number))));
  }
  return std::move(*lock);
}

}  // namespace vexo::ns
