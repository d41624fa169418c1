#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "fixtures.hpp"
#include "registry.hpp"
#include "vexo/foundation/ed25519.hpp"
#include "vexo/foundation/encoding.hpp"
#include "vexo/ns_templates/registry.hpp"
#include "vexo/registry_client/client.hpp"
#include "vexo/test_support/temp_dir.hpp"

namespace vexo::registry_client {
namespace {

using namespace testing;
using stand_in::RegistryStep;
using stand_in::Spoil;
using FlowState = ns_packages::SubmissionState;

constexpr std::string_view kToken = "publisher-secret-token";

struct FlowRegistry {
  stand_in::StandInRegistry server{std::string(kToken)};
  RegistryClient<RegistryHttpTransport> client{*RegistryEndpoint::parse(server.endpoint()),
                                               RegistryHttpTransport()};
  PublisherToken token = *PublisherToken::make(kToken);
};

std::string replaced(std::string text, std::string_view from, std::string_view to) {
  if (auto at = text.find(from); at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

// The digest ("sha256:" and 64 digits) that follows the first `key` replaced by `digest`.
std::string with_digest_after(std::string text, std::string_view key, std::string_view digest) {
  const auto at = text.find(key);
  if (at == std::string::npos) return text;
  return text.replace(at + key.size(), 71, digest);
}

// `count` lines of one header name, all values but the last dropped as unprintable.
std::vector<std::pair<std::string, std::string>> lines_of_one_name(int count) {
  std::vector<std::pair<std::string, std::string>> headers(count - 1, {"x-dropped", "\x01"});
  headers.emplace_back("x-dropped", "kept");
  return headers;
}

// `count` header lines "x-h-N" with the one value.
std::vector<std::pair<std::string, std::string>> numbered_headers(int count,
                                                                  const std::string& value) {
  std::vector<std::pair<std::string, std::string>> headers;
  for (int i = 0; i < count; ++i) headers.emplace_back("x-h-" + std::to_string(i), value);
  return headers;
}

TEST(SubmissionFlow, EachKindIsPublished) {
  struct Kind {
    std::string name;
    std::function<ClientResult<SubmissionOutcome>(FlowRegistry&, const Publication&, MemorySource&)>
        submit;
  };
  const std::vector<Kind> kinds = {
      {"library",
       [](FlowRegistry& r, const Publication& p, MemorySource& s) {
         return r.client.submit_from_source(library_descriptor(p), s, r.token);
       }},
      {"model",
       [](FlowRegistry& r, const Publication& p, MemorySource& s) {
         auto d = generic_descriptor<model::ModelPublicationDescriptor,
                                     model::ModelPublicationObjectRole>(
             p, std::string(model::kPublicationProtocol), "model:acme/tiny@1.0.0",
             sha256_digest("key"));
         return r.client.submit_model_from_source(d, s, r.token);
       }},
      {"template",
       [](FlowRegistry& r, const Publication& p, MemorySource& s) {
         auto d = generic_descriptor<ns_templates::TemplatePublicationDescriptor,
                                     ns_templates::TemplatePublicationObjectRole>(
             p, std::string(ns_templates::kPublicationProtocol), "template:acme/starter@1.0.0",
             sha256_digest("key"));
         return r.client.submit_template_from_source(d, s, r.token);
       }},
      {"solution",
       [](FlowRegistry& r, const Publication& p, MemorySource& s) {
         auto d = generic_descriptor<domain_pack::DomainPackPublicationDescriptor,
                                     domain_pack::DomainPackPublicationObjectRole>(
             p, std::string(domain_pack::kPublicationProtocol), "domain-pack:acme/claims@1.0.0",
             std::string(64, 'f'));
         return r.client.submit_domain_pack_from_source(d, s, r.token);
       }},
  };
  const std::map<std::string, std::pair<std::string, std::string>> files = {
      {"library", {"vexo-extension-release.json", "vexo-extension.json"}},
      {"model", {"vexo-model-release.json", "vexo-model.json"}},
      {"template", {"vexo-template-release.json", "vexo-template.json"}},
      {"solution", {"vexo-domain-pack-release.json", "vexo-domain-pack.json"}},
  };
  for (const auto& kind : kinds) {
    FlowRegistry registry;
    const auto& [release, manifest] = files.at(kind.name);
    auto publication = sample(release, manifest, 3);
    MemorySource source;
    publication.fill(source);
    auto outcome = kind.submit(registry, publication, source);
    ASSERT_TRUE(outcome) << kind.name << ": " << outcome.error().message;
    EXPECT_EQ(outcome->status.state, FlowState::Published) << kind.name;
    EXPECT_TRUE(outcome->status.receipt_digest) << kind.name;
    EXPECT_EQ(outcome->uploaded_objects, 5u) << kind.name;
    // Preflight opens each object once, the upload once more.
    EXPECT_EQ(source.opens, 10u) << kind.name;
    const auto counts = registry.server.counts();
    EXPECT_EQ(counts.uploads, 5u);
    EXPECT_EQ(counts.credential_leaks, 0u);
  }
}

// The secret key of the first test vector of RFC 8032, section 7.1.
std::string rfc8032_key_pem() {
  auto seed = hex_decode("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60");
  return ed25519::PrivateKey::from_seed(*seed)->to_pem();
}

void write_file(const std::filesystem::path& path, std::string_view content) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << content;
}

template <class Map>
void fill_from(MemorySource& source, const Map& objects) {
  for (const auto& [digest, bytes] : objects) {
    source.replace(digest,
                   std::string(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
  }
}

// A template and a solution as their authors prepare them from folders on disk, signed with one
// key: the registry recomputes each request digest from the descriptor it receives.
TEST(SubmissionFlow, PreparedTemplateAndSolutionArePublished) {
  const auto pem = rfc8032_key_pem();

  test_support::TempDir template_dir{"vexo-template"};
  ns_templates::TemplateManifest manifest{std::string(ns_templates::kManifestProtocolV1),
                                          "template:acme/starter@1.2.3",
                                          std::nullopt,
                                          {}};
  for (auto [path, content] :
       {std::pair{"README.md", "# Starter\n"}, std::pair{"docs/copy.md", "# Starter\n"},
        std::pair{"src/main.typ", "= Hello\n"}}) {
    manifest.files.push_back(
        {path, sha256_digest(std::string_view(content)), std::string_view(content).size()});
    write_file(template_dir.path() / path, content);
  }
  write_file(template_dir.path() / "vexo-template.json", manifest.to_json() + "\n");
  auto prepared_template =
      ns_templates::prepare_template_submission(template_dir.path().string(), pem);
  ASSERT_TRUE(prepared_template) << prepared_template.error().text();

  test_support::TempDir solution_dir{"vexo-solution"};
  std::string modules;
  for (auto [path, content] :
       {std::pair{"modules/a.wasm", "module a"}, std::pair{"modules/b.wasm", "module b"}}) {
    if (!modules.empty()) modules += ",";
    modules += fmt::format(R"({{"path":"{}","sha256":"{}"}})", path,
                           sha256_hex(std::string_view(content)));
    write_file(solution_dir.path() / path, content);
  }
  write_file(
      solution_dir.path() / "vexo-domain-pack.json",
      fmt::format(R"({{"schemaVersion":1,"kind":"vexo.domain-pack.v1","id":"claims",)"
                  R"("version":"1.0.0","purpose":{{"id":"claims","label":"","description":""}},)"
                  R"("modules":[{}]}})",
                  modules));
  auto prepared_solution =
      domain_pack::prepare_domain_pack_submission(solution_dir.path().string(), "acme", pem);
  ASSERT_TRUE(prepared_solution) << prepared_solution.error().message();

  {
    FlowRegistry registry;
    MemorySource source;
    fill_from(source, prepared_template->objects_by_digest());
    auto outcome = registry.client.submit_template_from_source(prepared_template->descriptor,
                                                               source, registry.token);
    ASSERT_TRUE(outcome) << outcome.error().message;
    EXPECT_EQ(outcome->status.state, FlowState::Published);
    EXPECT_EQ(outcome->status.request_digest, *prepared_template->descriptor.request_digest());
    // Release, manifest and two distinct files: the copy shares its content with the README.
    EXPECT_EQ(outcome->uploaded_objects, 4u);
    EXPECT_EQ(registry.server.counts().uploads, 4u);
  }
  {
    FlowRegistry registry;
    MemorySource source;
    fill_from(source, prepared_solution->objects_by_digest());
    auto outcome = registry.client.submit_domain_pack_from_source(prepared_solution->descriptor,
                                                                  source, registry.token);
    ASSERT_TRUE(outcome) << outcome.error().message;
    EXPECT_EQ(outcome->status.state, FlowState::Published);
    EXPECT_EQ(outcome->status.request_digest, *prepared_solution->descriptor.request_digest());
    EXPECT_EQ(outcome->uploaded_objects, 4u);
    EXPECT_EQ(registry.server.counts().uploads, 4u);
  }
}

// Refusals before anything is sent: an invalid descriptor of each kind, a status request the
// wire rules refuse, and a status URL over its limit.
TEST(SubmissionFlow, RefusedBeforeAnyRequest) {
  auto publication = sample("vexo-extension-release.json", "vexo-extension.json", 1);
  auto library = library_descriptor(publication);
  library.protocol = "other/1";
  EXPECT_EQ(SubmissionPlan::library(library).error().message,
            "publication descriptor failed wire validation");
  auto model =
      generic_descriptor<model::ModelPublicationDescriptor, model::ModelPublicationObjectRole>(
          publication, "other/1", "model:acme/tiny@1.0.0", sha256_digest("key"));
  EXPECT_EQ(SubmissionPlan::model(model).error().message,
            "model publication descriptor failed validation");
  auto template_ = generic_descriptor<ns_templates::TemplatePublicationDescriptor,
                                      ns_templates::TemplatePublicationObjectRole>(
      publication, "other/1", "template:acme/starter@1.0.0", sha256_digest("key"));
  EXPECT_EQ(SubmissionPlan::template_(template_).error().message,
            "template publication descriptor failed validation");
  auto solution = generic_descriptor<domain_pack::DomainPackPublicationDescriptor,
                                     domain_pack::DomainPackPublicationObjectRole>(
      publication, "other/1", "domain-pack:acme/claims@1.0.0", std::string(64, 'f'));
  EXPECT_EQ(SubmissionPlan::domain_pack(solution).error().message,
            "Domain Pack publication descriptor failed validation");
  for (const auto& error :
       {SubmissionPlan::library(library).error(), SubmissionPlan::model(model).error()}) {
    EXPECT_EQ(error.kind, ClientErrorKind::InvalidInput);
    EXPECT_EQ(error.retry, RetryAdvice::DoNotRetry);
  }

  FlowRegistry registry;
  const auto digest = sha256_digest("request");
  auto status = registry.client.status(
      {std::string(ns_packages::kSubmissionProtocol), std::string(129, 's'), digest},
      registry.token);
  EXPECT_EQ(status.error().message, "status request failed wire validation");
  EXPECT_EQ(status.error().kind, ClientErrorKind::InvalidInput);
  EXPECT_EQ(registry.server.counts().statuses, 0u);

  // An origin of 1,991 bytes: the status path fits the URL limit, its query does not.
  std::string host;
  for (int i = 0; i < 31; ++i) host += (i ? "." : "") + std::string(63, 'r');
  auto endpoint = RegistryEndpoint::parse("https://" + host);
  ASSERT_TRUE(endpoint) << endpoint.error().message;
  ASSERT_EQ(endpoint->origin().size(), 1991u);
  RegistryClient<RegistryHttpTransport> far{*endpoint, RegistryHttpTransport()};
  auto long_url =
      far.status({std::string(ns_packages::kSubmissionProtocol), "sub-1", digest}, registry.token);
  EXPECT_EQ(long_url.error().message, "status URL exceeds the configured limit");
  EXPECT_EQ(long_url.error().kind, ClientErrorKind::InvalidInput);
}

// A create body may be 512 KiB and no more.
TEST(SubmissionFlow, CreateBodyLimit) {
  auto publication = sample("vexo-extension-release.json", "vexo-extension.json", 1);
  ns_packages::CreateSubmissionRequest request{library_descriptor(publication)};
  const auto size = encode_request(request)->size();
  request.descriptor.objects[2].path += std::string(kRequestBodyMaxBytes - size, 'p');
  EXPECT_EQ(encode_request(request)->size(), kRequestBodyMaxBytes);
  request.descriptor.objects[2].path += 'p';
  EXPECT_EQ(encode_request(request).error().message,
            "registry request body exceeds the configured limit");
  EXPECT_EQ(encode_request(request).error().kind, ClientErrorKind::InvalidInput);
}

TEST(SubmissionFlow, ResumedSubmissionUploadsOnlyWhatIsMissing) {
  FlowRegistry registry;
  auto publication = sample("vexo-extension-release.json", "vexo-extension.json", 4);
  MemorySource source;
  publication.fill(source);
  const auto descriptor = library_descriptor(publication);
  // One object is held from an earlier release; the first upload's answer is lost.
  registry.server.hold_object(sha256_digest(publication.artifacts[0].bytes));
  registry.server.spoil_next(RegistryStep::Upload, Spoil{.status = 503});
  auto first = registry.client.submit_from_source(descriptor, source, registry.token);
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().retry, RetryAdvice::SameHttpRequest);
  EXPECT_EQ(first.error().http_status, 503);
  EXPECT_EQ(registry.server.counts().uploads, 1u);

  // The same descriptor gives the same key: the registry asks only for what it still lacks.
  auto second = registry.client.submit_from_source(descriptor, source, registry.token);
  ASSERT_TRUE(second) << second.error().message;
  EXPECT_EQ(second->uploaded_objects, 4u);
  EXPECT_EQ(second->status.submission_id, "sub-1");
  EXPECT_EQ(second->status.state, FlowState::Published);
  EXPECT_EQ(registry.server.counts().uploads, 5u);

  // A published submission answers create with its state; the client only asks its status.
  auto third = registry.client.submit_from_source(descriptor, source, registry.token);
  ASSERT_TRUE(third);
  EXPECT_EQ(third->uploaded_objects, 0u);
  EXPECT_EQ(registry.server.counts().statuses, 1u);
  auto digest = descriptor.request_digest();
  auto status = registry.client.status(
      {std::string(ns_packages::kSubmissionProtocol), "sub-1", *digest}, registry.token);
  ASSERT_TRUE(status) << status.error().message;
  EXPECT_EQ(status->state, FlowState::Published);
}

TEST(SubmissionFlow, ChangedObjectIsCaughtBeforeItsUpload) {
  FlowRegistry registry;
  auto publication = sample("vexo-extension-release.json", "vexo-extension.json", 2);
  MemorySource source;
  publication.fill(source);
  auto plan = SubmissionPlan::library(library_descriptor(publication));
  auto verified = preflight_source(plan->planned_objects, source);
  ASSERT_TRUE(verified);
  const auto changed = sha256_digest(publication.artifacts[1].bytes);
  source.replace(changed, publication.artifacts[1].bytes + "!");
  auto outcome = registry.client.submit_plan(std::move(*plan), *verified, registry.token);
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().kind, ClientErrorKind::ObjectMismatch);
  EXPECT_EQ(outcome.error().message, "publication object exceeds its declared size");
  EXPECT_EQ(registry.server.counts().completes, 0u);
}

TEST(SubmissionFlow, SpoiledAnswersAndTheirErrors) {
  struct Case {
    std::string what;
    RegistryStep step;
    Spoil spoil;
    std::string message;
    ClientErrorKind kind = ClientErrorKind::InvalidResponse;
    RetryAdvice retry = RetryAdvice::DoNotRetry;
  };
  const std::string other_digest = sha256_digest("other");
  const std::vector<Case> cases = {
      {"html",
       RegistryStep::Create,
       {.content_type = "text/html"},
       "registry success response must have one application/json content type"},
      {"json-seq",
       RegistryStep::Status,
       {.content_type = "application/json-seq"},
       "registry success response must have one application/json content type"},
      {"not json", RegistryStep::Create, {.body = "{"}, "registry returned malformed JSON"},
      {"extra key",
       RegistryStep::Create,
       {.rewrite = [](std::string b) { return replaced(b, "{", R"({"note":1,)"); }},
       "registry returned malformed JSON"},
      {"oversize",
       RegistryStep::Create,
       {.body = std::string(1'048'577, ' ')},
       "registry response exceeded the configured transport limits",
       ClientErrorKind::TransportLimit},
      {"redirect",
       RegistryStep::Create,
       {.status = 302, .location = "http://127.0.0.1:1/"},
       "registry request returned HTTP status 302",
       ClientErrorKind::HttpStatus},
      {"accepted",
       RegistryStep::Create,
       {.status = 202},
       "registry request returned HTTP status 202",
       ClientErrorKind::HttpStatus},
      {"conflict",
       RegistryStep::Create,
       {.status = 409},
       "registry request returned HTTP status 409",
       ClientErrorKind::HttpStatus,
       RetryAdvice::ChangeRequest},
      {"throttled",
       RegistryStep::Create,
       {.status = 429},
       "registry request returned HTTP status 429",
       ClientErrorKind::HttpStatus,
       RetryAdvice::SameHttpRequest},
      {"upload conflict",
       RegistryStep::Upload,
       {.status = 409},
       "registry request returned HTTP status 409",
       ClientErrorKind::HttpStatus,
       RetryAdvice::SameSubmission},
      {"upload timeout",
       RegistryStep::Upload,
       {.status = 408},
       "registry request returned HTTP status 408",
       ClientErrorKind::HttpStatus,
       RetryAdvice::SameHttpRequest},
      {"complete 500",
       RegistryStep::Complete,
       {.status = 500},
       "registry request returned HTTP status 500",
       ClientErrorKind::HttpStatus,
       RetryAdvice::SameHttpRequest},
      {"other digest",
       RegistryStep::Complete,
       {.rewrite =
            [other_digest](std::string b) {
              return with_digest_after(std::move(b), R"("requestDigest":")", other_digest);
            }},
       "registry status identity does not match the active submission"},
      {"wrong request digest",
       RegistryStep::Create,
       {.rewrite =
            [other_digest](std::string b) {
              const auto at = b.find(R"("requestDigest":")") + 17;
              return b.replace(at, 71, other_digest);
            }},
       "create response request digest does not match the submitted descriptor"},
      {"no uploads",
       RegistryStep::Create,
       {.rewrite = [](std::string b) { return b.substr(0, b.find(R"(,"uploads")")) + "}"; }},
       "create response failed wire validation"},
      {"plain http upload elsewhere",
       RegistryStep::Create,
       {.rewrite =
            [](std::string b) {
              return replaced(b, "http://127.0.0.1", "http://uploads.example");
            }},
       "upload instruction URL violates transport policy"},
      // The first instruction names the smallest digest, so the order of the list holds.
      {"unplanned object",
       RegistryStep::Create,
       {.rewrite =
            [](std::string b) {
              return with_digest_after(std::move(b), R"({"digest":")",
                                       "sha256:" + std::string(64, '0'));
            }},
       "create response requests an object outside the descriptor"},
      {"size mismatch",
       RegistryStep::Create,
       {.rewrite =
            [](std::string b) {
              const auto at = b.find(R"("size":)") + 7;
              return b.replace(at, b.find(',', at) - at, "1");
            }},
       "upload instruction size does not match the descriptor object"},
      {"upload headers",
       RegistryStep::Create,
       {.rewrite =
            [](std::string b) {
              return replaced(b, R"("requiredHeaders":{)",
                              R"("requiredHeaders":{"content-length":"1",)");
            }},
       "upload instruction headers violate transport policy"},
      {"relative upload URL",
       RegistryStep::Create,
       {.rewrite = [](std::string b) { return replaced(b, R"("url":"http:)", R"("url":")"); }},
       "upload instruction URL violates transport policy"},
      {"dropped",
       RegistryStep::Create,
       {.drop = true},
       "registry request received no HTTP response",
       ClientErrorKind::NoResponse,
       RetryAdvice::SameHttpRequest},
      // Lines, not pairs: all but one value of the one name are dropped, so only the count of
      // lines is over its limit.
      {"65 header lines",
       RegistryStep::Create,
       {.headers = lines_of_one_name(64)},
       "registry response exceeded the configured transport limits",
       ClientErrorKind::TransportLimit},
      {"long header value",
       RegistryStep::Complete,
       {.headers = {{"x-long", std::string(8193, 'v')}}},
       "registry response exceeded the configured transport limits",
       ClientErrorKind::TransportLimit},
      {"long header name",
       RegistryStep::Create,
       {.headers = {{std::string(129, 'x'), "v"}}},
       "registry response exceeded the configured transport limits",
       ClientErrorKind::TransportLimit},
      {"headers over their total",
       RegistryStep::Create,
       {.headers = numbered_headers(5, std::string(8000, 'v'))},
       "registry response exceeded the configured transport limits",
       ClientErrorKind::TransportLimit},
      {"control byte in a header",
       RegistryStep::Create,
       {.headers = {{"x-bad", "\x01"}}},
       "HTTP transport returned an invalid response"},
      {"upload answer with a control byte in a header",
       RegistryStep::Upload,
       {.headers = {{"x-bad", "\x7f"}}},
       "HTTP transport returned an invalid response"},
      {"status not valid",
       RegistryStep::Status,
       {.rewrite = [](std::string b) { return replaced(b, R"("sub-1")", R"("sub 1")"); }},
       "status response failed wire validation"},
      {"status of another submission",
       RegistryStep::Status,
       {.rewrite = [](std::string b) { return replaced(b, R"("sub-1")", R"("sub-9")"); }},
       "registry status identity does not match the active submission"},
      {"status 404",
       RegistryStep::Status,
       {.status = 404},
       "registry request returned HTTP status 404",
       ClientErrorKind::HttpStatus},
      {"upload body",
       RegistryStep::Upload,
       {.status = 200, .body = "ok"},
       "direct object upload returned an unexpected response body"},
      {"not advanced",
       RegistryStep::Complete,
       {.rewrite =
            [](std::string b) {
              b = b.substr(0, b.find(R"(,"receiptDigest")")) + "}";
              return replaced(b, R"("published")", R"("awaiting_finalize")");
            }},
       "finalize response did not advance the submission state"},
      {"other identity",
       RegistryStep::Complete,
       {.rewrite = [](std::string b) { return replaced(b, R"("sub-1")", R"("sub-9")"); }},
       "registry status identity does not match the active submission"},
      {"receipt on verifying",
       RegistryStep::Complete,
       {.rewrite = [](std::string b) { return replaced(b, R"("published")", R"("verifying")"); }},
       "finalize response failed wire validation"},
  };
  for (const auto& c : cases) {
    FlowRegistry registry;
    auto publication = sample("vexo-extension-release.json", "vexo-extension.json", 2);
    MemorySource source;
    publication.fill(source);
    const auto descriptor = library_descriptor(publication);
    if (c.step == RegistryStep::Status) {
      registry.server.set_final_state("verifying");
      ASSERT_TRUE(registry.client.submit_from_source(descriptor, source, registry.token));
      registry.server.spoil_next(c.step, c.spoil);
      auto status = registry.client.status(
          {std::string(ns_packages::kSubmissionProtocol), "sub-1", *descriptor.request_digest()},
          registry.token);
      if (status) {
        ADD_FAILURE() << c.what << ": accepted";
        continue;
      }
      EXPECT_EQ(status.error().message, c.message) << c.what;
      continue;
    }
    registry.server.spoil_next(c.step, c.spoil);
    auto outcome = registry.client.submit_from_source(descriptor, source, registry.token);
    if (outcome) {
      ADD_FAILURE() << c.what << ": accepted";
      continue;
    }
    EXPECT_EQ(outcome.error().message, c.message) << c.what;
    EXPECT_EQ(outcome.error().kind, c.kind) << c.what;
    EXPECT_EQ(outcome.error().retry, c.retry) << c.what;
    EXPECT_EQ(registry.server.counts().credential_leaks, 0u) << c.what;
  }
}

}  // namespace
}  // namespace vexo::registry_client
