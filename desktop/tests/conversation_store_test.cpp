// The conversation journal and its images in real temporary folders: the limits at their
// bounds, revisions across scopes, the image files, journals that no operation may rewrite, a
// second process holding the lock, and a writer killed at random.

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "lock_holder.hpp"
#include "stores/conversations.hpp"
#include "vexo/foundation/digest.hpp"
#include "vexo/foundation/encoding.hpp"
#include "vexo/foundation/files.hpp"
#include "vexo/test_support/child_outcome.hpp"
#include "vexo/test_support/file_size_limit.hpp"
#include "vexo/test_support/files.hpp"
#include "vexo/test_support/temp_dir.hpp"

namespace vexo::desktop {
namespace {

namespace fs = std::filesystem;
using test_support::TempDir;
using Records = std::vector<ConversationRecord>;

// One past the largest integer below which a double holds every integer exactly. Revisions and
// update times must stay below it.
constexpr std::uint64_t kTwoTo53 = std::uint64_t{1} << 53;
constexpr std::string_view kAstral = "\xF0\x9F\x98\x80";  // U+1F600: two UTF-16 units

// Used with kAstral to tell the ways of counting apart: 128 repeats are 512 bytes and 128 code
// points but 256 UTF-16 units, so an id limit of 256 units is met exactly.
std::string repeat(std::string_view unit, std::size_t count) {
  std::string out;
  out.reserve(unit.size() * count);
  for (std::size_t i = 0; i < count; ++i) out += unit;
  return out;
}

// An image in the three forms the tests need: the raw bytes, the reference the journal stores and
// the base64 attachment a save carries. All three come from the same bytes, so they agree until a
// test changes one.
struct Image {
  std::string bytes;
  AttachmentRef ref;
  Attachment attachment;
};

// The digest, the size and the base64 text are taken before the bytes are moved out; moving them
// earlier would describe an empty image.
Image image(std::string bytes) {
  AttachmentRef ref{sha256_digest(bytes), bytes.size()};
  Attachment attachment{ref.id, base64_encode(bytes)};
  return {std::move(bytes), ref, attachment};
}

// A record that passes validate as it stands, so a case that changes one field is refused for that
// field alone.
ConversationRecord record(std::string id, std::string scope = "s") {
  return {std::move(id), std::move(scope), "Title", 1, 1, "{}", {}, {}};
}

// `count` records in all, the added ones with ids of their own.
void grow(Records& records, std::size_t count) {
  while (records.size() < count) records.push_back(record("r" + std::to_string(records.size())));
}

// A write without images. The expected revision is not part of it: it is the second argument of
// put.
ConversationWrite write(std::string id, std::string scope = "s", std::uint64_t updated_at = 1) {
  return {std::move(id), std::move(scope), "Title", updated_at, "{\"m\":1}", {}, {}};
}

// Adds a reference for each image and, unless inline_bytes is false, its bytes too. References
// alone are what a save sends for images the saved conversation already has.
ConversationWrite with_images(ConversationWrite out, const std::vector<Image>& images,
                              bool inline_bytes = true) {
  for (const auto& one : images) {
    out.attachment_refs.push_back(one.ref);
    if (inline_bytes) out.attachments.push_back(one.attachment);
  }
  return out;
}

// A missing directory counts as empty. The names are sorted because directory iteration has no
// fixed order.
std::vector<std::string> entries(const fs::path& dir) {
  std::vector<std::string> names;
  if (!fs::exists(dir)) return names;
  for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename());
  std::ranges::sort(names);
  return names;
}

// Each test gets a temporary folder of its own. Neither "data" nor "conversations" is made here,
// so the store has to make both. store() gives a new object each time, so whatever two of them
// share has to be on disk.
class ConversationStoreTest : public ::testing::Test {
 protected:
  fs::path dir() const { return temp_.path() / "data" / "conversations"; }
  fs::path journal() const { return dir() / "history-v1.json"; }
  fs::path images() const { return dir() / "images"; }
  ConversationStore store() const { return ConversationStore(dir()); }

