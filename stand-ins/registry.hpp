#pragma once

// A stand-in package registry on loopback: it speaks the submission protocol (create, upload,
// complete, status) for library, model, template and solution descriptors, recomputes every
// request digest, keeps submissions by idempotency key, accepts uploads at URLs it names, and
// spoils one answer of an operation on request so that the client's checks can be shown.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>

namespace httplib {
class Server;
}

namespace vexo::stand_in {

enum class RegistryStep { Create, Upload, Complete, Status, Enroll, EnrollmentStatus };

// What to do to the next answer of one step. An empty field keeps the normal part.
struct Spoil {
  std::optional<int> status = std::nullopt;
  std::optional<std::string> content_type = std::nullopt;
  std::optional<std::string> body = std::nullopt;
  // Rewrites the normal JSON body (for identities and states).
  std::function<std::string(std::string)> rewrite = nullptr;
  std::optional<std::string> location = std::nullopt;  // with a 3xx status
};

class StandInRegistry {
 public:
  explicit StandInRegistry(std::string token);
  ~StandInRegistry();
  StandInRegistry(const StandInRegistry&) = delete;
  StandInRegistry& operator=(const StandInRegistry&) = delete;

  // "http://127.0.0.1:PORT"
  std::string endpoint() const;
  // The next answer of `step` is spoiled; later ones are normal again.
  void spoil_next(RegistryStep step, Spoil spoil);
  // The state a completed submission reaches (published by default).
  void set_final_state(std::string state);
  // Objects already held by the registry before any submission (as by an earlier release).
  void hold_object(std::string digest);

  // Decides every enrollment received so far: "approved" or "rejected" at `decided_at`.
  void decide_enrollments(std::string state, std::string decided_at);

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
  void serve();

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
  std::string final_state_ = "published";
  Counts counts_;
};

}  // namespace vexo::stand_in
