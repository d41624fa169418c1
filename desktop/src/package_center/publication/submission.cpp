/*
 * Runs one exchange with a registry for a saved publication and keeps its progress in a durable
 * record, so that an interrupted attempt remains visible. The controlled run takes the attempt's
 * lock, reads the earlier record, writes an in-flight record, contacts the registry and then
 * writes the outcome under the same name. That order matters: the lock keeps attempt numbers from
 * colliding, and the early write leaves a trace if the process dies during the exchange.
 * Inspection reads the same record without taking the lock.
 */
#include "package_center/publication/submission.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <limits>

#include "package_center/publication/remote.hpp"
#include "package_center/publication/store_source.hpp"
#include "package_center/workspace.hpp"
#include "vexo/foundation/digest.hpp"
#include "vexo/foundation/utf8.hpp"

namespace vexo::desktop::package_center::publication::submission {
namespace fs = std::filesystem;

namespace {

// An absent status passes, since a failure may come without an HTTP response; both bounds are
// inclusive.
bool http_status_in_range(const std::optional<std::uint16_t>& status) {
  return !status || (*status >= 100 && *status <= 599);
}

Retry retry_of(registry_client::RetryAdvice advice) {
  using A = registry_client::RetryAdvice;
  switch (advice) {
    case A::SameHttpRequest:
      return Retry::SameHttpRequest;
    case A::SameSubmission:
      return Retry::SameSubmission;
    case A::ChangeRequest:
      return Retry::ChangeRequest;
    case A::DoNotRetry:
      return Retry::DoNotRetry;
  }
  // Reached only by a value outside the enumerators, which then gets the answer that invites no
  // further request.
  return Retry::DoNotRetry;
}

// The directory itself, opened without following a final link.
TextResult<files::Fd> open_dir(const fs::path& path, std::string_view text) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return failure(text);
  return files::Fd(fd);
}

TextResult<void> create_one(const fs::path& path) {
  // An existing entry counts as success, so later attempts for the same origin and digest reuse
  // the directory.
  if (::mkdir(path.c_str(), 0777) != 0 && errno != EEXIST) return failure(kCreateStorageText);
  return {};
}

}  // namespace

Failure Failure::from(const registry_client::ClientError& error) {
  // The message is cut to the limit that validate enforces; a longer one would make the record of
  // the failure itself impossible to save.
  return Failure{.message = std::string(utf8_prefix(error.message, kFailureMessageMaxBytes)),
                 .retry = retry_of(error.retry),
                 .http_status = error.http_status};
}

// Checks a record against the origin and receipt the caller expects, then its fields against one
// another. Both read and write go through it, so a record breaking these rules is neither accepted
// from disk nor saved.
TextResult<void> Record::validate(std::string_view origin,
                                  const PublicationPreparation& saved) const {
  if (schema_version != kSchemaVersion || registry_origin != origin || preparation != saved) {
    return failure(kInvalidStateText);
  }
  // An observed record needs a status and no error, an in-flight one must have no error, and the
  // other phases must have one. For example, NeedsRecovery without an error gives true == false
  // and is refused.
  const bool error_fits = phase == Phase::Observed
                              ? (last_status && !error)
                              : (!error.has_value() == (phase == Phase::InFlight));
  // A status and its observation time exist together or not at all, and a status query needs an
  // earlier status to ask about. Zero is refused for the attempt number and for both times.
  if (attempt_number == 0 || updated_at_ms == 0 ||
      last_status.has_value() != last_observed_at_ms.has_value() ||
      (last_observed_at_ms && *last_observed_at_ms == 0) ||
      (!last_status && operation == Operation::Status) || !error_fits) {
    return failure(kInvalidStateText);
  }
  if (last_status) {
    if (!last_status->validate()) return failure(kInvalidStatusText);
    if (last_status->request_digest != preparation.request_digest) {
      return failure(kOtherRequestStatusText);
    }
  }
  if (error && (error->message.size() > kFailureMessageMaxBytes ||
                !http_status_in_range(error->http_status))) {
    return failure(kInvalidFailureText);
  }
  return {};
}

std::string attempt_name(std::string_view origin, std::string_view request_digest) {
  return domain_name(kAttemptDomain, origin, request_digest);
}

// The NUL bytes mark where each part ends: without them "ab" with "c" would hash like "a" with
// "bc". Hashing also keeps the characters of the origin out of the file name.
std::string domain_name(std::string_view domain, std::string_view origin,
                        std::string_view request_digest) {
  std::string framed(domain);
  framed.push_back('\0');
  framed.append(origin);
  framed.push_back('\0');
  framed.append(request_digest);
  return sha256_hex(std::string_view(framed));
}

