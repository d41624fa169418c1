#pragma once

// Resolving one exact public model coordinate through a pinned name service: the descriptor
// is fetched from a fixed origin and trusted only through the pinned key fingerprint, the
// advertised public model service is asked for a signed resolution fact, the fact is verified
// and matched against the question, and its catalogue serial is recorded so that an older
// catalogue is never accepted again (anti-rollback).
//
// The fact's own format and checks belong to the model library (public_bootstrap.hpp); the
// resolver adds the descriptor's identity, the exact request and the serial state.

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "vexo/foundation/json.hpp"
#include "vexo/model_core/public_bootstrap.hpp"
#include "vexo/ns_client/clock.hpp"
#include "vexo/ns_client/public_state.hpp"
#include "vexo/ns_client/transport.hpp"
#include "vexo/ns_core/crypto.hpp"
#include "vexo/ns_core/enroll.hpp"
#include "vexo/ns_core/wire.hpp"

namespace vexo::ns {

inline constexpr std::string_view kPublicResolvePath = model::kPublicResolveEndpoint;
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

// Resolves exact public model coordinates through one pinned name service; made for one
// resolution and dropped afterwards. Used from one thread at a time.
class PublicModelResolver {
 public:
  // Checks the origin and the pin and opens the state directory; consumes its arguments.
  static ClientResult<PublicModelResolver> create(PublicModelResolverConfig config,
                                                  std::unique_ptr<Transport> transport,
                                                  std::unique_ptr<Clock> clock);

  // `coordinate` in the form model:publisher/name@version. Fetches and pins the descriptor,
  // asks the advertised service, verifies the signed fact at the clock's time, requires it to
  // answer exactly this coordinate for this name service, and records its catalogue serial
  // before handing back the resolved entry and publisher key. Nothing is written unless the
  // fact was accepted.
  ClientResult<model::ResolvedModel> resolve_exact(std::string_view coordinate) const;

  // Scheme, lower-case host and any non-default port, without a trailing slash.
  const std::string& origin() const { return origin_; }

 private:
  struct TrustedDescriptor {
    Descriptor descriptor;
    AnchorSet anchors;
  };

  PublicModelResolver(std::string origin, std::string pin, std::unique_ptr<Transport> transport,
                      std::unique_ptr<Clock> clock, PublicStateDirectory state);

  ClientResult<TrustedDescriptor> fetch_trusted_descriptor() const;
  ClientResult<std::string> fetch_resolution(std::string_view query) const;
  std::int64_t now() const;

  std::string origin_;
  std::string pinned_fingerprint_;
  std::unique_ptr<Transport> transport_;
  std::unique_ptr<Clock> clock_;
  PublicModelSerialStateDir state_;
};

// The "publicBootstrap" entry of the descriptor's "models" service.
ClientResult<json::Value> public_bootstrap(const Descriptor& descriptor);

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
