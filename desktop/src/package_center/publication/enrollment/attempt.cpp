/*
 * Loads and stores the attempt record of an enrollment, with the same validation in both
 * directions. read and write both call Record::validate, which first applies the field rules in
 * consistent and then has the signed request check a stored receipt. The Binding supplies the
 * values the record must agree with, and its request must not be null, as it is dereferenced
 * without a test.
 */
#include "package_center/publication/enrollment/attempt.hpp"

#include <sys/stat.h>

#include <cerrno>

#include "package_center/publication/enrollment.hpp"
#include "package_center/publication/remote.hpp"
#include "package_center/workspace.hpp"

namespace vexo::desktop::package_center::publication::enrollment::attempt {
namespace fs = std::filesystem;

namespace {

// Holds when the record belongs to this enrollment and its optional fields fit its phase and each
// other.
bool consistent(const Record& r, const Binding& saved) {
  using submission::Phase;
  const std::string origin(remote::origin_without_slash(saved.endpoint.origin()));
  const std::string& digest = saved.request->verified().request_digest;
  // A failure needs a message of 1 to 1024 bytes; an empty one does not count.
  const bool error_fits = r.error && !r.error->empty() && r.error->size() <= kErrorMaxBytes;
  // Stays false for a phase value that no case handles.
  bool by_phase = false;
  switch (r.phase) {
    case Phase::InFlight:
      // The outcome is still open, so neither an error nor a status may be present; results of
      // earlier checks may stay.
      by_phase = !r.error && !r.http_status;
      break;
    case Phase::Observed:
      // The check must be the latest change: checked at 1700 but updated at 1701 is refused.
      by_phase = r.last_check && r.last_checked_at_ms && !r.error &&
                 *r.last_checked_at_ms == r.updated_at_ms;
      break;
    case Phase::FailedBeforeRequest:
    case Phase::NeedsRecovery:
      by_phase = error_fits;
      break;
  }
  // Each result comes with its time, and a receipt needs a check. Found requires a receipt, but a
  // receipt may stay beside a later Missing.
  return r.schema_version == 1 && r.enrollment_id == identity(origin, digest) &&
         r.registry_origin == origin && r.request_digest == digest && r.attempt_number >= 1 &&
         r.updated_at_ms >= 1 && r.last_receipt.has_value() == r.last_receipt_at_ms.has_value() &&
         r.last_check.has_value() == r.last_checked_at_ms.has_value() &&
         (!r.last_receipt_at_ms || *r.last_receipt_at_ms >= 1) &&
         (!r.last_checked_at_ms || *r.last_checked_at_ms >= 1) &&
         (!r.last_receipt_at_ms || r.last_check) &&
         (r.last_receipt || r.last_check != Observation::Found) && by_phase &&
         (!r.http_status || (*r.http_status >= 100 && *r.http_status <= 599));
}

}  // namespace

TextResult<void> Record::validate(const Binding& saved) const {
  if (!consistent(*this, saved)) return failure(kInconsistentText);
  if (last_receipt && !saved.request->validate_receipt(saved.endpoint, *last_receipt)) {
    return failure(kReceiptMismatchText);
  }
  return {};
}

TextResult<std::optional<Record>> read(const Binding& saved) {
  const fs::path path = saved.directory / kFileName;
  struct stat status {};
  // Separates "no attempt yet" from a failure. lstat does not follow links, so a dangling link
  // counts as present and is not taken for an absent file.
  if (::lstat(path.c_str(), &status) != 0) {
    if (errno == ENOENT) return std::optional<Record>();
    return failure(kInspectText);
  }
  auto bytes = bounded_file(path, kMaxBytes);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  auto record = json::read_document<Record>(as_text(*bytes));
  if (!record) return failure(kUnreadableText);
  // A well-formed record copied from another enrollment fails here, since its enrollment_id
  // differs.
  if (auto valid = record->validate(saved); !valid) return std::unexpected(valid.error());
  return std::optional<Record>(std::move(*record));
}

TextResult<void> write(const Binding& saved, const Record& record) {
  // Checked before the disk is touched, so a record that read would find inconsistent does not
  // replace a good one.
  if (auto valid = record.validate(saved); !valid) return valid;
  if (auto checked = reject_symlinked_package_parent(saved.directory, kStorageLabel); !checked) {
    return checked;
  }
  return submission::write_durable(saved.directory, kFileName, json::to_compact(record), kMaxBytes,
                                   {.limit = kLimitText,
                                    .stage = kStageText,
                                    .save = kSaveText,
                                    .commit = kCommitText,
                                    .sync = kSyncStorageText});
}

std::uint64_t now_ms() {
  return submission::now_ms();
}

}  // namespace vexo::desktop::package_center::publication::enrollment::attempt
