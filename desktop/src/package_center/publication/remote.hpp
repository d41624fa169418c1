#pragma once

// The Registry side of code publication: the origin every Registry command normalises, the
// publisher credential file, and the grants that let an operation read the token again later.
// A grant names the file by its canonical path, the digest of its bytes and the origin it was
// granted for; the token itself never leaves this module except to the registry client.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "package_center/publication/publication.hpp"
#include "package_center/publication_grants.hpp"
#include "vexo/foundation/json.hpp"
#include "vexo/registry_client/transport.hpp"

namespace vexo::desktop::package_center {
class PackageCenterState;
}

namespace vexo::desktop::package_center::publication::remote {

inline constexpr std::size_t kCredentialFileMaxBytes = 8192;
inline constexpr std::string_view kHandlePrefix = "publisher-";

inline constexpr std::string_view kCredentialLocationText = "Invalid credential location.";
inline constexpr std::string_view kCredentialDirectoryLabel = "credential directory";
inline constexpr std::string_view kCredentialFileText =
    "Choose a regular publisher credential file of at most 8 KiB, without symlinks.";
inline constexpr std::string_view kCredentialNotTextText =
    "Publisher credentials must be token text.";
inline constexpr std::string_view kCredentialNotTokenText =
    "This file is not a valid publisher token. Choose the credential issued by publisher "
    "enrollment.";
inline constexpr std::string_view kCredentialUnavailableText =
    "Publisher credential is unavailable.";
inline constexpr std::string_view kCredentialChangedText =
    "The publisher credential changed. Choose it again before continuing.";
inline constexpr std::string_view kLocalCredentialText =
    "Choose a local publisher credential file.";
inline constexpr std::string_view kPickerTitlePrefix = "Choose publisher credential for ";

// The origin text trimmed of Unicode white space and parsed; the parser's message unchanged.
TextResult<registry_client::RegistryEndpoint> endpoint(std::string_view origin);

// The origin text without its trailing "/"s.
std::string_view origin_without_slash(std::string_view origin);

struct CredentialFile {
  registry_client::PublisherToken token;
  std::string digest;  // "sha256:" of every byte read, line ends included
};

// Reads and checks a credential file; the token text is never part of a message.
TextResult<CredentialFile> credential(const std::filesystem::path& path);

// The grant table and its answer are the Package Center state's (publication_grants.hpp).
using Credential = PublisherCredential;
using Grant = PublisherCredentialGrant;
using Credentials = PublisherCredentials;
using package_center::kCredentialFilenameText;
using package_center::kMaxCredentialGrants;
using package_center::kNoCredentialText;
using package_center::kOtherDestinationText;
using package_center::kTooManyCredentialsText;

TextResult<Credential> grant_credential(PackageCenterState& state, std::string_view origin,
                                        const std::filesystem::path& path);

// The token of the granted file, read again and refused when the file changed since the grant.
TextResult<registry_client::PublisherToken> authorized_token(PackageCenterState& state,
                                                             std::string_view handle,
                                                             std::string_view origin);

}  // namespace vexo::desktop::package_center::publication::remote

namespace vexo::json {

template <>
struct Record<desktop::package_center::publication::remote::Credential> {
  using C = desktop::package_center::publication::remote::Credential;
  static constexpr std::string_view expectation = "struct Credential";
  static constexpr bool positional = false;
  static constexpr auto fields =
      json::fields(required("handle", &C::handle), required("label", &C::label),
                   required("registryOrigin", &C::registry_origin));
};

}  // namespace vexo::json
