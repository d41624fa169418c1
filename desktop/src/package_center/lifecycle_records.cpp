#include "package_center/lifecycle_records.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>

#include <cerrno>

#include "package_center/text_result.hpp"
#include "vexo/foundation/bytes.hpp"
#include "vexo/foundation/files.hpp"
#include "vexo/foundation/system_error.hpp"

namespace vexo::desktop::package_center {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kPlanKindText = "upgrade plan must be a regular, unsymlinked file";
constexpr std::string_view kPlanSizeText = "upgrade plan exceeds the Package Center size limit";

// The plan's bytes through a link-free open of the entry that was inspected: a swap to a link
// or a FIFO after the inspection is refused on the open, and a file that grew past the bound
// is refused by the read, so no check of the inspection can be escaped.
TextResult<Bytes> read_plan_bytes(const fs::path& path) {
  auto read_failure = [](const std::string& cause) {
    return failure(fmt::format("read upgrade plan: {}", cause));
  };
  const fs::path parent = path.has_parent_path() ? path.parent_path() : fs::path(".");
  files::Fd dir(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir) return read_failure(os_error_text(errno));
  auto file = files::open_entry(dir, path.filename().native(), O_RDONLY);
  if (!file) {
    if (file.error().kind == files::ErrorKind::SymbolicLink)
      return failure(std::string(kPlanKindText));
    return read_failure(files_error_text(file.error()));
  }
  auto opened = files::stat_fd(*file);
  if (!opened) return read_failure(files_error_text(opened.error()));
  if (!S_ISREG(opened->st_mode)) return failure(std::string(kPlanKindText));
  auto bytes = files::read_to_bound(*file, kUpgradePlanMaxBytes);
  if (!bytes) {
    if (bytes.error().kind == files::ErrorKind::TooLarge)
      return failure(std::string(kPlanSizeText));
    return read_failure(files_error_text(bytes.error()));
  }
  return std::move(*bytes);
}

}  // namespace

TextResult<PackageCenterUpgradePlan> read_upgrade_plan_bytes(std::span<const std::byte> bytes) {
  return read_lifecycle_record<PackageCenterUpgradePlan>(as_text(bytes));
}

TextResult<PackageCenterUpgradePlan> read_upgrade_plan(const fs::path& path) {
  struct stat status {};
  if (::lstat(path.c_str(), &status) != 0) {
    return failure(fmt::format("read upgrade plan metadata: {}", os_error_text(errno)));
  }
  if (!S_ISREG(status.st_mode)) return failure(std::string(kPlanKindText));
  if (static_cast<std::uint64_t>(status.st_size) > kUpgradePlanMaxBytes) {
    return failure(std::string(kPlanSizeText));
  }
  auto bytes = read_plan_bytes(path);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  auto plan = read_upgrade_plan_bytes(*bytes);
  if (!plan) return failure(fmt::format("decode upgrade plan: {}", plan.error()));
  if (plan->schema_version != kUpgradePlanSchemaVersion) {
    return failure(fmt::format("unsupported upgrade plan schema {}", plan->schema_version));
  }
  return plan;
}

}  // namespace vexo::desktop::package_center
