// A stored publication as the registry client's object source: each open checks the object
// file again, a job's cancellation stops opens and reads, and whole submissions of stored
// publications run through the registry client against the stand-in registry.

#include <gtest/gtest.h>

#include "package_center/publication/store.hpp"
#include "package_center/publication/store_source.hpp"
#include "publication_fixtures.hpp"
#include "registry.hpp"
#include "vexo/registry_client/transport.hpp"
#include "vexo/test_support/temp_dir.hpp"

namespace vexo::desktop::package_center::publication::store {
namespace {

namespace fs = std::filesystem;
using publication_testing::ArtifactKind;
using publication_testing::write_file;
using registry_client::RegistryClient;
using registry_client::RegistryEndpoint;
using registry_client::RegistryHttpTransport;
using test_support::TempDir;

constexpr std::string_view kToken = "publisher-secret-token";

// Everything an object yields, or the first error's text.
std::string read_all(const ObjectOpen& opened) {
  // A failed open and a failed read both come back as text starting with "error: ", so one string
  // comparison can check either the content or the refusal.
  if (!opened) return "error: " + opened.error().message;
  std::string out;
  // Seven bytes at a time make any longer object take several reads, so joining the chunks is
  // tested as well.
  std::array<char, 7> buffer{};
  while (true) {
    auto n = (*opened)->read(buffer);
    // Bytes that arrived before the failure stay in front of the error text, so a read that fails
    // midway can't look like an open that failed at once.
    if (!n) return out + "error: " + n.error().message;
    // A read of zero bytes marks the end of the object; it is not an error.
    if (*n == 0) return out;
    out.append(buffer.data(), *n);
  }
}

class SavedPublicationSource : public ::testing::Test {
 protected:
  TempDir temp_{"vexo-pub-source"};
  fs::path data_ = temp_.path() / "data";

