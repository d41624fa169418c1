#pragma once

// A stored publication as the registry client reads it: its validated record and an object
// source that opens each object file by digest and size, checking the file again at every open
// (a link, a file of another length or another kind is refused before and after the open).
// While a job runs the submission, its cancellation stops every further open and every further
// read with "Publication stopped locally."; the registry client hashes every byte it reads.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "package_center/jobs.hpp"
#include "package_center/publication/store.hpp"
#include "vexo/registry_client/client.hpp"
#include "vexo/registry_client/object_source.hpp"

namespace vexo::desktop::package_center::publication::store {

inline constexpr std::string_view kSavedObjectChangedText = "Saved publication object changed.";
inline constexpr std::string_view kStoppedLocallyText = "Publication stopped locally.";

using ObjectOpen =
    std::expected<std::unique_ptr<registry_client::ObjectReader>, registry_client::SourceError>;

// An opened stored publication; immutable once opened.
class SavedPublication final : public registry_client::PublicationObjectSource {
 public:
  static TextResult<SavedPublication> open(const std::filesystem::path& app_data_dir,
                                           std::string_view request_digest);

  const Record& record() const { return record_; }
  const std::filesystem::path& directory() const { return directory_; }

  // A reader at the start of the object file, which must be a regular file of `size` bytes.
  ObjectOpen open(std::string_view digest, std::uint64_t size) override;

  // Hands the descriptor of the record's format and a source bound to `job` to the client's
  // submission of that format; its result unchanged.
  template <class Client>
  auto submit_controlled(Client& client, const registry_client::PublisherToken& token,
                         const JobEntry* job);

 private:
  SavedPublication(Record record, std::filesystem::path directory)
      : record_(std::move(record)), directory_(std::move(directory)) {}
  Record record_;
  std::filesystem::path directory_;
};

// The object source of one submission call.
class ControlledSource final : public registry_client::PublicationObjectSource {
 public:
  ControlledSource(SavedPublication& publication, const JobEntry* job)
      : publication_(&publication), job_(job) {}
  ObjectOpen open(std::string_view digest, std::uint64_t size) override;

 private:
  SavedPublication* publication_;
  const JobEntry* job_;
};

// One object's reader while a job runs: each read first checks the job's cancellation.
class ControlledRead final : public registry_client::ObjectReader {
 public:
  ControlledRead(std::unique_ptr<registry_client::ObjectReader> inner, const JobEntry* job)
      : inner_(std::move(inner)), job_(job) {}
  std::expected<std::size_t, registry_client::SourceError> read(std::span<char> buffer) override;

 private:
  std::unique_ptr<registry_client::ObjectReader> inner_;
  const JobEntry* job_;
};

template <class Client>
auto SavedPublication::submit_controlled(Client& client,
                                         const registry_client::PublisherToken& token,
                                         const JobEntry* job) {
  ControlledSource source(*this, job);
  return std::visit(
      [&](const auto& payload) {
        using P = std::decay_t<decltype(payload)>;
        if constexpr (std::is_same_v<P, ns_packages::PublicationDescriptor>) {
          return client.submit_from_source(payload, source, token);
        } else if constexpr (std::is_same_v<P, ns_templates::TemplatePublicationDescriptor>) {
          return client.submit_template_from_source(payload, source, token);
        } else if constexpr (std::is_same_v<P, domain_pack::DomainPackPublicationDescriptor>) {
          return client.submit_domain_pack_from_source(payload, source, token);
        } else {
          return client.submit_model_from_source(payload, source, token);
        }
      },
      record_.descriptor.payload);
}

}  // namespace vexo::desktop::package_center::publication::store
