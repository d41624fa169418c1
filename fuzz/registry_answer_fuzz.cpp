// Feeds arbitrary registry answers to the registry client's exchanges: a submission's status,
// a whole submission (create, uploads, complete, status), a publisher enrollment and an
// enrollment's status. The input's first byte picks the exchange; the rest is the series of
// answers the registry gives, in order (fuzz_answers.hpp). Whatever the answers, the client
// ends with an error that has a text or with a result that passed its own checks.

#include <cctype>
#include <cstddef>
#include <cstdint>
#include <string>

#include "../libraries/registry_client/tests/fixtures.hpp"
#include "fuzz_answers.hpp"
#include "fuzz_check.hpp"
#include "vexo/foundation/ed25519.hpp"
#include "vexo/ns_core/clock.hpp"
#include "vexo/registry_client/client.hpp"
#include "vexo/registry_client/enrollment.hpp"
#include "vexo/registry_verifier/enrollment.hpp"

namespace rc = vexo::registry_client;
using vexo::fuzz::check;

namespace {

// Serves both as the time in the enrollment request and as the clock given to the client, so the
// request is exactly zero seconds old when submitted. It must stay valid RFC 3339, since the
// parsed result is dereferenced unchecked.
constexpr std::string_view kRequestedAt = "2026-03-01T12:00:00Z";

// Answers in the order written; a request past the last one gets no response.
class ScriptedTransport {
 public:
  explicit ScriptedTransport(std::vector<vexo::fuzz::Answer> answers)
      : answers_(std::move(answers)) {}

  // The request is ignored: answers depend only on how many sends came before. With two answers,
  // the third send and all later ones fail with NoResponse, and an empty list fails from the
  // first.
  rc::SendResult send(const rc::TransportRequest&) {
    if (next_ == answers_.size()) return std::unexpected(rc::TransportFailure::NoResponse);
    // The answer's headers and body are moved out below, so it can be given only once; advancing
    // next_ here keeps a later send from meeting the emptied entry.
    auto& answer = answers_[next_++];
    rc::Headers headers;
    for (auto& [name, value] : answer.headers) {
      // Header names reach the client in lower case however the input spells them. The cast to
      // unsigned char is needed because tolower is undefined for negative values, which bytes
      // above 127 can give as plain char.
      for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      headers.emplace_back(std::move(name), std::move(value));
    }
    return rc::TransportResponse::make(answer.status, std::move(headers), std::move(answer.body));
  }

 private:
  std::vector<vexo::fuzz::Answer> answers_;
  std::size_t next_ = 0;
};

// Members are initialized in the order declared, so publication must stay above descriptor, which
// is built from it. The parsed constants are dereferenced without a test and must therefore remain
// valid.
struct Fixture {
  rc::testing::Publication publication =
      rc::testing::sample("vexo-extension-release.json", "vexo-extension.json", 1);
  vexo::ns_packages::PublicationDescriptor descriptor =
      rc::testing::library_descriptor(publication);
  rc::RegistryEndpoint endpoint = *rc::RegistryEndpoint::parse("https://registry.example");
  rc::PublisherToken token = *rc::PublisherToken::make("publisher-token");
  // A fixed seed and a fixed time make the same enrollment in every run, so a saved input meets
  // the same request again.
  rc::PublisherEnrollment enrollment = *rc::PublisherEnrollment::from_saved_request(
      *vexo::registry_verifier::build_publisher_enrollment_request(
          "acme", "sha256:" + std::string(64, 'c'), kRequestedAt,
          *vexo::ed25519::PrivateKey::from_seed(vexo::Bytes(32, std::byte{3}))));
  std::int64_t now = *vexo::ns::parse_rfc3339(kRequestedAt);
};

// Built once, on the first input, and shared as const by all later ones, so no input changes what
// the next one sees.
const Fixture& fixture() {
  static const Fixture f;
  return f;
}

void check_error(const rc::ClientError& error) {
  check(!error.message.empty());
}

void run_status(rc::RegistryClient<ScriptedTransport>& client, const Fixture& f) {
  const auto digest = *f.descriptor.request_digest();
  auto status = client.status(
      {std::string(vexo::ns_packages::kSubmissionProtocol), "sub-1", digest}, f.token);
  if (!status) return check_error(status.error());
  check(status->validate().has_value());
  // An answer may be well formed and still describe another submission; a status that is accepted
  // must name the id and digest that were asked for.
  check(status->submission_id == "sub-1" && status->request_digest == digest);
}

void run_submission(rc::RegistryClient<ScriptedTransport>& client, const Fixture& f) {
  // The source is filled anew for each run, so nothing carries over from an earlier submission.
  rc::testing::MemorySource source;
  f.publication.fill(source);
  auto outcome = client.submit_from_source(f.descriptor, source, f.token);
  if (!outcome) return check_error(outcome.error());
  check(outcome->status.validate().has_value());
  // The digest ties the outcome to the descriptor that was submitted.
  check(outcome->status.request_digest == *f.descriptor.request_digest());
}

void run_enrollment(rc::RegistryClient<ScriptedTransport>& client, const Fixture& f) {
  auto receipt = client.submit_publisher_enrollment(f.enrollment, f.now);
  if (!receipt) return check_error(receipt.error());
  // The receipt is judged against the enrollment that was sent and the endpoint the client talks
  // to, not by its form alone.
  check(f.enrollment.validate_receipt(client.endpoint(), *receipt).has_value());
}

void run_enrollment_status(rc::RegistryClient<ScriptedTransport>& client, const Fixture& f) {
  auto receipt = client.publisher_enrollment_status(f.enrollment);
  if (!receipt) return check_error(receipt.error());
  // There are two levels here: the outer one is the error handled above, the inner one may be
  // empty. No receipt is a valid outcome and ends the run without a check.
  if (*receipt) check(f.enrollment.validate_receipt(client.endpoint(), **receipt).has_value());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Without this, data[0] would be read past the end and size - 1 would wrap to a huge length.
  if (size == 0) return 0;
  const Fixture& f = fixture();
  // Each input gets its own client and transport, so the answers are always played from the first.
  rc::RegistryClient<ScriptedTransport> client(
      f.endpoint,
      ScriptedTransport(vexo::fuzz::answers_of(vexo::fuzz::text_of(data + 1, size - 1))));
  // A first byte of 6 gives 6 % 4 = 2, an enrollment. Changing the divisor or the order of the
  // cases makes saved inputs run a different exchange.
  switch (data[0] % 4) {
    case 0:
      run_status(client, f);
      break;
    case 1:
      run_submission(client, f);
      break;
    case 2:
      run_enrollment(client, f);
      break;
    default:
      run_enrollment_status(client, f);
      break;
  }
  return 0;
}
