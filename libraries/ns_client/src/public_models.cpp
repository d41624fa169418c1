/*
 * Resolves one model coordinate in a chain in which each step relies on the one before. create
 * checks the configuration and opens the state directory; resolve_exact then fetches the
 * descriptor, ties it to the pin, requests the signed fact, verifies it with the descriptor's
 * anchors and passes its serial to the state directory. A failure at any step ends the chain with
 * a ClientError. The serial file is the only thing that lasts from one resolver to the next.
 */
#include "vexo/ns_client/public_models.hpp"

#include <algorithm>
#include <limits>

#include "vexo/foundation/text.hpp"
#include "vexo/foundation/url.hpp"

namespace vexo::ns {
namespace {

constexpr std::string_view kStateLabel = "public model state";
constexpr std::string_view kSerialLabel = "public model serial state";

// Returns the parsed URL's normalized origin instead of the caller's text. accept compares origins
// byte for byte with the stored one, so spellings that differ only in host case or a trailing
// slash must end up the same.
ClientResult<std::string> checked_origin(std::string_view origin) {
  if (origin.empty() || origin.size() > kOriginMaxBytes ||
      trim_unicode_whitespace(origin) != origin) {
    return std::unexpected(ClientError::configuration("public NS origin is invalid"));
  }
  auto url = parse_url(origin);
  if (!url) {
    return std::unexpected(ClientError::configuration("public NS origin is not an absolute URL"));
  }
  // A lone "/" counts as no path. User name, password, query and fragment are refused rather than
  // dropped, so the caller learns that part of the input would have been ignored.
  if (!url->has_host() || url->opaque_path || !url->username.empty() || !url->password.empty() ||
      url->query || url->fragment || !(url->path.empty() || url->path == "/")) {
    return std::unexpected(ClientError::configuration(
        "public NS URL must be a fixed origin without path or credentials"));
  }
  // Plain HTTP passes only for a literal loopback host; every other scheme but https fails here.
  if (url->scheme != "https" && !(url->scheme == "http" && url->is_loopback_literal())) {
    return std::unexpected(ClientError::configuration(
        "public model bootstrap requires HTTPS (literal loopback HTTP is test-only)"));
  }
  return url->origin();
}

// Checks the form of the pin only. Whether it belongs to the name service is settled later by
// trust_descriptor_via_pin.
ClientResult<void> check_pin(std::string_view pin) {
  if (!pin.starts_with(kFingerprintPrefix) || pin.size() <= kFingerprintPrefix.size()) {
    return std::unexpected(ClientError::configuration("public NS pin must be ed25519"));
  }
  auto is_url_safe = [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_';
  };
  auto encoded = pin.substr(kFingerprintPrefix.size());
  // The length is that of the whole pin with its prefix, while the alphabet test covers only the
  // part after the prefix.
  if (pin.size() != kFingerprintLength ||
      !std::all_of(encoded.begin(), encoded.end(), is_url_safe)) {
    return std::unexpected(ClientError::configuration("public NS pin encoding is invalid"));
  }
  return {};
}

ClientError models_failure(const model::ModelError& error) {
  return ClientError::models(error.text());
}

}  // namespace

// Reads, compares and writes under one lock held until return. Without it, two processes could
// both pass the comparison against the same old serial, and the one writing last could leave the
// lower serial in the file.
ClientResult<void> PublicModelSerialStateDir::accept(std::string_view origin,
                                                     std::string_view pinned_fingerprint,
                                                     std::string_view ns_id, std::uint64_t epoch,
                                                     std::uint64_t serial) const {
  auto lock = dir_.lock_exclusive(kSerialLockFile, kSerialLabel);
  if (!lock) return std::unexpected(lock.error());
  auto stored_bytes = dir_.read_bounded(kSerialStateFile, kSerialStateBoundBytes, kSerialLabel);
  if (!stored_bytes) return std::unexpected(stored_bytes.error());

  if (*stored_bytes) {
    auto stored = json::read_document<SerialState>(**stored_bytes);
    if (!stored) {
      return std::unexpected(
          ClientError::io("decode public model serial state: " + stored.error().text()));
    }
    // Re-encoding must reproduce the stored bytes exactly, so a file that parses but has extra
    // spaces or another member order is refused. Empty names and zero numbers are refused too. An
    // invalid file is an error and is not treated as a first use, which would forget the recorded
    // serial.
    if (json::to_compact(*stored) != **stored_bytes || stored->origin.empty() ||
        stored->pinned_fingerprint.empty() || stored->ns_id.empty() || stored->serial_epoch == 0 ||
        stored->serial == 0) {
      return std::unexpected(ClientError::io("public model serial state is invalid"));
    }
    // One directory serves one origin, pin and identity. A different one fails instead of
    // overwriting the file, since that would erase the serial recorded for the first.
    if (stored->origin != origin || stored->pinned_fingerprint != pinned_fingerprint ||
        stored->ns_id != ns_id) {
      return std::unexpected(ClientError::configuration(
          "public model state is bound to another origin, pin, or NS identity"));
    }
    const SerialId cached{stored->serial_epoch, stored->serial};
    const SerialId offered{epoch, serial};
    if (offered < cached) {
      return std::unexpected(ClientError::ns(NsError::serial_regression(cached, offered)));
    }
    // Returning here leaves the file untouched when the same catalogue is seen again.
    if (offered == cached) return {};
  }

  // Reached with a higher serial or with no stored file; in the second case the offered serial
  // becomes the baseline for later calls.
  const SerialState next{std::string(origin), std::string(pinned_fingerprint), std::string(ns_id),
                         epoch, serial};
  // The serial lock is held: no other writer of the state can be mid-write.
  return dir_.write_atomic(kSerialStateFile, json::to_compact(next), kSerialStateBoundBytes,
                           kSerialLabel, files::StaleTemporaries::RemoveAll);
}

PublicModelResolver::PublicModelResolver(std::string origin, std::string pin,
                                         std::unique_ptr<Transport> transport,
                                         std::unique_ptr<Clock> clock, PublicStateDirectory state)
    : origin_(std::move(origin)),
      pinned_fingerprint_(std::move(pin)),
      transport_(std::move(transport)),
      clock_(std::move(clock)),
      state_(std::move(state)) {}

// The origin and pin are checked before the directory is opened, so bad configuration fails
// without touching state_dir.
ClientResult<PublicModelResolver> PublicModelResolver::create(PublicModelResolverConfig config,
                                                              std::unique_ptr<Transport> transport,
                                                              std::unique_ptr<Clock> clock) {
  auto origin = checked_origin(config.origin);
  if (!origin) return std::unexpected(origin.error());
  if (auto pin = check_pin(config.pinned_fingerprint); !pin) return std::unexpected(pin.error());
  auto state = PublicStateDirectory::open(std::move(config.state_dir), kStateLabel);
  if (!state) return std::unexpected(state.error());
  return PublicModelResolver(std::move(*origin), std::move(config.pinned_fingerprint),
                             std::move(transport), std::move(clock), std::move(*state));
}

ClientResult<model::ResolvedModel> PublicModelResolver::resolve_exact(
    std::string_view coordinate) const {
  // Built before any request, so a coordinate refused here causes no network traffic.
  auto query = model::canonical_public_model_query({std::string(coordinate)});
  if (!query) return std::unexpected(models_failure(query.error()));
  auto trusted = fetch_trusted_descriptor();
  if (!trusted) return std::unexpected(trusted.error());
  // A reference into trusted, which must therefore stay alive and unmoved until accept has run.
  const auto& ns_id = trusted->descriptor.ns_id;
  auto entry = public_bootstrap(trusted->descriptor);
  if (!entry) return std::unexpected(entry.error());
  auto advertisement = model::PublicModelBootstrapAdvertisement::from_value(*entry);
  if (!advertisement) {
    return std::unexpected(
        ClientError::protocol("public model advertisement: " + advertisement.error().text()));
  }
  if (auto valid = advertisement->validate(); !valid) {
    return std::unexpected(models_failure(valid.error()));
  }
  auto body = fetch_resolution(*query);
  if (!body) return std::unexpected(body.error());
  auto claim = model::verify_public_model_resolution(*body, trusted->anchors, now());
  if (!claim) return std::unexpected(models_failure(claim.error()));
  // Verification is given the anchors and the time but not the question, so a validly signed fact
  // about another coordinate would get through it. This comparison ties the answer to the request
  // and to the pinned descriptor.
  if (claim->ns_id != ns_id || claim->request.coordinate != coordinate) {
    return std::unexpected(ClientError::protocol(
        "public model fact does not match its pinned descriptor and exact request"));
  }
  // Kept as the last step that can fail: a fact refused earlier must not advance the stored
  // serial, and a serial that is refused or cannot be stored withholds the model.
  if (auto accepted = state_.accept(origin_, pinned_fingerprint_, ns_id,
                                    claim->catalog_serial_epoch, claim->catalog_serial);
      !accepted) {
    return std::unexpected(accepted.error());
  }
  return claim->resolved_model();
}

// The body is parsed before it is trusted, because the pin check works on the parsed descriptor.
// Descriptor and anchors leave together, and only after that check has succeeded.
ClientResult<PublicModelResolver::TrustedDescriptor> PublicModelResolver::fetch_trusted_descriptor()
    const {
  auto body = transport_->get_public_descriptor(origin_, kPublicAnswerBoundBytes);
  if (!body) return std::unexpected(body.error());
  auto descriptor = read_descriptor(*body);
  if (!descriptor) {
    return std::unexpected(
        ClientError::protocol("public NS descriptor: " + descriptor.error().text()));
  }
  auto anchors = trust_descriptor_via_pin(*descriptor, pinned_fingerprint_);
  if (!anchors) return std::unexpected(ClientError::ns(anchors.error()));
  return TrustedDescriptor{std::move(*descriptor), std::move(*anchors)};
}

// A "models" service that is not a JSON object is treated like a missing one. The entry is
// returned by value, so it does not depend on the descriptor's lifetime.
ClientResult<json::Value> public_bootstrap(const Descriptor& descriptor) {
  auto models = descriptor.services.find("models");
  if (models == descriptor.services.end() || !models->second.is_object()) {
    return std::unexpected(
        ClientError::configuration("pinned descriptor does not advertise models"));
  }
  const json::Value* bootstrap = models->second.find("publicBootstrap");
  if (bootstrap == nullptr) {
    return std::unexpected(
        ClientError::configuration("pinned descriptor is not a public model provider"));
  }
  return *bootstrap;
}

// The query is appended as it stands, so it must already be in URL form; resolve_exact passes the
// canonical one.
ClientResult<std::string> PublicModelResolver::fetch_resolution(std::string_view query) const {
  std::string path(kPublicResolvePath);
  path += "?";
  path += query;
  return transport_->get_public_service(origin_, path, kPublicAnswerBoundBytes);
}

// Clamped before the cast, since a clock value above the signed maximum would otherwise turn
// negative and put the verification time before the epoch.
std::int64_t PublicModelResolver::now() const {
  return static_cast<std::int64_t>(
      std::min<std::uint64_t>(clock_->now(), std::numeric_limits<std::int64_t>::max()));
}

}  // namespace vexo::ns
