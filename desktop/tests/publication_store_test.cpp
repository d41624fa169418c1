// The publication store against real folders: the rebuild of every kind checked against the
// package tool stand-in's receipt, the record's rules, reuse of an intact copy, damaged copies,
// racing preservations, cancellation around the commit, and the history pages.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <thread>

#include "package_center/publication/store.hpp"
#include "package_center/state.hpp"
#include "publication_fixtures.hpp"
#include "vexo/test_support/temp_dir.hpp"

namespace vexo::desktop::package_center::publication::store {
namespace {

namespace fs = std::filesystem;
using publication_testing::ArtifactKind;
using publication_testing::Prepared;
using publication_testing::write_file;
using test_support::TempDir;

// Folds a result into one string so that a single EXPECT_EQ covers both ends: "ok" for success,
// else the error text. The value is dropped, so a test that needs it keeps the result itself.
template <class T>
std::string outcome(const TextResult<T>& result) {
  return result ? std::string("ok") : result.error();
}

// The names are sorted because directory_iterator gives no fixed order. A folder that does not
// exist yields an empty list through the error_code overload, so an empty answer means either no
// store folder or one with nothing in it.
std::vector<std::string> entries(const fs::path& dir) {
  std::vector<std::string> names;
  std::error_code ignored;
  for (const auto& entry : fs::directory_iterator(dir, ignored)) {
    names.push_back(entry.path().filename().string());
  }
  std::ranges::sort(names);
  return names;
}

// Builds a job that already stands in the preserving phase. It belongs to no PackageCenterState,
// so a test that cancels by id must insert it there first.
std::shared_ptr<JobEntry> preserving_job(std::string id = "publication-1") {
  PackageCenterJobSnapshot snapshot;
  snapshot.id = std::move(id);
  snapshot.operation = PackageCenterJobOperation::PublicationPreparation;
  snapshot.phase = PackageCenterJobPhase::PreservingPublication;
  return new_job(snapshot).first;
}

// Sets the flag straight in the snapshot and so bypasses the state's own cancel call, which can
// refuse.
void request_cancellation(const JobEntry& job) {
  job.with_snapshot([](PackageCenterJobSnapshot& s) { s.cancellation_requested = true; });
}

// Each test gets a new fixture and so a new temporary root. The members must stay in this order,
// since data_ is built from temp_ and store_ from data_. Neither folder is created here, which the
// tests of "nothing was written" rely on.
class PublicationStore : public ::testing::Test {
 protected:
  TempDir temp_{"vexo-pub-store"};
  fs::path data_ = temp_.path() / "data";
  fs::path store_ = data_ / "code-publications";