TextResult<fs::path> directory(const fs::path& app_data_dir, std::string_view origin,
                               std::string_view request_digest, bool create) {
  const fs::path attempts = app_data_dir / kAttemptsDirName;
  const fs::path path = attempts / attempt_name(origin, request_digest);
  // Checked before anything is created, so that no directory is made through a linked parent.
  if (auto checked = reject_symlinked_package_parent(path, kSubmissionLabel); !checked) {
    return std::unexpected(std::move(checked.error()));
  }
  if (!create) return path;
  std::error_code error;
  fs::create_directories(attempts, error);
  if (error) return failure(kCreateStorageText);
  // Each new directory entry is made durable by flushing the directory that holds it: first the
  // data directory for the attempts directory, then the attempts directory for this attempt.
  if (auto synced = sync_directory(app_data_dir); !synced) return std::unexpected(synced.error());
  if (auto made = create_one(path); !made) return std::unexpected(made.error());
  if (auto synced = sync_directory(attempts); !synced) return std::unexpected(synced.error());
  return path;
}

TextResult<void> sync_directory(const fs::path& path) {
  auto dir = open_dir(path, kSyncStorageText);
  if (!dir) return std::unexpected(dir.error());
  if (!files::sync(*dir)) return failure(kSyncStorageText);
  return {};
}

// A clock set before the epoch gives 0, which validate refuses, so such an attempt stops at its
// first write, before any request. The clock may also step backwards, so times of successive
// attempts need not increase.
std::uint64_t now_ms() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  if (since.count() < 0) return 0;
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  return static_cast<std::uint64_t>(ms);
}

TextResult<AttemptLock> AttemptLock::acquire(const fs::path& attempt_dir) {
  if (auto checked = reject_symlinked_package_parent(attempt_dir, kLockDirectoryLabel); !checked) {
    return std::unexpected(std::move(checked.error()));
  }
  const fs::path path = attempt_dir / kLockFileName;
  struct stat status {};
  // A missing lock file is fine, because the open below creates it; another kind of file is
  // refused before it is opened.
  if (::lstat(path.c_str(), &status) != 0) {
    if (errno != ENOENT) return failure(kInspectLockText);
  } else if (!S_ISREG(status.st_mode)) {
    return failure(kLockNotRegularText);
  }
  const int raw =
      ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0666);
  if (raw < 0) return failure(kOpenLockText);
  files::Fd fd(raw);
  // The kind is checked again on the descriptor, since the path may have changed after the lstat.
  auto opened = files::stat_fd(fd);
  if (!opened) return failure(kInspectOpenLockText);
  if (!S_ISREG(opened->st_mode)) return failure(kOpenLockNotRegularText);
  // A second attempt on the same directory fails at once instead of waiting. The returned object
  // owns the locked descriptor and must outlive the work it protects.
  auto locked = files::lock_file(std::move(fd), files::LockMode::Exclusive, files::LockWait::Try);
  if (!locked) return failure(kLockBusyText);
  return AttemptLock(std::move(*locked));
}

TextResult<std::optional<Record>> read(const fs::path& attempt_dir, std::string_view origin,
                                       const PublicationPreparation& saved) {
  const fs::path path = attempt_dir / kRecordFileName;
  struct stat status {};
  if (::lstat(path.c_str(), &status) != 0) {
    // An empty optional means no attempt was recorded, which includes a missing attempt directory.
    // An unreadable or invalid record is an error instead, so it is not mistaken for a first
    // attempt and overwritten.
    if (errno == ENOENT) return std::optional<Record>();
    return failure(kInspectRecordText);
  }
  auto bytes = bounded_file(path, kRecordMaxBytes);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  auto record = json::read_document<Record>(as_text(*bytes));
  if (!record) return failure(kUnreadableRecordText);
  if (auto valid = record->validate(origin, saved); !valid) {
    return std::unexpected(std::move(valid.error()));
  }
  return std::optional<Record>(std::move(*record));
}

TextResult<void> write(const fs::path& attempt_dir, const Record& record) {
  if (auto checked = reject_symlinked_package_parent(attempt_dir, kSubmissionLabel); !checked) {
    return checked;
  }
  // Comparing the record with its own origin and receipt makes those two tests hold trivially;
  // what counts here are the remaining rules.
  if (auto valid = record.validate(record.registry_origin, record.preparation); !valid) {
    return valid;
  }
  return write_durable(attempt_dir, kRecordFileName, json::to_compact(record), kRecordMaxBytes,
                       {.limit = kRecordLimitText,
                        .stage = kStageText,
                        .save = kSaveText,
                        .commit = kCommitText,
                        .sync = kSyncStorageText});
}

