#pragma once

// Resolving one exact public model coordinate through a pinned name service: the descriptor
// is fetched from a fixed origin and trusted only through the pinned key fingerprint, the
// advertised public model service is asked for a signed resolution fact, the fact is verified
// and matched against the question, and its catalogue serial is recorded so that an older
// catalogue is never accepted again (anti-rollback).
//
// The fact's own format and checks belong to the model trust subsystem; the resolver reaches
// them through ResolutionVerifier, so it is generic over the resolved model it hands back.

#include <cstdint>
#include <expected>
#include <limits>
#include <memory>
#include <string>
#include <string_view>

#include "vexo/foundation/json.hpp"
#include "vexo/ns_client/clock.hpp"
#include "vexo/ns_client/public_state.hpp"
#include "vexo/ns_client/transport.hpp"
#include "vexo/ns_core/crypto.hpp"
#include "vexo/ns_core/enroll.hpp"
#include "vexo/ns_core/wire.hpp"

namespace vexo::ns {

inline constexpr std::string_view kPublicResolvePath = "/ns/v1/public/models/resolve";
inline constexpr std::string_view kSerialStateFile = "public-model-serial-v1.json";
inline constexpr std::string_view kSerialLockFile = ".public-model-serial-v1.lock";
inline constexpr std::size_t kSerialStateBoundBytes = 8'192;
inline constexpr std::size_t kOriginMaxBytes = 2'048;

struct PublicModelResolverConfig {
  std::string origin;
  std::string pinned_fingerprint;
  std::string state_dir;
};

// The stored anti-rollback state, compact JSON in this member order.
struct SerialState {
  std::string origin;
  std::string pinned_fingerprint;
  std::string ns_id;
  std::uint64_t serial_epoch = 0;
  std::uint64_t serial = 0;

  bool operator==(const SerialState&) const = default;
};

// The serial state of one origin, pin and name-service identity, under its lock.
class PublicModelSerialStateDir {
 public:
  explicit PublicModelSerialStateDir(PublicStateDirectory dir) : dir_(std::move(dir)) {}

  // Records the offered serial if it is higher than the stored one; an equal serial changes
  // nothing; a lower one is a regression.
  ClientResult<void> accept(std::string_view origin, std::string_view pinned_fingerprint,
                            std::string_view ns_id, std::uint64_t epoch,
                            std::uint64_t serial) const;

 private:
  PublicStateDirectory dir_;
};

// A failure of the model trust subsystem's steps: a model error (by its display text), or a
// shape error met while reading the advertisement (the JSON reader's description).
struct ModelStepError {
  enum class Kind : std::uint8_t { Model, Read };
  Kind kind = Kind::Model;
  std::string text;
};

// What a verified resolution fact says, beside the resolved model itself.
template <class Resolved>
struct VerifiedResolution {
  std::string ns_id;
  std::string request;  // the canonical coordinate that was asked for
  std::uint64_t catalog_serial_epoch = 0;
  std::uint64_t catalog_serial = 0;
  Resolved resolved;
};

template <class Resolved>
class ResolutionVerifier {
 public:
  virtual ~ResolutionVerifier() = default;
  // "coordinate=" and the form-encoded canonical coordinate.
  virtual std::expected<std::string, ModelStepError> canonical_query(
      std::string_view coordinate) const = 0;
  // Reads the descriptor's "publicBootstrap" advertisement and checks that it is canonical.
  virtual std::expected<void, ModelStepError> check_advertisement(
      const json::Value& advertisement) const = 0;
  // Verifies the signed fact with the descriptor's anchors at the given time.
  virtual std::expected<VerifiedResolution<Resolved>, ModelStepError> verify_resolution(
      std::string_view body, const AnchorSet& anchors, std::int64_t now) const = 0;
};

// The resolver's steps that do not depend on the resolved model's type.
class PublicModelResolverCore {
 public:
  static ClientResult<PublicModelResolverCore> create(PublicModelResolverConfig config,
                                                      std::unique_ptr<Transport> transport,
                                                      std::unique_ptr<Clock> clock);