  // The name is the subfolder the artifact is built in; a test that prepares several passes a
  // different one for each.
  Prepared prepared(ArtifactKind kind, std::string_view name = "p") {
    return publication_testing::prepare_with_stand_in(kind, temp_.path() / name);
  }
  TextResult<PublicationPreparation> preserve(const Prepared& p, const JobEntry* job = nullptr) {
    return preserve_controlled(data_, p.request, p.receipt, job);
  }
  // A publication's folder is named by the hex digits alone: substr(7) drops the seven characters
  // of "sha256:".
  fs::path directory_of(const PublicationPreparation& receipt) const {
    return store_ / receipt.request_digest.substr(7);
  }
};

TEST_F(PublicationStore, PreservesEveryKindAsTheToolDescribesIt) {
  for (auto kind : publication_testing::kAllKinds) {
    // The compact JSON of a kind is a quoted string, so this skips the quote and takes four
    // letters: "library" gives libr. The kinds must differ in those letters to get separate
    // folders.
    const auto name = std::string(json::to_compact(kind)).substr(1, 4);
    auto p = prepared(kind, name);
    auto kept = preserve(p);
    ASSERT_TRUE(kept) << name << ": " << kept.error();
    EXPECT_TRUE(kept->saved);
    // The receipt made during preparation is not marked as saved. That flag is the one difference
    // allowed between it and what the store returns.
    auto expected = p.receipt;
    expected.saved = true;
    EXPECT_EQ(*kept, expected);
    auto record = read_record(directory_of(*kept), kept->request_digest);
    ASSERT_TRUE(record) << record.error();
    EXPECT_EQ(record->descriptor.format(), json::to_value(kind).as_string());
    // One file per distinct object beside the record, and nothing else.
    auto names = entries(directory_of(*kept));
    EXPECT_EQ(names.size(), record->objects().size() + 1) << name;
    EXPECT_EQ(outcome(read_saved_controlled(data_, kept->request_digest, nullptr)), "ok");
  }
  // The Solution's two modules of equal bytes are one object, counted once.
  auto solution = prepared(ArtifactKind::Solution, "sol2");
  // This Solution is built in another folder than the one from the loop, yet lands in the same
  // store directory, so the digest cannot depend on where the artifact lies.
  auto record = read_record(directory_of(*preserve(solution)), solution.receipt.request_digest);
  EXPECT_EQ(record->descriptor.object_entries().size(), record->objects().size() + 1);
  EXPECT_EQ(solution.receipt.object_count, record->objects().size());
  EXPECT_EQ(entries(store_).size(), 4u);  // the second Solution is the first one, reused
}

// Reuse is seen from outside through the directory's modification time, which changes when an
// entry in it is created, renamed or removed. The listing of the store then shows that no sibling
// was left either.
TEST_F(PublicationStore, ReusesAnIntactCopyWithoutWriting) {
  auto p = prepared(ArtifactKind::Template);
  ASSERT_TRUE(preserve(p));
  const auto dir = directory_of(p.receipt);
  struct stat before {};
  ASSERT_EQ(::stat(dir.c_str(), &before), 0);
  // The job is given to the second call alone, so the phase and progress checked below come from
  // the reuse path and not from the first save.
  auto job = preserving_job();
  auto again = preserve(p, job.get());
  ASSERT_TRUE(again) << again.error();
  EXPECT_TRUE(again->saved);
  struct stat after {};
  ASSERT_EQ(::stat(dir.c_str(), &after), 0);
  EXPECT_EQ(before.st_mtim.tv_nsec, after.st_mtim.tv_nsec);
  EXPECT_EQ(entries(store_), std::vector<std::string>{dir.filename().string()});
  // Reuse still passes through the commit step: the job has left the preserving phase and stands
  // at 95 percent, although no new copy was made.
  auto snapshot = job->copy();
  EXPECT_EQ(snapshot.phase, PackageCenterJobPhase::Synchronizing);
  EXPECT_EQ(snapshot.progress_percent, 95);
  EXPECT_EQ(snapshot.message, "Committing the verified local publication\u2026");
}

TEST_F(PublicationStore, ADamagedCopyFailsAndStaysAsItIs) {
  auto p = prepared(ArtifactKind::Template);
  ASSERT_TRUE(preserve(p));
  const auto dir = directory_of(p.receipt);
  auto record = read_record(dir, p.receipt.request_digest);
  // Takes the last object of the record; its key is a digest, and without the prefix it is the
  // file name inside the publication folder.
  const auto object = dir / record->objects().rbegin()->first.substr(7);
  // Measured before any damage. The first case cuts to size - 1, which a length check can catch;
  // the second keeps the length, so the digest has to catch it.
  const auto size = fs::file_size(object);
  struct Case {
    std::string name;
    std::function<void()> damage;
    std::string_view expected;
  };
  const std::vector<Case> cases = {
      {"truncated", [&] { fs::resize_file(object, size - 1); }, kObjectChangedText},
      {"same size, other bytes", [&] { write_file(object, std::string(size, '!')); },
       kObjectDigestText},
      {"a link to the right bytes",
       [&] {
         // The link's target holds the right bytes, so length and digest would both agree; the
         // refusal can come from the link alone.
         fs::copy_file(object, temp_.path() / "copy");
         fs::remove(object);
         fs::create_symlink(temp_.path() / "copy", object);
       },
       kObjectChangedText},
      {"missing", [&] { fs::remove(object); }, kObjectMissingText},
  };
  for (const auto& c : cases) {
    // Backs up the intact object before each case, so the cases do not build on one another.
    fs::copy_file(object, temp_.path() / "saved", fs::copy_options::overwrite_existing);
    c.damage();
    EXPECT_EQ(outcome(read_saved_controlled(data_, p.receipt.request_digest, nullptr)), c.expected)
        << c.name;
    // Preserving again does not repair the copy: it meets the same damage and returns the same
    // text as a plain read.
    EXPECT_EQ(outcome(preserve(p)), c.expected) << c.name;
    EXPECT_EQ(entries(store_).size(), 1u) << c.name;  // no staging left, nothing replaced
    std::error_code ignored;
    // Clears whatever the case left: a file, a link or nothing, hence the ignored error. Removing
    // a link leaves its target alone, and the copy back needs the name free because it does not
    // overwrite.
    fs::remove(object, ignored);
    fs::remove(temp_.path() / "copy", ignored);
    fs::copy_file(temp_.path() / "saved", object);
  }
  // Shows that the failures came from the object's bytes: once they are restored, the same
  // publication reads again.
  EXPECT_EQ(outcome(read_saved_controlled(data_, p.receipt.request_digest, nullptr)), "ok");
}

// Both callers must succeed, including the one that finds the other's folder in place, and a
// single directory may remain. The rounds repeat because each run can interleave differently.
TEST_F(PublicationStore, TwoRacingPreservationsCommitOnce) {
  auto p = prepared(ArtifactKind::Model);
  for (int round = 0; round < 4; ++round) {
    // Each round starts with no saved copy; otherwise every round after the first would test reuse
    // instead of a race.
    fs::remove_all(store_);
    std::array<TextResult<PublicationPreparation>, 2> results;
    // Each thread writes its own array slot, and the join comes before either is read, so the
    // results need no lock.
    std::thread other([&] { results[1] = preserve(p); });
    results[0] = preserve(p);
    other.join();
    EXPECT_EQ(outcome(results[0]), "ok");
    EXPECT_EQ(outcome(results[1]), "ok");
    EXPECT_EQ(entries(store_), std::vector<std::string>{directory_of(p.receipt).filename()});
  }
}

// Both the whole preservation and the commit step alone refuse a job whose flag is set, and the
// phase does not move. A cancelled run must also leave no staging folder in the store.
TEST_F(PublicationStore, CancellationBeforeTheCommitLeavesNoTrace) {
  auto p = prepared(ArtifactKind::Library);
  auto job = preserving_job();
  request_cancellation(*job);
  EXPECT_EQ(outcome(preserve(p, job.get())), kCancelledText);
  EXPECT_EQ(outcome(begin_commit(job.get())), kCancelledText);
  EXPECT_EQ(job->copy().phase, PackageCenterJobPhase::PreservingPublication);
  EXPECT_TRUE(entries(store_).empty());
}

TEST_F(PublicationStore, CancellationAfterTheCommitStepIsRefused) {
  auto p = prepared(ArtifactKind::Library);
  // Cancelling goes by job id, so the state has to hold the job.
  PackageCenterState state({}, data_);
  auto job = preserving_job();
  ASSERT_TRUE(state.insert_job(job));
  // The order is the point: once this step has run, a cancel request is answered with a message
  // and the flag stays unset. Had the flag been set first, this call would have failed, as in the
  // test above.
  ASSERT_TRUE(begin_commit(job.get()));
  auto answer = state.jobs().cancel(job->id);
  ASSERT_TRUE(answer);
  EXPECT_FALSE(answer->cancellation_requested);
  EXPECT_EQ(answer->message, kNotCancellableText);
  // The job has already been through begin_commit once, and preserving with it still succeeds.
  EXPECT_EQ(outcome(preserve(p, job.get())), "ok");
}

TEST_F(PublicationStore, RefusesWhatIsNotTheReviewedPublication) {
  auto p = prepared(ArtifactKind::Solution);
  // Every refusal starts from a new copy of the good preparation, so each text is caused by a
  // single change.
  auto changed = p;
  changed.request.publisher.reset();
  EXPECT_EQ(outcome(preserve(changed)), kPublisherRequiredText);
  changed = p;
  changed.receipt.request_digest = "sha256:" + std::string(64, '0');
  EXPECT_EQ(outcome(preserve(changed)), kDescriptorMismatchText);
  changed = p;
  // The artifact is a Solution, but a receipt that spells its kind this way differs from the
  // prepared one and is refused.
  changed.receipt.kind = "solution";
  EXPECT_EQ(outcome(preserve(changed)), kDescriptorMismatchText);
  changed = p;
  changed.receipt.object_count += 1;
  EXPECT_EQ(outcome(preserve(changed)), kDescriptorMismatchText);
  // These two bytes are not valid UTF-8, so the file cannot be PEM text.
  write_file(temp_.path() / "bad.pem", "\xff\xfe");
  changed = p;
  changed.request.private_key = (temp_.path() / "bad.pem").string();
  EXPECT_EQ(outcome(preserve(changed)), kKeyNotPemText);
  EXPECT_TRUE(entries(store_).empty());

  fs::create_directories(store_);
  // Puts a link where the publication would go. It points to a real directory, so a check that
  // followed links would accept it.
  fs::create_directory_symlink(temp_.path(), directory_of(p.receipt));
  EXPECT_EQ(outcome(preserve(p)),
            "Package Center saved publication must be an unsymlinked directory");
  // Removes the link and not its target. Left in place, it would cause the same refusal again and
  // hide the next check.
  fs::remove(directory_of(p.receipt));

  std::ifstream in(p.root / "vexo-domain-pack.json", std::ios::binary);
  const std::string manifest((std::istreambuf_iterator<char>(in)), {});
  // The added newline leaves the manifest's content the same, but the bytes no longer match the
  // receipt made before.
  write_file(p.root / "vexo-domain-pack.json", manifest + "\n");  // one byte more
  EXPECT_EQ(outcome(preserve(p)), kArtifactChangedText);
  EXPECT_TRUE(entries(store_).empty());
}

TEST_F(PublicationStore, RecordRules) {
  auto p = prepared(ArtifactKind::Library);
  auto kept = preserve(p);
  ASSERT_TRUE(kept);
  const auto dir = directory_of(*kept);
  // A record known to be valid. Each case below changes its own copy of it, and "as stored"
  // confirms the starting point.
  const auto good = read_record(dir, kept->request_digest).value();
  struct Case {
    std::string name;
    std::function<void(Record&)> change;
    // An empty text means that any error will do.
    std::string_view expected;
  };
  const std::vector<Case> cases = {
      {"as stored", [](Record&) {}, "ok"},
      {"schema 2", [](Record& r) { r.schema_version = 2; }, kDescriptorMismatchText},
      {"library with a kind", [](Record& r) { r.receipt.kind = "library"; },
       kDescriptorMismatchText},
      {"uploaded", [](Record& r) { r.receipt.uploaded_objects = 1; }, kDescriptorMismatchText},
      {"submission id", [](Record& r) { r.receipt.submission_id = "s"; }, kDescriptorMismatchText},
      {"not saved", [](Record& r) { r.receipt.saved = false; }, kDescriptorMismatchText},
      {"bytes", [](Record& r) { r.receipt.object_bytes -= 1; }, kDescriptorMismatchText},
      {"release digest", [](Record& r) { r.receipt.release_digest = r.receipt.request_digest; },
       kDescriptorMismatchText},
      {"overflow",
       [](Record& r) {
         auto& d = std::get<ns_packages::PublicationDescriptor>(r.descriptor.payload);
         d.objects[0].size = UINT64_MAX;
       },
       ""},  // the library's own size rule comes first
  };
  for (const auto& c : cases) {
    auto record = good;
    c.change(record);
    auto got = outcome(record.validate());
    if (c.expected.empty()) {
      EXPECT_NE(got, "ok") << c.name;
    } else {
      EXPECT_EQ(got, c.expected) << c.name;
    }
  }

  // The array form of the descriptor reads; an added key, another format or text after it do
  // not; a record under another directory's name is refused.
  auto text = json::to_compact(good);
  auto value = json::parse(text).value();
  auto& descriptor = *value.find("descriptor");
  // The right side is built in full from the old object before the assignment replaces it. The
  // reference points into value, so the text written next holds the two-element array.
  descriptor = json::Value(json::Array{*descriptor.find("format"), *descriptor.find("descriptor")});
  write_file(dir / "record.json", json::write_compact(value));
  EXPECT_EQ(outcome(read_record(dir, kept->request_digest)), "ok");
  // The first text drops the closing brace to add a key before a new one, the second has a stray
  // character after the end, and the third changes the format name to another of equal length.
  for (std::string bad : {text.substr(0, text.size() - 1) + R"(,"note":1})", text + "x",
                          std::string(text).replace(text.find("library"), 7, "package")}) {
    write_file(dir / "record.json", bad);
    EXPECT_EQ(outcome(read_record(dir, kept->request_digest)), kInvalidRecordText) << bad;
  }
  // The good text goes back first, so the next refusal is due to the digest asked for and not to
  // the content.
  write_file(dir / "record.json", text);
  EXPECT_EQ(outcome(read_record(dir, "sha256:" + std::string(64, '1'))), kIdentityChangedText);
  // Upper-case hex is refused, so one digest cannot have two directory names.
  EXPECT_EQ(outcome(digest_name("sha256:" + std::string(64, 'A'))), kInvalidIdentityText);
}

TEST_F(PublicationStore, HistoryPagesOf32) {
  auto page = list_saved(data_, std::nullopt);
  ASSERT_TRUE(page);
  // Listing before anything was saved gives an empty page, not an error, and does not create the
  // data folder.
  EXPECT_EQ(json::to_compact(*page), R"({"items":[],"nextCursor":null})");
  EXPECT_FALSE(fs::exists(data_));

  auto p = prepared(ArtifactKind::Template);
  auto kept = preserve(p);
  ASSERT_TRUE(kept);
  // 31 more names that hold no readable record, and entries that are never listed.
  std::vector<std::string> digests = {kept->request_digest};
  // The saved publication is already in the list, so the loop stops after 31 additions. Hashing
  // the counter gives distinct names of the right shape.
  for (int i = 0; digests.size() < 32; ++i) {
    auto hex = sha256_hex(std::to_string(i));
    fs::create_directory(store_ / hex);
    digests.push_back("sha256:" + hex);
  }
  // Three names that are not 64 lower-case hex digits: a staging folder, a short file name and
  // upper-case digits.
  fs::create_directory(store_ / ".preparing-abc123");
  write_file(store_ / "notes.txt", "x");
  fs::create_directory(store_ / std::string(64, 'F'));
  // Pages come in digest order, so the expected list is sorted before the comparison by index.
  std::ranges::sort(digests);

  page = list_saved(data_, std::nullopt);
  ASSERT_TRUE(page);
  ASSERT_EQ(page->items.size(), 32u);
  // A full page does not by itself give a cursor; one appears when more entries follow.
  EXPECT_EQ(page->next_cursor, std::nullopt);
  for (std::size_t i = 0; i < 32; ++i) {
    const auto& item = page->items[i];
    EXPECT_EQ(item.request_digest, digests[i]);
    // Folders without a record stay on the page with an error in place of a receipt, so one bad
    // entry does not fail the listing.
    const bool readable = item.request_digest == kept->request_digest;
    EXPECT_EQ(item.receipt.has_value(), readable);
    EXPECT_EQ(item.error,
              readable ? std::nullopt : std::optional<std::string>(kUnreadableItemText));
  }

  // A 33rd: the first page ends at the 32nd with a cursor, the next holds the last one.
  write_file(store_ / std::string(64, 'f'), "a plain file is listed too");
  // No hex name sorts after 64 f's, so the list stays in order without another sort.
  digests.push_back("sha256:" + std::string(64, 'f'));
  page = list_saved(data_, std::nullopt);
  ASSERT_EQ(page->items.size(), 32u);
  // The cursor is the digest of the last item shown, and the next page starts after it, so nothing
  // is repeated or skipped.
  EXPECT_EQ(page->next_cursor, digests[31]);
  auto next = list_saved(data_, page->next_cursor);
  ASSERT_EQ(next->items.size(), 1u);
  EXPECT_EQ(next->items[0].request_digest, digests[32]);
  EXPECT_EQ(next->next_cursor, std::nullopt);

  // A cursor has to be a full digest: the bare hex and the upper-case form are both refused.
  EXPECT_EQ(outcome(list_saved(data_, std::string(64, 'f'))), kInvalidIdentityText);
  EXPECT_EQ(outcome(list_saved(data_, "sha256:" + std::string(64, 'F'))), kInvalidIdentityText);
}

}  // namespace
}  // namespace vexo::desktop::package_center::publication::store