  // Prepares a publication of the given kind, keeps it under data_, then opens it again from disk
  // by its request digest, so the tests work on what was stored and not on values left in memory.
  SavedPublication saved(ArtifactKind kind) {
    auto p = publication_testing::prepare_with_stand_in(kind, temp_.path() / "p");
    auto kept = preserve_controlled(data_, p.request, p.receipt, nullptr);
    // ASSERT macros can't be used in a function that returns a value, so a failed setup throws,
    // which the test framework reports as a failure of the running test.
    if (!kept) throw std::runtime_error(kept.error());
    return SavedPublication::open(data_, kept->request_digest).value();
  }
};

TEST_F(SavedPublicationSource, EachOpenChecksTheFileAgain) {
  auto publication = saved(ArtifactKind::Template);
  const auto [digest, size] = *publication.record().objects().begin();
  // An object's file is named by its digest without the seven characters of "sha256:", which
  // leaves the 64 hex digits.
  const auto path = publication.directory() / digest.substr(7);
  // The expected bytes come straight from the file, before any step below changes it.
  std::ifstream in(path, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(read_all(publication.open(digest, size)), bytes);
  // The file is intact here; a declared size one byte off is enough for the refusal.
  EXPECT_EQ(read_all(publication.open(digest, size + 1)),
            "error: Saved publication object changed.");
  // Sixty-four upper-case A's have the right length and are hex digits, yet the digest is refused
  // as an identity, with a different text from that for a changed file.
  EXPECT_EQ(read_all(publication.open("sha256:" + std::string(64, 'A'), size)),
            "error: Invalid publication identity.");

  // The link leads to the very same bytes, so a check of size or content alone would let it pass;
  // it is refused for being a link.
  fs::rename(path, temp_.path() / "moved");
  fs::create_symlink(temp_.path() / "moved", path);
  EXPECT_EQ(read_all(publication.open(digest, size)), "error: Saved publication object changed.");
  // This removes the link and not its target, so the next open finds no entry at all and gives the
  // system's own error.
  fs::remove(path);
  EXPECT_EQ(read_all(publication.open(digest, size)),
            "error: No such file or directory (os error 2)");
  // Other bytes of the right length open; the registry client's digest check refuses them.
  write_file(path, std::string(size, '#'));
  EXPECT_EQ(read_all(publication.open(digest, size)), std::string(size, '#'));

  // A well-formed digest that was never saved passes the identity check and fails at the lookup
  // instead.
  EXPECT_EQ(SavedPublication::open(data_, "sha256:" + std::string(64, '0')).error(),
            "No such file or directory (os error 2)");
}

TEST_F(SavedPublicationSource, CancellationStopsOpensAndReads) {
  auto publication = saved(ArtifactKind::Library);
  const auto [digest, size] = *publication.record().objects().begin();
  PackageCenterJobSnapshot snapshot;
  snapshot.operation = PackageCenterJobOperation::RegistrySubmission;
  // The source below gets a plain pointer to this job and consults it on later reads, so the job
  // must stay alive as long as the source is used.
  auto job = new_job(snapshot).first;
  ControlledSource source(publication, job.get());
  auto reader = source.open(digest, size);
  ASSERT_TRUE(reader);
  std::array<char, 4> buffer{};
  // A read before the cancellation has to work, or the failure below would prove nothing.
  EXPECT_TRUE((*reader)->read(buffer));
  // The flag is set while the reader is already open, so the next read can fail only if the job is
  // checked per read and not just at the open.
  job->with_snapshot([](PackageCenterJobSnapshot& s) { s.cancellation_requested = true; });
  auto stopped = (*reader)->read(buffer);
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().message, kStoppedLocallyText);
  // A cancellation is not flagged as an interruption, so a caller can tell the two apart.
  EXPECT_FALSE(stopped.error().interrupted);
  // A new open is refused too, and the literal text here pins the wording that the user sees.
  EXPECT_EQ(read_all(source.open(digest, size)), "error: Publication stopped locally.");
  // Without a job nothing is checked.
  ControlledSource plain(publication, nullptr);
  // The job above is still cancelled, but this source was given none, so the same object opens.
  EXPECT_TRUE(plain.open(digest, size));
}

TEST_F(SavedPublicationSource, SubmitsEachKindThroughTheRegistryClient) {
  for (auto kind : publication_testing::kAllKinds) {
    TempDir dir("vexo-pub-submit");
    // Each kind gets its own data directory in place of the fixture's, so nothing stored for one
    // kind is present for the next.
    data_ = dir.path() / "data";
    auto p = publication_testing::prepare_with_stand_in(kind, dir.path());
    ASSERT_TRUE(preserve_controlled(data_, p.request, p.receipt, nullptr));
    auto publication = SavedPublication::open(data_, p.receipt.request_digest).value();
    // A new registry for each kind starts its counters again, so the upload count below belongs to
    // this submission alone.
    stand_in::StandInRegistry registry{std::string(kToken)};
    RegistryClient<RegistryHttpTransport> client{*RegistryEndpoint::parse(registry.endpoint()),
                                                 RegistryHttpTransport()};
    auto token = *registry_client::PublisherToken::make(kToken);
    auto outcome = publication.submit_controlled(client, token, nullptr);
    ASSERT_TRUE(outcome) << outcome.error().message;
    EXPECT_EQ(outcome->status.request_digest, p.receipt.request_digest);
    // The registry must see as many uploads as the record has objects: none left out and none sent
    // twice.
    EXPECT_EQ(registry.counts().uploads, publication.record().objects().size());
  }
}

TEST_F(SavedPublicationSource, ASubmissionStopsAtTheNextReadOnceCancelled) {
  auto publication = saved(ArtifactKind::Template);
  stand_in::StandInRegistry registry{std::string(kToken)};
  RegistryClient<RegistryHttpTransport> client{*RegistryEndpoint::parse(registry.endpoint()),
                                               RegistryHttpTransport()};
  auto token = *registry_client::PublisherToken::make(kToken);
  PackageCenterJobSnapshot snapshot;
  snapshot.operation = PackageCenterJobOperation::RegistrySubmission;
  auto job = new_job(snapshot).first;
  // The user cancels while the registry answers the create request: the objects were checked
  // before it, and none is read for an upload after it.
  registry.spoil_next(
      stand_in::RegistryStep::Create, {.rewrite = [job](std::string body) {
        // The lambda holds its own reference to the job and returns the body unchanged, so the
        // client gets a valid answer and the cancellation is the sole difference from a normal
        // submission.
        job->with_snapshot([](PackageCenterJobSnapshot& s) { s.cancellation_requested = true; });
        return body;
      }});
  auto outcome = publication.submit_controlled(client, token, job.get());
  ASSERT_FALSE(outcome);
  // The client reports the stopped read in its own words; the source's text about stopping locally
  // does not appear here.
  EXPECT_EQ(outcome.error().message, "publication object source could not be read");
  // One create and no uploads place the stop between the two steps.
  EXPECT_EQ(registry.counts().creates, 1u);
  EXPECT_EQ(registry.counts().uploads, 0u);

  // A replaced object of the same length is refused by the client's own digest check.
  const auto [digest, size] = *publication.record().objects().begin();
  // Keeping the length matters: a different size would already be refused when the source opens
  // the file, and the client's digest check would not be reached.
  write_file(publication.directory() / digest.substr(7), std::string(size, '#'));
  // The job is left out this time, because its cancellation would stop the reads before any digest
  // could be compared.
  outcome = publication.submit_controlled(client, token, nullptr);
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().message, "publication object bytes do not match their digest and size");
}

}  // namespace
}  // namespace vexo::desktop::package_center::publication::store