// Writes a temporary file in the target directory, flushes it, renames it to its final name and
// flushes the directory. Flushing the content before the rename keeps the final name from pointing
// at incomplete data after a crash.
TextResult<void> write_durable(const fs::path& dir_path, std::string_view name,
                               std::string_view bytes, std::size_t max_bytes,
                               const WriteTexts& texts) {
  if (bytes.size() > max_bytes) return failure(texts.limit);
  auto dir = open_dir(dir_path, texts.stage);
  if (!dir) return std::unexpected(dir.error());
  auto staged = files::create_temporary(*dir, name, 0600);
  if (!staged) return failure(texts.stage);
  // The result of the removal is ignored, so the caller gets the text of the step that failed.
  const auto discard = [&](std::string_view text) {
    (void)files::remove_entry(*dir, staged->name);
    return failure(text);
  };
  if (!files::write_all(staged->fd, as_bytes(bytes)) || !files::sync(staged->fd)) {
    return discard(texts.save);
  }
  staged->fd.reset();
  if (!files::rename_entry(*dir, staged->name, name)) return discard(texts.commit);
  // The rename has already happened, so a failure here is reported although the new content is in
  // place, and there is no temporary file left to remove.
  if (!files::sync(*dir)) return failure(texts.sync);
  return {};
}

TextResult<std::optional<Record>> inspect(const fs::path& app_data_dir,
                                          std::string_view request_digest,
                                          std::string_view origin) {
  auto saved = store::SavedPublication::open(app_data_dir, request_digest);
  if (!saved) return std::unexpected(std::move(saved.error()));
  // The origin is normalised as in the controlled run; otherwise a trailing slash would hash to a
  // different directory and the record would not be found.
  const std::string_view normalised = remote::origin_without_slash(origin);
  auto dir = directory(app_data_dir, normalised, request_digest, false);
  if (!dir) return std::unexpected(std::move(dir.error()));
  return read(*dir, normalised, saved->record().receipt);
}

void end_registry_job(PackageCenterJobSnapshot& s, bool observed, bool stopped,
                      const JobEndTexts& texts) {
  // An observed result wins over a stop: with both flags set the job ends as completed at 100, not
  // as cancelled.
  if (observed) {
    s.phase = PackageCenterJobPhase::Completed;
    s.progress_percent = 100;
    s.message = std::string(texts.observed);
  } else {
    s.phase = stopped ? PackageCenterJobPhase::Cancelled : PackageCenterJobPhase::Failed;
    s.progress_percent = 0;
    s.message = std::string(stopped ? texts.stopped : texts.needs_attention);
  }
}

registry_client::SendResult ObservedTransport::send(
    const registry_client::TransportRequest& request) {
  // Returning before the sent flag is set lets a cancelled attempt count as failed before any
  // request. The flag is set ahead of the inner send, so a request that breaks off midway counts
  // as sent, and it stays set for the later requests of the attempt.
  if (store::cancellation_requested(job_)) {
    return std::unexpected(registry_client::TransportFailure::NoResponse);
  }
  *sent_ = true;
  // A cancellation also ends the request in flight, however its peer keeps it going.
  inner_->stop_when([job = job_] { return store::cancellation_requested(job); });
  return inner_->send(request);
}