  TempDir temp_{"conversations"};
};

// --- The rules -----------------------------------------------------------------------------------

TEST(ConversationRules, EachLimitHoldsAtItsBoundAndFailsOneBeyond) {
  const std::string full(kChatStorageFullText);
  const std::string images_full(kChatImageStorageFullText);
  const std::string damaged(kDamagedMetadataText);
  const std::string metadata(kInvalidImageMetadataText);
  const auto four_mib = std::uint64_t{4'194'304};
  // References with made-up digests, each the hash of a number's text; validate sees only
  // metadata, so no image has to exist. `first` shifts the numbers: refs(8, n, 8) covers 8 to 15
  // and shares nothing with refs(8, n, 0).
  auto refs = [](std::size_t count, std::uint64_t bytes, std::size_t first = 0) {
    std::vector<AttachmentRef> out;
    for (std::size_t i = first; i < first + count; ++i) {
      out.push_back({sha256_digest(std::to_string(i)), bytes});
    }
    return out;
  };
  // `change` turns two valid records into the case, and `text` is the refusal expected.
  struct Case {
    std::string name;
    std::function<void(Records&)> change;
    std::string text;  // empty: valid
  };
  // Most limits appear twice, at the bound and one beyond, so an off-by-one in either direction
  // fails a row. The json rows count UTF-16 units as the ids do: 1,048,576 astral characters are
  // 2,097,152 units, though 4 MiB of UTF-8.
  const std::vector<Case> cases = {
      {"100 records", [](Records& r) { grow(r, 100); }, ""},
      {"101 records", [](Records& r) { grow(r, 101); }, full},
      {"id of 256 units", [](Records& r) { r[0].id = repeat(kAstral, 128); }, ""},
      {"id of 257 units", [](Records& r) { r[0].id = repeat(kAstral, 128) + "x"; }, damaged},
      {"empty id", [](Records& r) { r[0].id.clear(); }, damaged},
      {"id with NUL", [](Records& r) { r[0].id = std::string("a\0b", 3); }, damaged},
      {"scope of 16384 units", [](Records& r) { r[0].scope = std::string(16'384, 's'); }, ""},
      {"scope of 16385 units", [](Records& r) { r[0].scope = std::string(16'385, 's'); }, damaged},
      {"empty scope", [](Records& r) { r[0].scope.clear(); }, damaged},
      {"title of 80 astral", [](Records& r) { r[0].title = repeat(kAstral, 80); }, ""},
      {"title of 81 astral", [](Records& r) { r[0].title = repeat(kAstral, 81); }, damaged},
      {"empty title", [](Records& r) { r[0].title.clear(); }, damaged},
      {"revision 0", [](Records& r) { r[0].revision = 0; }, damaged},
      {"revision 2^53-1", [](Records& r) { r[0].revision = kTwoTo53 - 1; }, ""},
      {"revision 2^53", [](Records& r) { r[0].revision = kTwoTo53; }, damaged},
      {"updatedAt 0", [](Records& r) { r[0].updated_at = 0; }, ""},
      {"updatedAt 2^53-1", [](Records& r) { r[0].updated_at = kTwoTo53 - 1; }, ""},
      {"updatedAt 2^53", [](Records& r) { r[0].updated_at = kTwoTo53; }, damaged},
      {"same id in two scopes", [](Records& r) { r[1] = record("a", "other"); }, damaged},
      {"json of 2097152 units", [](Records& r) { r[0].json = repeat(kAstral, 1'048'576); }, ""},
      {"json of 2097153 units", [](Records& r) { r[0].json = repeat(kAstral, 1'048'576) + "x"; },
       full},
      {"json of 16777216 units in all",
       [](Records& r) {
         // Eight records at their own limit: 8 * 2,097,152 = 16,777,216, exactly the limit for all
         // of them together.
         grow(r, 8);
         for (auto& one : r) one.json = std::string(2'097'152, 'j');
       },
       ""},
      {"json of 16777217 units in all",
       [](Records& r) {
         // The one unit over sits in a ninth record, so no record breaks its own limit and the
         // refusal can only come from the total.
         grow(r, 9);
         for (std::size_t i = 0; i < 8; ++i) r[i].json = std::string(2'097'152, 'j');
         r[8].json = "j";
       },
       full},
      {"128 references", [&](Records& r) { r[0].attachment_refs = refs(128, 1); }, ""},
      {"129 references", [&](Records& r) { r[0].attachment_refs = refs(129, 1); }, images_full},
      {"image of 4 MiB", [&](Records& r) { r[0].attachment_refs = refs(1, four_mib); }, ""},
      {"image of 4 MiB + 1", [&](Records& r) { r[0].attachment_refs = refs(1, four_mib + 1); },
       metadata},
      {"image of 0 bytes", [&](Records& r) { r[0].attachment_refs = refs(1, 0); }, metadata},
      {"upper-case digest",
       [&](Records& r) {
         // The prefix and the 64 digits have the right length; only the case of the last digit is
         // wrong.
         r[0].attachment_refs = {{"sha256:" + std::string(63, 'a') + "A", 1}};
       },
       metadata},
      {"one image twice in a record",
       [&](Records& r) {
         // The two references agree in size as well, so it is the repetition itself that is
         // refused.
         r[0].attachment_refs = refs(1, 1);
         r[0].attachment_refs.push_back(r[0].attachment_refs[0]);
       },
       metadata},
      {"one image with two sizes",
       [&](Records& r) {
         // Each record is valid alone. The contradiction shows only when the references of the
         // whole journal are compared.
         r[0].attachment_refs = refs(1, 1);
         r[1].attachment_refs = refs(1, 2);
       },
       std::string(kImageSizesDisagreeText)},
      {"32 MiB in a record", [&](Records& r) { r[0].attachment_refs = refs(8, four_mib); }, ""},
      {"32 MiB + 1 in a record",
       [&](Records& r) {
         // Eight images of 4 MiB fill the 32 MiB, and the ninth adds a single byte. Number 100
         // keeps its digest apart from the first eight, so it is no duplicate.
         r[0].attachment_refs = refs(8, four_mib);
         r[0].attachment_refs.push_back(refs(1, 1, 100)[0]);
       },
       images_full},
      {"128 MiB shared images count once",
       [&](Records& r) {
         // Four records with eight different images each make 32 * 4 MiB = 128 MiB. The fifth
         // names the first eight again: counted by reference that would be 160 MiB and fail,
         // counted by image it stays at the bound.
         grow(r, 5);
         for (std::size_t i = 0; i < 4; ++i) r[i].attachment_refs = refs(8, four_mib, 8 * i);
         r[4].attachment_refs = refs(8, four_mib, 0);
       },
       ""},
      {"128 MiB + 1 in the journal",
       [&](Records& r) {
         // The same 128 MiB, but the fifth record brings a new image of one byte, numbered outside
         // 0 to 31, so the total is one byte over.
         grow(r, 5);
         for (std::size_t i = 0; i < 4; ++i) r[i].attachment_refs = refs(8, four_mib, 8 * i);
         r[4].attachment_refs = refs(1, 1, 100);
       },
       images_full},
  };
  for (const auto& [name, change, text] : cases) {
    // Made anew for each case, so no change carries over into the next. Two records are needed by
    // the rows that compare one with another.
    Records records = {record("a"), record("b")};
    change(records);
    auto valid = validate(records);
    EXPECT_EQ(valid ? std::string() : valid.error(), text) << name;
  }
}

TEST(ConversationRules, TheJournalReaderIsStrictAndBounded) {
  const std::string one =
      R"({"id":"a","scope":"s","title":"t","updatedAt":1,"revision":1,"json":""})";
  auto journal = [&](std::size_t count) {
    std::string out = R"({"version":1,"records":[)";
    for (std::size_t i = 0; i < count; ++i) {
      if (i) out += ",\n";
      out += one;
    }
    return out + "]}";
  };
  ASSERT_TRUE(read_conversation_journal(journal(100), 100));
  auto full = read_conversation_journal(journal(101), 100);
  ASSERT_FALSE(full);
  // Stopped at the end of the 101st record.
  EXPECT_EQ(full.error().text(), std::string(kChatStorageFullText) + " at line 101 column " +
                                     std::to_string(one.size()));
  struct Case {
    std::string text;
    std::string error;
  };
  // The column is that of the last character read. In the first row the reader stops at the brace
  // after "records": 13 characters up to the first comma, 10 for the key and its colon, and the
  // brace make 24.
  for (const auto& [text, error] : {
           Case{R"({"version":1,"records":{}})",
                "invalid type: map, expected at most 100 conversations at line 1 column 24"},
           Case{R"({"version":1,"records":[],"extra":0})",
                "unknown field `extra`, expected `version` or `records` at line 1 column 33"},
           Case{R"({"version":1,"version":1,"records":[]})",
                "duplicate field `version` at line 1 column 22"},
           Case{R"({"records":[]})", "missing field `version` at line 1 column 14"},
           Case{R"({"version":1,"records":[]} x)", "trailing characters at line 1 column 28"},
           Case{R"({"version":1,"records":[{"id":"a","scope":"s","title":"t","updatedAt":1,)"
                R"("revision":1,"json":"","bogus":0}]})",
                "unknown field `bogus`, expected one of `id`, `scope`, `title`, `updatedAt`, "
                "`revision`, `json`, `attachmentRefs`, `attachments` at line 1 column 102"},
       }) {
    auto read = read_conversation_journal(text, 100);
    ASSERT_FALSE(read) << text;
    EXPECT_EQ(read.error().text(), error) << text;
  }
}

// --- The store -----------------------------------------------------------------------------------

TEST_F(ConversationStoreTest, AFreshProfileListsNothingAndWritesNoJournal) {
  auto s = store();
  EXPECT_EQ(s.list("s").value(), std::vector<ConversationSummary>{});
  // Listing makes the directory and the lock file, but no journal.
  EXPECT_EQ(entries(dir()), (std::vector<std::string>{"history.lock"}));
  EXPECT_EQ(s.read("s", "a").value(), std::nullopt);
  // Removing a conversation that is not there succeeds whatever revision is given, and still
  // writes no journal.
  EXPECT_TRUE(s.remove("s", "a", 1));
  EXPECT_FALSE(fs::exists(journal()));
}

TEST_F(ConversationStoreTest, RevisionsAndConflictsAcrossScopes) {
  const std::string conflict(kConversationConflictText);
  auto s = store();
  // The second argument is the revision the caller believes is saved, 0 for none yet. A save that
  // matches stores the next one, so 0 gives 1 and 1 gives 2.
  auto first = s.put(write("a"), 0);
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(first->revision, 1u);
  EXPECT_EQ(s.put(write("a"), 1)->revision, 2u);
  // Revision 2 is saved by now, so a caller that still holds 1 would overwrite a change it has not
  // seen.
  EXPECT_EQ(s.put(write("a"), 1).error(), conflict);
  // An id belongs to one scope in the whole journal. Neither the right revision nor 0 lets another
  // scope take it.
  EXPECT_EQ(s.put(write("a", "other"), 2).error(), conflict);
  EXPECT_EQ(s.put(write("a", "other"), 0).error(), conflict);
  EXPECT_EQ(s.put(write("new"), 3).error(), conflict);
  // The next revision would be 2^53, past the limit for revisions, and that is the answer even
  // though the id is new. At the largest 64-bit value there is no next revision, since adding one
  // would wrap to 0, and the answer is a conflict.
  EXPECT_EQ(s.put(write("b"), kTwoTo53 - 1).error(), kDamagedMetadataText);
  EXPECT_EQ(s.put(write("b"), std::numeric_limits<std::uint64_t>::max()).error(), conflict);
  EXPECT_EQ(s.read("s", "a").value()->revision, 2u);
  // Reading through the wrong scope finds nothing, while a save or a removal through it is a
  // conflict.
  EXPECT_EQ(s.read("other", "a").value(), std::nullopt);

  // No saved conversation has revision 0, so it is refused as an identity before any comparison.
  EXPECT_EQ(s.remove("s", "a", 0).error(), "Invalid conversation identity.");
  EXPECT_EQ(s.remove("s", "a", 1).error(), conflict);
  EXPECT_EQ(s.remove("other", "a", 2).error(), conflict);
  EXPECT_EQ(s.read("", "a").error(), "Invalid conversation identity.");
  EXPECT_EQ(s.list("").error(), "Invalid conversation scope.");
  EXPECT_TRUE(s.remove("s", "a", 2));
  // A removed id leaves no trace: it can be used again and starts over at revision 1.
  EXPECT_EQ(s.put(write("a"), 0)->revision, 1u);
}

TEST_F(ConversationStoreTest, ListIsNewestFirstWithTiesInJournalOrder) {
  auto s = store();
  // "new" is saved between the two ties, so journal order and time order differ, and the ties must
  // keep the order in which they were saved.
  for (auto [id, time] : {std::pair{"old", 1}, {"tie1", 5}, {"new", 9}, {"tie2", 5}}) {
    ASSERT_TRUE(s.put(write(id, "s", time), 0));
  }
  // Its time falls between those of the others, so it would show up in the middle if the scope
  // were not looked at.
  ASSERT_TRUE(s.put(write("elsewhere", "t", 7), 0));
  std::vector<std::string> ids;
  auto listed = s.list("s");
  ASSERT_TRUE(listed) << listed.error();
  for (const auto& summary : *listed) ids.push_back(summary.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"new", "tie1", "tie2", "old"}));
}

TEST_F(ConversationStoreTest, TheHundredAndFirstConversationIsRefused) {
  auto s = store();
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(s.put(write("c" + std::to_string(i)), 0));
  const auto before = test_support::read_file(journal());
  // The refusal comes before any write, as the unchanged journal shows.
  EXPECT_EQ(s.put(write("c100"), 0).error(), kChatStorageFullText);
  EXPECT_EQ(test_support::read_file(journal()), before);
  EXPECT_EQ(s.list("s")->size(), 100u);
}

TEST_F(ConversationStoreTest, TheJournalFormatAndItsVersion) {
  auto s = store();
  ASSERT_TRUE(s.put(write("a"), 0));
  // Compared byte for byte: without images the version is 1 and the record has no attachmentRefs
  // key at all.
  EXPECT_EQ(test_support::read_file(journal()),
            R"({"version":1,"records":[{"id":"a","scope":"s","title":"Title","updatedAt":1,)"
            R"("revision":1,"json":"{\"m\":1}"}]})");
  auto one = image("pixels");
  auto saved = s.put(with_images(write("b"), {one}), 0);
  ASSERT_TRUE(saved) << saved.error();
  // The answer to a save leaves the image bytes out; read is what returns them.
  EXPECT_TRUE(saved->attachments.empty());
  EXPECT_TRUE(test_support::read_file(journal()).starts_with(R"({"version":2,)"));
  // The journal holds the image's id and size but not its bytes; "pixels" is 6 bytes long.
  EXPECT_TRUE(test_support::read_file(journal()).contains(R"("attachmentRefs":[{"id":")" +
                                                          one.ref.id + R"(","bytes":6}])"));
  ASSERT_TRUE(s.remove("s", "b", 1));
  // A version-2 journal without references is read; the next write stores version 1.
  test_support::write_file(journal(), R"({"version":2,"records":[]})");
  ASSERT_TRUE(s.put(write("c"), 0));
  EXPECT_TRUE(test_support::read_file(journal()).starts_with(R"({"version":1,)"));
}

TEST_F(ConversationStoreTest, SharedImagesAreOneFileKeptWhileReferenced) {
  auto s = store();
  auto shared = image("shared image bytes");
  ASSERT_TRUE(s.put(with_images(write("a"), {shared}), 0));
  // The seven characters dropped are "sha256:", so the file is named by the 64 hex digits alone.
  const auto file = images() / (shared.ref.id.substr(7) + ".bin");
  EXPECT_EQ(test_support::read_file(file), shared.bytes);
  // Another conversation must still carry the bytes; the existing file is verified, not written.
  EXPECT_EQ(s.put(with_images(write("b"), {shared}, false), 0).error(),
            "New saved image bytes are required.");
  struct stat before {};
  ::stat(file.c_str(), &before);
  ASSERT_TRUE(s.put(with_images(write("b"), {shared}), 0));
  struct stat after {};
  ::stat(file.c_str(), &after);
  // The same inode shows that the file was kept, not replaced by an equal one renamed over it.
  EXPECT_EQ(before.st_ino, after.st_ino);
  EXPECT_EQ(entries(images()).size(), 1u);
  // A save of the same conversation keeps its known images without their bytes.
  ASSERT_TRUE(s.put(with_images(write("a"), {shared}, false), 1));

  auto read = s.read("s", "b");
  ASSERT_TRUE(read && *read);
  EXPECT_EQ((*read)->attachments, std::vector<Attachment>{shared.attachment});

  // The save without bytes raised "a" to revision 2. Its removal must leave the file, because "b"
  // still refers to it; the removal of "b" takes the last reference away.
  ASSERT_TRUE(s.remove("s", "a", 2));
  EXPECT_TRUE(fs::exists(file));
  ASSERT_TRUE(s.remove("s", "b", 1));
  EXPECT_FALSE(fs::exists(file));
}

TEST_F(ConversationStoreTest, AttachmentsAreCheckedBeforeAnyFileIsTouched) {
  auto s = store();
  auto one = image("one");
  auto ab = image("ab");  // "YWI="
  // Puts any text under the id of "ab", so the encoding, the length and the checksum can each be
  // wrong on their own.
  auto encoded = [&](std::string data) { return Attachment{ab.ref.id, std::move(data)}; };
  ASSERT_TRUE(s.put(with_images(write("a"), {one}), 0));
  const auto saved = entries(images());
  const auto journal_bytes = test_support::read_file(journal());
  struct Case {
    std::vector<Attachment> attachments;
    std::string text;
  };
  // "YWJ=" differs from "YWI=" only in bits that padded base64 must leave zero, so a lenient
  // decoder would take it for "ab". 5,592,408 characters are the longest text an image of 4 MiB
  // can need (1,398,102 groups of four), so that row gets as far as the checksum, while one group
  // more is refused for its length. "YWM=" is "ac": well formed and of the right size, but with
  // another digest.
  for (const auto& [attachments, text] : {
           Case{{ab.attachment, image("three").attachment}, "Unexpected saved image."},
           Case{{ab.attachment, ab.attachment}, "Invalid saved image bytes."},
           Case{{ab.attachment, one.attachment, image("x").attachment}, "Invalid saved images."},
           Case{{encoded("YWI")}, "Invalid saved image encoding."},
           Case{{encoded("YWJ=")}, "Invalid saved image encoding."},
           Case{{encoded(std::string(5'592'408, 'A'))},
                "Saved image checksum does not match; the conversation has been left unchanged."},
           Case{{encoded(std::string(5'592'412, 'A'))}, "Invalid saved image bytes."},
           Case{{encoded("YWM=")},
                "Saved image checksum does not match; the conversation has been left unchanged."},
       }) {
    // "one" is known from the saved version; "ab" is new.
    auto w = with_images(write("a"), {one, ab}, false);
    w.attachments = attachments;
    // Revision 1 fits every row, because a refused save leaves the saved revision where it was.
    EXPECT_EQ(s.put(w, 1).error(), text);
    EXPECT_EQ(entries(images()), saved) << text;
  }
  EXPECT_EQ(test_support::read_file(journal()), journal_bytes);
}

TEST_F(ConversationStoreTest, DamagedAndForeignImageFiles) {
  auto s = store();
  auto one = image("image one");
  ASSERT_TRUE(s.put(with_images(write("a"), {one}), 0));
  const auto file = images() / (one.ref.id.substr(7) + ".bin");
  const auto checksum =
      std::string("Saved image checksum does not match; the conversation has been left unchanged.");

  // One byte short of the nine in the reference, so the size alone gives it away.
  test_support::write_file(file, "image on");
  EXPECT_EQ(s.read("s", "a").error(), "Saved image size does not match.");
  // Nine bytes again, so the size matches and only the checksum can tell.
  test_support::write_file(file, "image 1!!");
  EXPECT_EQ(s.read("s", "a").error(), checksum);
  // A damaged file under a new attachment's name is not overwritten.
  EXPECT_EQ(s.put(with_images(write("b"), {one}), 0).error(), checksum);
  EXPECT_EQ(test_support::read_file(file), "image 1!!");
  // Put back whole, because the saves below must fail or succeed by the other files in the folder.
  test_support::write_file(file, one.bytes);

  // A killed writer's temporaries go with the next prune; a foreign file stops it.
  test_support::write_file(images() / ".image-abc123", "x");
  test_support::write_file(images() / ("." + one.ref.id.substr(7) + ".bin.0123456789abcdef.tmp"),
                           "x");
  // Saving a conversation that already knows its image is enough to start the prune, which removes
  // both temporaries and keeps the referenced file.
  ASSERT_TRUE(s.put(with_images(write("a"), {one}, false), 1));
  EXPECT_EQ(entries(images()), std::vector<std::string>{one.ref.id.substr(7) + ".bin"});
  // Image file names use lower-case digits only, so a single capital makes the name foreign.
  auto upper = one.ref.id.substr(7);
  upper[0] = 'A';
  // From 70 characters on a name is long enough to be read as a temporary of an image file.
  const auto other = image("not saved here").ref.id.substr(7);
  for (const auto& foreign : {
           std::string("notes.txt"), upper + ".bin",
           std::string(70, 'x'),                       // not an image file's name
           "." + other + ".png.0123456789abcdef.tmp",  // not an image file's name
           "." + upper + ".bin.0123456789abcdef.tmp",  // not an image id
           "." + other + ".bin.0123456789ABCDEF.tmp",  // not the digits a writer gives
       }) {
    test_support::write_file(images() / foreign, "x");
    // The expected revision stays 2 from row to row: a prune that is stopped fails the save, and
    // the journal does not advance.
    auto pruned = s.put(with_images(write("a"), {one}, false), 2);
    EXPECT_TRUE(fs::exists(images() / foreign)) << foreign;
    // A save that went through leaves the later rows a conflict to answer: stop here.
    ASSERT_FALSE(pruned) << foreign;
    EXPECT_EQ(pruned.error(), "Unrecognized file in Chat image storage; left unchanged.")
        << foreign;
    // Removed so that the next row meets its own foreign file and no other.
    fs::remove(images() / foreign);
  }
  fs::create_directory(images() / (image("dir").ref.id.substr(7) + ".bin"));
  // The name is that of an image, but a directory bears it. The name alone does not make it an
  // image to prune.
  EXPECT_EQ(s.put(with_images(write("a"), {one}, false), 2).error(), kChatProfileFilesText);
  fs::remove(images() / (image("dir").ref.id.substr(7) + ".bin"));

  fs::remove_all(images());
  // The journal still names the image, so its loss is an error and not a conversation without
  // images.
  EXPECT_EQ(s.read("s", "a").error(), "A saved image could not be read: No such file or directory");
}

// An image file that cannot be written (a full disk, a quota, a file-size limit) fails the save:
// the journal stays as it was, naming no image that is not there. The limit bounds a child's
// files, not this process's: the journal, well under it, could still be written.
TEST_F(ConversationStoreTest, AnImageThatCannotBeWrittenFailsTheSave) {
  constexpr rlim_t kFileLimitBytes = 4096;
  auto s = store();
  auto kept = image("kept");
  ASSERT_TRUE(s.put(with_images(write("a"), {kept}), 0));
  const auto saved = entries(images());
  const auto journal_bytes = test_support::read_file(journal());
  // The journal could double in size and still fit, so a failure below can only come from the
  // image.
  ASSERT_LT(2 * journal_bytes.size(), kFileLimitBytes);
  auto large = image(std::string(2 * kFileLimitBytes, 'p'));

  auto outcome = test_support::outcome_in_child([&] {
    test_support::FileSizeLimit limit(kFileLimitBytes);
    // The child opens a store of its own and sends both images. "kept" is already on disk, so only
    // the large one needs a file written.
    auto put = ConversationStore(dir()).put(with_images(write("a"), {kept, large}), 1);
    return put ? std::string("saved") : put.error();
  });
  ASSERT_TRUE(outcome);
  // By default a write past the limit also raises SIGXFSZ, which would kill the child. A normal
  // exit shows that the store met the failed write as an error and answered it.
  ASSERT_TRUE(WIFEXITED(outcome->status) && WEXITSTATUS(outcome->status) == 0) << outcome->status;
  EXPECT_EQ(outcome->text, "File too large");
  EXPECT_EQ(test_support::read_file(journal()), journal_bytes);
  // Neither a part of the large image nor a temporary of it stays behind.
  EXPECT_EQ(entries(images()), saved);
  auto read = s.read("s", "a");
  ASSERT_TRUE(read && *read) << (read ? "" : read.error());
  EXPECT_EQ((*read)->attachments, std::vector<Attachment>{kept.attachment});
}

// The image directory's listing is bounded at 12,928 entries: a prune that meets one more stops
// there, with what it handled before handled.
TEST_F(ConversationStoreTest, TheImageListingIsBounded) {
  auto s = store();
  auto one = image("image one");
  ASSERT_TRUE(s.put(with_images(write("a"), {one}), 0));
  const auto image_file = one.ref.id.substr(7) + ".bin";
  // The numbers are padded to six digits and start at 0 in each call. The first batch has been
  // pruned before the second is written, so the count given is the count on disk.
  const auto temporaries = [&](std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
      test_support::write_file(images() / fmt::format(".image-{:06}", i), "x");
    }
  };
  // The image and 12,927 temporaries: the whole listing, and every temporary goes.
  temporaries(12'927);
  ASSERT_TRUE(s.put(with_images(write("a"), {one}, false), 1));
  EXPECT_EQ(entries(images()), std::vector<std::string>{image_file});

  temporaries(12'928);
  // With the image there are 12,929 entries, one more than the listing allows.
  EXPECT_EQ(s.put(with_images(write("a"), {one}, false), 2).error(), "Too many saved image files.");
  // 12,928 entries were handled; the one left unhandled may be a temporary.
  const auto left = entries(images());
  // Directory order is not fixed. If the entry left over is a temporary, two names remain; if it
  // is the image, only one does.
  EXPECT_LE(left.size(), 2u);
  EXPECT_NE(std::ranges::find(left, image_file), left.end());
}

// Each journal that an operation must refuse, and the bytes it must leave as they are.
TEST_F(ConversationStoreTest, RefusedJournalsAreLeftByteIdenticalByEveryOperation) {
  const std::string damaged = "Chat history is damaged and has been left unchanged: ";
  const std::string valid_record =
      R"({"id":"a","scope":"s","title":"t","updatedAt":1,"revision":1,"json":""})";
  struct Case {
    std::string name;
    std::string bytes;
    std::string text;
  };
  // The cases fail at different stages: an unsupported version, image bytes inside the journal,
  // text the strict reader refuses, and records that read well but break a rule together, as the
  // two equal ids do.
  const std::vector<Case> cases = {
      {"version 3", R"({"version":3,"records":[]})",
       "Chat history uses an unsupported version and has been left unchanged."},
      {"inline attachments",
       R"({"version":1,"records":[{"id":"a","scope":"s","title":"t","updatedAt":1,"revision":1,)"
       R"("json":"","attachments":[{"id":"x","dataBase64":""}]}]})",
       "Image bytes must be stored outside the conversation journal."},
      {"trailing text", R"({"version":1,"records":[]}x)",
       damaged + "trailing characters at line 1 column 27"},
      {"third key", R"({"version":1,"records":[],"more":1})",
       damaged + "unknown field `more`, expected `version` or `records` at line 1 column 32"},
      {"two equal ids", R"({"version":1,"records":[)" + valid_record + "," + valid_record + "]}",
       std::string(kDamagedMetadataText)},
      {"not JSON", "\xFF", damaged + "expected value at line 1 column 1"},
  };
  auto s = store();
  // Makes the directory, so that each case can put its journal in place.
  ASSERT_TRUE(s.list("s"));
  for (const auto& [name, bytes, text] : cases) {
    test_support::write_file(journal(), bytes);
    // Each operation would be in order on a readable journal, so what it answers comes from the
    // journal's state.
    const std::vector<std::pair<std::string, std::function<std::string()>>> operations = {
        {"put", [&] { return s.put(write("b"), 0).error(); }},
        {"read", [&] { return s.read("s", "a").error(); }},
        {"list", [&] { return s.list("s").error(); }},
        {"remove", [&] { return s.remove("s", "a", 1).error(); }},
    };
    for (const auto& [operation, run] : operations) {
      auto answer = run();
      if (name == "not JSON") {
        EXPECT_TRUE(answer.starts_with(damaged)) << operation << ": " << answer;
      } else {
        EXPECT_EQ(answer, text) << name << " / " << operation;
      }
      // Checked after each operation, not once at the end, so a failure names the operation that
      // rewrote the file.
      EXPECT_EQ(test_support::read_file(journal()), bytes) << name << " / " << operation;
    }
  }
}

TEST_F(ConversationStoreTest, LinksAndSpecialFilesAreRefusedAndNotFollowed) {
  auto s = store();
  ASSERT_TRUE(s.put(write("a"), 0));
  const auto saved = test_support::read_file(journal());
  const auto elsewhere = temp_.path() / "elsewhere.json";
  // The link's target is a valid journal. A store that followed the link would succeed, so the
  // refusals below are about the link itself.
  test_support::write_file(elsewhere, saved);

  fs::rename(journal(), temp_.path() / "kept.json");
  fs::create_symlink(elsewhere, journal());
  EXPECT_EQ(s.list("s").error(), kChatProfileFilesText);
  EXPECT_EQ(s.read("s", "a").error(), kChatProfileFilesText);
  EXPECT_EQ(s.put(write("b"), 0).error(), kChatProfileFilesText);
  EXPECT_EQ(s.remove("s", "a", 1).error(), kChatProfileFilesText);
  EXPECT_EQ(test_support::read_file(elsewhere), saved);
  // A save that renames a new file over the journal's name would have replaced the link.
  EXPECT_TRUE(fs::is_symlink(journal()));
  fs::remove(journal());

  // A FIFO in place of the journal neither blocks nor is read.
  ASSERT_EQ(::mkfifo(journal().c_str(), 0600), 0);
  // Opening a FIFO for reading normally waits for a writer. None comes here, so a store that did
  // so would hang the test.
  EXPECT_EQ(s.list("s").error(), kChatProfileFilesText);
  fs::remove(journal());
  fs::rename(temp_.path() / "kept.json", journal());

  // A link in place of the lock file: nothing is made at its target.
  fs::remove(dir() / "history.lock");
  fs::create_symlink(temp_.path() / "target.lock", dir() / "history.lock");
  EXPECT_EQ(s.list("s").error(), kChatProfileFilesText);
  // An open that creates files follows a dangling link and makes its target, so the missing target
  // shows that the link was not followed.
  EXPECT_FALSE(fs::exists(temp_.path() / "target.lock"));
  fs::remove(dir() / "history.lock");

  // The store directory as a link, or a file.
  fs::rename(dir(), temp_.path() / "real");
  fs::create_directory_symlink(temp_.path() / "real", dir());
  // The directory behind the link is the real one with its journal, so here too it is the link
  // that is refused.
  EXPECT_EQ(s.list("s").error(), kChatProfileFilesText);
  fs::remove(dir());
  test_support::write_file(dir(), "");
  EXPECT_EQ(s.list("s").error(), kChatProfileFilesText);
  fs::remove(dir());
  fs::rename(temp_.path() / "real", dir());
  // With the real directory back in place the conversation is still there: no refusal above
  // changed it.
  EXPECT_EQ(s.list("s")->size(), 1u);
}

TEST_F(ConversationStoreTest, TheFileSizeBoundWithoutReadingAHugeFile) {
  auto s = store();
  // Makes the directory, which the stream below does not do.
  ASSERT_TRUE(s.list("s"));
  const std::string valid = R"({"version":1,"records":[]})";
  {
    // Exactly the largest size: the journal and white space after it.
    std::ofstream out(journal(), std::ios::binary);
    // White space after the closing brace is allowed, so the file is a valid journal at exactly
    // the largest size.
    out << valid << std::string(111'467'392 - valid.size(), ' ');
  }
  EXPECT_TRUE(s.list("s")) << s.list("s").error();
  // One byte more, as a sparse file: refused by its size before any read.
  ASSERT_EQ(::truncate(journal().c_str(), 111'467'393), 0);
  // The added byte reads as NUL, which the parser would report as trailing characters. The answer
  // about storage shows that the size was looked at first.
  EXPECT_EQ(s.list("s").error(), kChatStorageFullText);
  EXPECT_EQ(s.put(write("a"), 0).error(), kChatStorageFullText);
  // The refused save has not replaced the oversized file with a smaller journal.
  EXPECT_EQ(fs::file_size(journal()), 111'467'393u);
}

// --- Other processes ---------------------------------------------------------------------------

TEST_F(ConversationStoreTest, ASecondProcessHoldingTheLockMakesCallsWait) {
  // Makes the directory and the lock file before another process is to hold the lock.
  ASSERT_TRUE(store().list("s"));
  // The first function takes the store's lock and the second is the call that has to wait for it.
  // Each makes its own store, so they share the lock file and no object.
  testing::expect_call_waits_for_lock_holder([this] { return ConversationStore(dir()).lock(); },
                                             [this] { return store().put(write("a"), 0); });
}

TEST_F(ConversationStoreTest, AWriterKilledAtRandomLeavesAJournalThatLoadsWhole) {
  ASSERT_TRUE(store().list("s"));
  // Seeded anew in each run, so the kills fall at different points of a write from run to run.
  std::mt19937 random(std::random_device{}());
  for (int round = 0; round < 8; ++round) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ConversationStore s(dir());
      // Goes round five ids, saving one that is absent and removing one that is there, so both the
      // journal and the image files keep changing. The three image contents are shared between
      // ids, which makes some removals keep a file and others delete it. The loop has no end of
      // its own.
      for (std::uint64_t i = 0;; ++i) {
        auto id = "c" + std::to_string(i % 5);
        auto listed = s.read("s", id);
        // Each failure has its own exit status: 2 for a read, 3 for a removal, 4 for a save. _exit
        // leaves the child without running the test program's exit handlers.
        if (!listed) ::_exit(2);
        if (*listed) {
          if (!s.remove("s", id, (*listed)->revision)) ::_exit(3);
        } else if (!s.put(with_images(write(id), {image("bytes " + std::to_string(i % 3))}), 0)) {
          ::_exit(4);
        }
      }
    }
    // Between 5 and 64 ms.
    std::this_thread::sleep_for(std::chrono::milliseconds(5 + random() % 60));
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    // The writer must still have been running when it was killed. If it had stopped by itself, one
    // of its own calls failed, and the status says which.
    ASSERT_TRUE(WIFSIGNALED(status)) << "the writer stopped with " << WEXITSTATUS(status);
    // The dead writer may have held the lock. The system gives a lock up with the process that
    // held it, and waitpid has seen that process end, so this call does not wait for it.
    auto listed = store().list("s");
    ASSERT_TRUE(listed) << listed.error();
    for (const auto& summary : *listed) {
      // Reading checks the size and digest of each image, so a conversation in the journal whose
      // image is missing or half written fails here, though the list alone would look whole.
      auto read = store().read("s", summary.id);
      ASSERT_TRUE(read) << read.error();
    }
  }
  // The next save clears what the killed writers left behind.
  ASSERT_TRUE(store().put(with_images(write("last"), {image("last")}), 0));
  // Temporaries begin with a dot, so any such name, beside the journal or among the images, is one
  // that the save did not clear.
  for (const auto& name : entries(dir())) EXPECT_FALSE(name.starts_with(".")) << name;
  for (const auto& name : entries(images())) EXPECT_FALSE(name.starts_with(".")) << name;
}

}  // namespace
}  // namespace vexo::desktop
