#pragma once

// A stand-in package registry on loopback: it speaks the submission protocol (create, upload,
// complete, status) for library, model, template and solution descriptors, recomputes every
// request digest, keeps submissions by idempotency key, accepts uploads at URLs it names, and
// spoils one answer of an operation on request so that the client's checks can be shown.
// Over TLS (a certificate the caller made) it is also a registry that Setup trusts: it serves
// its signed name-service descriptor at "/.well-known/vexo-ns", catalog pages scripted by the
// caller at "/api/search", and a published model through the public model service and its
// object store, faithfully or with one tampering.

#include <array>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace httplib {
class Server;
struct Response;
}  // namespace httplib

namespace vexo::stand_in {

enum class RegistryStep {
  Create,
  Upload,
  Complete,
  Status,
  Enroll,
  EnrollmentStatus,
  Descriptor,
  Search,
};

// What to do to the next answer of one step. An empty field keeps the normal part.
struct Spoil {
  std::optional<int> status = std::nullopt;
  std::optional<std::string> content_type = std::nullopt;
  std::optional<std::string> body = std::nullopt;
  // Rewrites the normal JSON body (for identities and states).
  std::function<std::string(std::string)> rewrite = nullptr;
  std::optional<std::string> location = std::nullopt;  // with a 3xx status
  // Header lines added to the answer, in this order.
  std::vector<std::pair<std::string, std::string>> headers = {};
  // No answer at all: the request is held until the registry is destroyed.
  bool silence = false;
  // The request is read, then the connection is closed after the status line and headers,
  // before any byte of the body.
  bool drop = false;
};

// The server's certificate and key (PEM files), for a registry on HTTPS.
struct TlsFiles {
  std::string certificate_file;
  std::string key_file;
};

// What "/.well-known/vexo-ns" serves in place of the descriptor signed by the registry's key.
enum class DescriptorFault {
  None,
  OtherKey,       // a descriptor signed by another key under the same key id
  NotDescriptor,  // a JSON object that is no descriptor
};

// What the public model service and its object store do to the published model.
enum class ModelFault {
  None,
  ObjectElsewhere,  // the manifest object's bytes hash to another digest
  NotCanonical,     // the publication descriptor is served with extra white space
  OtherSigner,      // the release is signed by a key the name service does not publish
  ManifestFirst,    // the descriptor lists the manifest object before the release object
  WrongLength,      // the release object is answered with one byte more than its signed size
};

class StandInRegistry {
 public:
  explicit StandInRegistry(std::string token);
  StandInRegistry(std::string token, TlsFiles tls);
  ~StandInRegistry();
  StandInRegistry(const StandInRegistry&) = delete;
  StandInRegistry& operator=(const StandInRegistry&) = delete;

  // "http://127.0.0.1:PORT", or "https://127.0.0.1:PORT" over TLS.
  std::string endpoint() const;
  // The next answer of `step` is spoiled; later ones are normal again.
  void spoil_next(RegistryStep step, Spoil spoil);
  // The state a completed submission reaches (published by default).
  void set_final_state(std::string state);
  // Forgets which request each submission answered, so that the next create of a request
  // already seen opens another submission with another id (a registry that lost its index).
  void forget_submission_keys();
  // Objects already held by the registry before any submission (as by an earlier release).
  void hold_object(std::string digest);

  // Decides every enrollment received so far: "approved" or "rejected" at `decided_at`. The
  // credential of an approved enrollment is accepted as a publisher token from then on.
  void decide_enrollments(std::string state, std::string decided_at);

  // The name service signs its descriptor with the Ed25519 key of this seed.
  void set_name_service_seed(const std::array<std::byte, 32>& seed);
  // "ed25519:..." of the name service's key: the pin a client needs.
  std::string name_service_fingerprint() const;
  void set_descriptor_fault(DescriptorFault fault);

  // Publishes a model (its canonical manifest bytes) for public resolution: the descriptor
  // advertises the public model service, whose signed answers name an object store under
  // "/models/objects/" holding the publication descriptor, the release signed by the publisher
  // key of `model_publisher_key_pem` and the manifest. Artifacts are not served.
  void publish_model(std::string manifest_bytes);
  void set_model_fault(ModelFault fault);
  // The publisher key that the name service publishes, as PEM.
  std::string model_publisher_key_pem() const;
  // The object paths requested so far ("sha256/<hex>").
  std::vector<std::string> object_requests() const;

  // The catalog: the first page answers a search without a cursor, page N the cursor "N"; any
  // other cursor is a 404. Pages are sent as they are, as JSON.
  void set_search_pages(std::vector<std::string> pages);
  // The query strings of the searches received so far, as sent.
  std::vector<std::string> search_queries() const;

  struct Counts {
    std::size_t creates = 0;
    std::size_t uploads = 0;
    std::size_t completes = 0;
    std::size_t statuses = 0;
    std::size_t enrollments = 0;
    // Uploads that carried an authorization or cookie header.
    std::size_t credential_leaks = 0;
  };
  Counts counts() const;

 private:
  struct Submission;
  void start();
  void serve();
  void serve_setup();
  // Answers `json` unless the step's spoil says otherwise; called with the mutex held.
  void respond(RegistryStep step, httplib::Response& response, int status, std::string json,
               std::string_view type);
  std::string descriptor_json() const;
  void serve_models();
  struct ModelObjects;
  // The published model's objects as the current fault shapes them; called with the mutex held.
  ModelObjects model_objects() const;
  std::string model_resolution(const std::string& coordinate) const;

  std::string token_;
  std::unique_ptr<httplib::Server> server_;
  int port_ = 0;
  std::thread thread_;
  mutable std::mutex mutex_;
  std::map<RegistryStep, Spoil> spoils_;
  std::map<std::string, std::shared_ptr<Submission>> by_key_;
  std::map<std::string, std::shared_ptr<Submission>> by_id_;
  std::set<std::string> objects_;
  // Enrollment receipts (compact JSON) by the request digest's 64 hexadecimal digits.
  std::map<std::string, std::string> receipts_;
  // The credential digest of each enrollment's request, by the same key, and those approved.
  std::map<std::string, std::string> credential_digests_;
  std::set<std::string> enrolled_credentials_;
  std::string final_state_ = "published";
  Counts counts_;
  bool tls_ = false;
  std::array<std::byte, 32> name_service_seed_{};
  DescriptorFault descriptor_fault_ = DescriptorFault::None;
  std::vector<std::string> search_pages_;
  std::vector<std::string> search_queries_;
  std::optional<std::string> model_manifest_;
  ModelFault model_fault_ = ModelFault::None;
  std::vector<std::string> object_requests_;
  bool stopping_ = false;
  std::condition_variable silence_end_;
};

}  // namespace vexo::stand_in