  struct TrustedDescriptor {
    Descriptor descriptor;
    AnchorSet anchors;
  };
  ClientResult<TrustedDescriptor> fetch_trusted_descriptor() const;
  // The "publicBootstrap" entry of the descriptor's "models" service.
  static ClientResult<json::Value> public_bootstrap(const Descriptor& descriptor);
  ClientResult<std::string> fetch_resolution(std::string_view query) const;
  std::int64_t now() const;
  ClientResult<void> accept(const std::string& ns_id, std::uint64_t epoch,
                            std::uint64_t serial) const;

  const std::string& origin() const { return origin_; }

 private:
  PublicModelResolverCore(std::string origin, std::string pin, std::unique_ptr<Transport> transport,
                          std::unique_ptr<Clock> clock, PublicStateDirectory state);

  std::string origin_;
  std::string pinned_fingerprint_;
  std::unique_ptr<Transport> transport_;
  std::unique_ptr<Clock> clock_;
  PublicModelSerialStateDir state_;
};

ClientError model_step_failure(const ModelStepError& error);

template <class Resolved>
class PublicModelResolver {
 public:
  // Checks the origin and the pin and opens the state directory.
  static ClientResult<PublicModelResolver> create(
      PublicModelResolverConfig config, std::unique_ptr<Transport> transport,
      std::unique_ptr<Clock> clock, std::unique_ptr<const ResolutionVerifier<Resolved>> verifier) {
    auto core =
        PublicModelResolverCore::create(std::move(config), std::move(transport), std::move(clock));
    if (!core) return std::unexpected(core.error());
    return PublicModelResolver(std::move(*core), std::move(verifier));
  }

  // `coordinate` in the form model:publisher/name@version.
  ClientResult<Resolved> resolve_exact(std::string_view coordinate) const {
    auto query = verifier_->canonical_query(coordinate);
    if (!query) return std::unexpected(model_step_failure(query.error()));
    auto trusted = core_.fetch_trusted_descriptor();
    if (!trusted) return std::unexpected(trusted.error());
    auto advertisement = PublicModelResolverCore::public_bootstrap(trusted->descriptor);
    if (!advertisement) return std::unexpected(advertisement.error());
    if (auto checked = verifier_->check_advertisement(*advertisement); !checked) {
      return std::unexpected(model_step_failure(checked.error()));
    }
    auto body = core_.fetch_resolution(*query);
    if (!body) return std::unexpected(body.error());
    auto fact = verifier_->verify_resolution(*body, trusted->anchors, core_.now());
    if (!fact) return std::unexpected(model_step_failure(fact.error()));
    if (fact->ns_id != trusted->descriptor.ns_id || fact->request != coordinate) {
      return std::unexpected(ClientError::protocol(
          "public model fact does not match its pinned descriptor and exact request"));
    }
    if (auto accepted = core_.accept(trusted->descriptor.ns_id, fact->catalog_serial_epoch,
                                     fact->catalog_serial);
        !accepted) {
      return std::unexpected(accepted.error());
    }
    return std::move(fact->resolved);
  }

  const std::string& origin() const { return core_.origin(); }

 private:
  PublicModelResolver(PublicModelResolverCore core,
                      std::unique_ptr<const ResolutionVerifier<Resolved>> verifier)
      : core_(std::move(core)), verifier_(std::move(verifier)) {}

  PublicModelResolverCore core_;
  std::unique_ptr<const ResolutionVerifier<Resolved>> verifier_;
};

}  // namespace vexo::ns

namespace vexo::json {

template <>
struct Record<ns::SerialState> {
  static constexpr std::string_view expectation = "struct SerialState";
  static constexpr auto fields =
      json::fields(required("origin", &ns::SerialState::origin),
                   required("pinnedFingerprint", &ns::SerialState::pinned_fingerprint),
                   required("nsId", &ns::SerialState::ns_id),
                   required("serialEpoch", &ns::SerialState::serial_epoch),
                   required("serial", &ns::SerialState::serial));
};

}  // namespace vexo::json