namespace {

using StatusResult = registry_client::ClientResult<ns_packages::SubmissionStatusResponse>;

// Step 8: the one exchange of the attempt.
StatusResult exchange(store::SavedPublication& saved,
                      const registry_client::RegistryEndpoint& endpoint,
                      ObservedTransport transport, const registry_client::PublisherToken& token,
                      const std::optional<registry_client::SubmissionStatusRequest>& status_request,
                      const JobEntry* job) {
  // The transport may be copied freely, because the copies point to the same sent flag, which the
  // caller reads after the exchange.
  registry_client::RegistryClient<ObservedTransport> client(endpoint, transport);
  if (status_request) return client.status(*status_request, token);
  auto outcome = saved.submit_controlled(client, token, job);
  if (!outcome) return std::unexpected(std::move(outcome.error()));
  return std::move(outcome->status);
}

// Steps 10 and 11: the announcing record turned into the outcome.
void conclude(Record& record, const StatusResult& result, bool sent, const JobEntry* job) {
  if (!result) {
    // Once a request was sent, the registry may have acted on it even though no usable answer came
    // back, so the attempt needs recovery. A status from an earlier attempt stays in the record
    // and can still be queried.
    record.phase = sent ? Phase::NeedsRecovery : Phase::FailedBeforeRequest;
    record.error = store::cancellation_requested(job)
                       ? Failure{.message = std::string(kStoppedSafelyText),
                                 .retry = Retry::SameSubmission,
                                 .http_status = std::nullopt}
                       : Failure::from(result.error());
    return;
  }
  // A different submission id is not adopted: the earlier status and its time are kept, and the
  // new answer is dropped.
  if (record.last_status && record.last_status->submission_id != result->submission_id) {
    record.phase = Phase::NeedsRecovery;
    record.error = Failure{.message = std::string(kOtherIdentityText),
                           .retry = Retry::DoNotRetry,
                           .http_status = std::nullopt};
    return;
  }
  record.phase = Phase::Observed;
  record.last_status = *result;
  record.last_observed_at_ms = record.updated_at_ms;
}

}  // namespace

// A failed exchange still returns a record, with the failure inside it. The error result is for
// local problems such as a busy lock or a failed write, and the last of these can occur after the
// registry was contacted.
TextResult<Record> execute_controlled(const fs::path& app_data_dir, std::string_view request_digest,
                                      const registry_client::RegistryEndpoint& endpoint,
                                      registry_client::RegistryHttpTransport& http,
                                      const registry_client::PublisherToken& token,
                                      Operation operation, const JobEntry* job) {
  auto saved = store::SavedPublication::open(app_data_dir, request_digest);
  if (!saved) return std::unexpected(std::move(saved.error()));
  const std::string origin(remote::origin_without_slash(endpoint.origin()));
  auto dir = directory(app_data_dir, origin, request_digest, true);
  if (!dir) return std::unexpected(std::move(dir.error()));
  auto lock = AttemptLock::acquire(*dir);
  if (!lock) return std::unexpected(std::move(lock.error()));
  const PublicationPreparation& receipt = saved->record().receipt;
  // Read only once the lock is held, so two runs cannot derive the same attempt number from one
  // record.
  auto existing = read(*dir, origin, receipt);
  if (!existing) return std::unexpected(std::move(existing.error()));

  std::optional<registry_client::SubmissionStatusRequest> status_request;
  if (operation == Operation::Status) {
    if (!*existing || !(*existing)->last_status) return failure(kNoIdentityText);
    status_request = registry_client::SubmissionStatusRequest{
        .protocol = std::string(kStatusProtocol),
        .submission_id = (*existing)->last_status->submission_id,
        .request_digest = std::string(request_digest)};
  }
  std::uint64_t attempt = 1;
  if (*existing) {
    // Adding one to the maximum would wrap to 0, which validate refuses. Otherwise a first attempt
    // gets 1 and a record at 3 leads to 4.
    if ((*existing)->attempt_number == std::numeric_limits<std::uint64_t>::max()) {
      return failure(kAttemptsExhaustedText);
    }
    attempt = (*existing)->attempt_number + 1;
  }
  // The last status and its time are carried over, so an attempt that is cut short does not lose
  // the submission id that a later status query needs.
  Record record{.schema_version = kSchemaVersion,
                .registry_origin = origin,
                .preparation = receipt,
                .operation = operation,
                .phase = Phase::InFlight,
                .attempt_number = attempt,
                .updated_at_ms = now_ms(),
                .last_status = *existing ? (*existing)->last_status : std::nullopt,
                .last_observed_at_ms = *existing ? (*existing)->last_observed_at_ms : std::nullopt,
                .error = std::nullopt};
  // Must succeed before the exchange: without it a crash after sending would leave no sign that
  // the registry may have received something.
  if (auto announced = write(*dir, record); !announced) {
    return std::unexpected(std::move(announced.error()));
  }

  bool sent = false;
  const StatusResult result =
      exchange(*saved, endpoint, ObservedTransport(http, job, sent), token, status_request, job);
  record.updated_at_ms = now_ms();
  conclude(record, result, sent, job);
  if (job) {
    update_job(*job, PackageCenterJobPhase::Synchronizing, kSavingProgressPercent,
               std::string(kSavingObservationText));
  }
  // A status that fails validate, such as one for another request digest, is refused here, and the
  // in-flight record then stays on disk.
  if (!write(*dir, record)) return failure(kFinalWriteText);
  return record;
}

}  // namespace vexo::desktop::package_center::publication::submission
