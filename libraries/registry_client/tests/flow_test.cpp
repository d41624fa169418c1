#include <gtest/gtest.h>

#include <functional>

#include "fixtures.hpp"
#include "registry.hpp"
#include "vexo/registry_client/client.hpp"

namespace vexo::registry_client {
namespace {

using namespace testing;
using stand_in::RegistryStep;
using stand_in::Spoil;
using State = ns_packages::SubmissionState;

constexpr std::string_view kToken = "publisher-secret-token";

struct Registry {
  stand_in::StandInRegistry server{std::string(kToken)};
  RegistryClient<RegistryHttpTransport> client{*RegistryEndpoint::parse(server.endpoint()),
                                               RegistryHttpTransport()};
  PublisherToken token = *PublisherToken::make(kToken);
};

std::string replaced(std::string text, std::string_view from, std::string_view to) {
  if (auto at = text.find(from); at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

TEST(SubmissionFlow, EachKindIsPublished) {
  struct Kind {
    std::string name;
    std::function<ClientResult<SubmissionOutcome>(Registry&, const Publication&, MemorySource&)>
        submit;
  };
  const std::vector<Kind> kinds = {
      {"library",
       [](Registry& r, const Publication& p, MemorySource& s) {
         return r.client.submit_from_source(library_descriptor(p), s, r.token);
       }},
      {"model",
       [](Registry& r, const Publication& p, MemorySource& s) {
         auto d = generic_descriptor<model::ModelPublicationDescriptor,
                                     model::ModelPublicationObjectRole>(
             p, std::string(model::kPublicationProtocol), "model:acme/tiny@1.0.0",
             sha256_digest("key"));
         return r.client.submit_model_from_source(d, s, r.token);
       }},
      {"template",
       [](Registry& r, const Publication& p, MemorySource& s) {
         auto d = generic_descriptor<ns_templates::TemplatePublicationDescriptor,
                                     ns_templates::TemplatePublicationObjectRole>(
             p, std::string(ns_templates::kPublicationProtocol), "template:acme/starter@1.0.0",
             sha256_digest("key"));
         return r.client.submit_template_from_source(d, s, r.token);
       }},
      {"solution",
       [](Registry& r, const Publication& p, MemorySource& s) {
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
    Registry registry;
    const auto& [release, manifest] = files.at(kind.name);
    auto publication = sample(release, manifest, 3);
    MemorySource source;
    publication.fill(source);
    auto outcome = kind.submit(registry, publication, source);
    ASSERT_TRUE(outcome) << kind.name << ": " << outcome.error().message;
    EXPECT_EQ(outcome->status.state, State::Published) << kind.name;
    EXPECT_TRUE(outcome->status.receipt_digest) << kind.name;
    EXPECT_EQ(outcome->uploaded_objects, 5u) << kind.name;
    // Preflight opens each object once, the upload once more.
    EXPECT_EQ(source.opens, 10u) << kind.name;
    const auto counts = registry.server.counts();
    EXPECT_EQ(counts.uploads, 5u);
    EXPECT_EQ(counts.credential_leaks, 0u);
  }
}

TEST(SubmissionFlow, ResumedSubmissionUploadsOnlyWhatIsMissing) {
  Registry registry;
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
  EXPECT_EQ(second->status.state, State::Published);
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
  EXPECT_EQ(status->state, State::Published);
}

TEST(SubmissionFlow, ChangedObjectIsCaughtBeforeItsUpload) {
  Registry registry;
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
       RegistryStep::Create,
       {.rewrite =
            [other_digest](std::string b) {
              return replaced(b, R"("requestDigest":"sha256:)",
                              R"("requestDigest":")" + other_digest + R"(","x":")");
            }},
       "registry returned malformed JSON"},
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
      {"unplanned object",
       RegistryStep::Create,
       {.rewrite =
            [](std::string b) {
              return replaced(b, R"({"digest":"sha256:)", R"({"digest":"sha256:0)");
            }},
       "create response failed wire validation"},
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
    Registry registry;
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
      ASSERT_FALSE(status) << c.what;
      EXPECT_EQ(status.error().message, c.message) << c.what;
      continue;
    }
    registry.server.spoil_next(c.step, c.spoil);
    auto outcome = registry.client.submit_from_source(descriptor, source, registry.token);
    ASSERT_FALSE(outcome) << c.what;
    EXPECT_EQ(outcome.error().message, c.message) << c.what;
    EXPECT_EQ(outcome.error().kind, c.kind) << c.what;
    EXPECT_EQ(outcome.error().retry, c.retry) << c.what;
    EXPECT_EQ(registry.server.counts().credential_leaks, 0u) << c.what;
  }
}

}  // namespace
}  // namespace vexo::registry_client
