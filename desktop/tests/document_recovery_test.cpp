// The recovery journal in real temporary folders: the limits at their bounds, replacement and
// ordering, journals that no operation may rewrite, links, a second process holding the lock,
// and a writer killed at random.

#include "documents/recovery_journal.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "lock_holder.hpp"
#include "vexo/test_support/file_size_limit.hpp"
#include "vexo/test_support/temp_dir.hpp"
#include "vexo/test_support/files.hpp"
#include "vexo/test_support/outcome.hpp"

namespace vexo::desktop {
namespace {

namespace fs = std::filesystem;

// The failure's text, or empty when the outcome succeeded.
using test_support::error_of;
using test_support::TempDir;
using Records = std::vector<RecoveryRecord>;

// The smallest timestamp that put refuses. One less, 9007199254740991, is the largest it accepts.
constexpr std::uint64_t kTwoTo53 = std::uint64_t{1} << 53;
constexpr std::string_view kAstral = "\xF0\x9F\x98\x80";  // U+1F600: two UTF-16 units
const std::string kInvalidId = "Local recovery has an invalid record identity.";
const std::string kInvalidKey = "Local recovery has an invalid document identity.";

std::string repeat(std::string_view unit, std::size_t count) {
  std::string out;
  out.reserve(unit.size() * count);
  for (std::size_t i = 0; i < count; ++i) out += unit;
  return out;
}

// The arguments follow the member order of RecoveryRecord: id, key, json, updated_at. The defaults
// pass every limit, so a test names just the value it is about.
RecoveryRecord record(std::string id, std::string key = "doc", std::string json = "{}",
                      std::uint64_t updated_at = 1) {
  return {std::move(id), std::move(key), std::move(json), updated_at};
}



// Nothing here creates the document-recovery folder. It appears with the first store call, and a
// test that plants its own journal or link has to make the folder first.
class RecoveryStoreTest : public ::testing::Test {
 protected:
  fs::path dir() const { return temp_.path() / "document-recovery"; }
  fs::path journal() const { return dir() / "drafts-v1.json"; }
  RecoveryStore store() const { return RecoveryStore(dir()); }
  // The directory_iterator constructor used here throws if the folder does not exist, so call this
  // only after a store call or create_directories.
  std::vector<std::string> entries() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir())) {
      names.push_back(entry.path().filename().string());
    }
    // Directory iteration has no defined order; without the sort the comparisons with fixed lists
    // would depend on the file system.
    std::ranges::sort(names);
    return names;
  }

  TempDir temp_{"recovery"};
};

// Reading with no journal is a success with no records, and removing an unknown id is a success
// too. Neither may write an empty journal as a side effect, which the listing of the folder shows.
TEST_F(RecoveryStoreTest, WithoutAJournalReadAndRemoveCreateOnlyTheLock) {
  auto read = store().read("doc");
  ASSERT_TRUE(read) << read.error();
  EXPECT_TRUE(read->empty());
  EXPECT_TRUE(store().remove("a", "{}"));
  EXPECT_EQ(entries(), std::vector<std::string>{"drafts.lock"});
}

TEST_F(RecoveryStoreTest, PutReplacesInPlaceAndReadIsNewestFirstAndStable) {
  const auto s = store();
  ASSERT_TRUE(s.put(record("a", "doc", "1", 5)));
  ASSERT_TRUE(s.put(record("b", "doc", "2", 7)));
  ASSERT_TRUE(s.put(record("c", "doc", "3", 5)));
  ASSERT_TRUE(s.put(record("x", "other", "4", 9)));
  // A replaced record keeps its place, so the order of equal timestamps stays a, c.
  ASSERT_TRUE(s.put(record("a", "doc", "1b", 5)));
  // b comes first with timestamp 7. a and c tie at 5 and fall back to journal order, where a still
  // stands before c although it was written last. x has timestamp 9 but belongs to another key, so
  // it is left out.
  EXPECT_EQ(*s.read("doc"), (Records{record("b", "doc", "2", 7), record("a", "doc", "1b", 5),
                                     record("c", "doc", "3", 5)}));
  // The first 62 characters end just inside the "updatedAt" name. They pin the field order of the
  // file format and show that the replaced record a is still the first one in the file, now with
  // the draft 1b.
  EXPECT_EQ(test_support::read_file(journal()).substr(0, 62),
            R"({"version":1,"records":[{"id":"a","key":"doc","json":"1b","upd)");

  const auto before = test_support::read_file(journal());
  // An id stays bound to the key it was first stored under. Putting it under another key is an
  // error, not a move.
  EXPECT_EQ(s.put(record("a", "other")).error(), kRecoveryIdentityChangeText);
  // A stale draft is not removed.
  EXPECT_TRUE(s.remove("a", "1"));
  // The snapshot was taken before both the refused put and the stale remove, so this one
  // comparison covers the two.
  EXPECT_EQ(test_support::read_file(journal()), before);
  EXPECT_TRUE(s.remove("a", "1b"));
  EXPECT_EQ(*s.read("doc"), (Records{record("b", "doc", "2", 7), record("c", "doc", "3", 5)}));
}

// Ids may have 65,536 bytes and keys 16,384, neither may be empty, and an id may not contain NUL.
// The accepted rows stay in the store while later rows run; there are three of them, far below the
// record limit.
TEST_F(RecoveryStoreTest, TheLimitsAtTheirBounds) {
  const auto s = store();
  struct Case {
    std::string name;
    RecoveryRecord record;
    std::string error;  // empty: accepted
  };
  // The NUL row passes the length 3 because a std::string made from the bare literal would end at
  // the NUL and hold just "a", a valid id.
  const std::vector<Case> cases = {
      {"longest id", record(repeat("i", 65'536)), ""},
      {"id one byte over", record(repeat("i", 65'537)), kInvalidId},
      {"empty id", record(""), kInvalidId},
      {"id with NUL", record(std::string("a\0b", 3)), kInvalidId},
      {"longest key", record("k", repeat("k", 16'384)), ""},
      {"key one byte over", record("k2", repeat("k", 16'385)), kInvalidKey},
      {"empty key", record("k3", ""), kInvalidKey},
      {"largest timestamp", record("t", "doc", "{}", kTwoTo53 - 1), ""},
      {"timestamp 2^53", record("t2", "doc", "{}", kTwoTo53), std::string(kRecoveryTimestampText)},
  };
  for (const auto& [name, r, error] : cases) {
    auto put = s.put(r);
    if (error.empty()) {
      EXPECT_TRUE(put) << name << ": " << put.error();
    } else {
      EXPECT_EQ(error_of(put), error) << name;
    }
  }
  // read and remove check their own arguments as put does, whether or not a matching record
  // exists.
  EXPECT_EQ(s.read(repeat("k", 16'385)).error(), kInvalidKey);
  EXPECT_EQ(s.read("").error(), kInvalidKey);
  EXPECT_EQ(s.remove(repeat("i", 65'537), "").error(), kInvalidId);
  // The draft given to remove is 16,777,217 units, one more than the whole journal may hold. It is
  // refused by size although no record "a" was stored.
  EXPECT_EQ(s.remove("a", repeat("x", 16'777'217)).error(), kRecoveryFullText);
}

TEST_F(RecoveryStoreTest, ThirtyTwoRecordsAndSixteenMebiUnitsOfDrafts) {
  const auto s = store();
  // 16,777,216 units in all: an astral character counts two.
  const std::size_t half = 8'388'608;
  // Thirty records with empty drafts use up record slots but no units, leaving the whole unit
  // budget to the two large drafts below.
  for (int i = 3; i <= 32; ++i) ASSERT_TRUE(s.put(record("r" + std::to_string(i), "doc", "")));
  // 4,194,304 astral characters make 8,388,608 UTF-16 units but 16,777,216 bytes in UTF-8.
  // Counting bytes would leave no room for the next draft.
  ASSERT_TRUE(s.put(record("big", "doc", repeat(kAstral, half / 2))));
  // Adds 8,388,607 units, which brings the total to 16,777,215: 32 records, with exactly one unit
  // left.
  ASSERT_TRUE(s.put(record("big2", "doc", repeat("x", half - 1))));
  EXPECT_EQ(s.put(record("r33")).error(), kRecoveryFullText);
  // One more unit is over; replacing one of the 32 is not.
  EXPECT_EQ(s.put(record("r3", "doc", "ab")).error(), kRecoveryFullText);
  // The total is now exactly 16,777,216 units, which is still allowed. The two-unit draft above
  // would have made it 16,777,217.
  EXPECT_TRUE(s.put(record("r3", "doc", "a")));
  EXPECT_EQ(s.read("doc")->size(), 32u);
  // The new draft has 8,388,609 units. With big and the one unit in r3 that makes 16,777,218, so
  // replacing a record does not get round the unit limit.
  EXPECT_EQ(s.put(record("big2", "doc", repeat("x", half - 1) + std::string(kAstral))).error(),
            kRecoveryFullText);

  // Checked on validate directly, because put replaces a record that has the same id and so cannot
  // produce such a list.
  EXPECT_EQ(validate({record("a"), record("a")}).error(), kRecoveryDuplicateText);
}

// Journals that every operation refuses and leaves byte for byte as they were.
TEST_F(RecoveryStoreTest, UnreadableJournalsAreLeftUnchanged) {
  // Written by hand, since put would refuse the 33rd record.
  std::string thirty_three = R"({"version":1,"records":[)";
  for (int i = 0; i < 33; ++i) {
    thirty_three += (i ? "," : "") + std::string(R"({"id":"r)") + std::to_string(i) +
                    R"(","key":"doc","json":"","updatedAt":1})";
  }
  thirty_three += "]}";
  const std::string damaged = "Local recovery is damaged and was left unchanged: ";
  struct Case {
    std::string content;
    std::string error_start;
  };
  // An unsupported version and an out-of-range timestamp have texts of their own; the other rows
  // start with the "damaged" text. Only the start is compared, so the parser may add detail after
  // it, as for the stray x behind the last object.
  const std::vector<Case> cases = {
      {R"({"version":2,"records":[]})", std::string(kRecoveryVersionText)},
      {thirty_three, damaged + std::string(kRecoveryFullText)},
      {R"({"version":1,"records":[],"extra":1})", damaged + "unknown field `extra`"},
      {R"({"version":1,"records":[{"id":"a","key":"k","json":"","updatedAt":1}]} x)", damaged},
      {R"({"version":1,"records":{}})", damaged + "invalid type"},
      {R"({"version":1,"records":[{"id":"a","key":"k","json":"","updatedAt":9007199254740992}]})",
       std::string(kRecoveryTimestampText)},
  };
  for (const auto& [content, error_start] : cases) {
    fs::create_directories(dir());
    test_support::write_file(journal(), content);
    const auto s = store();
    // The put is of a valid new record, so its refusal can come only from the journal already in
    // place. A read fails as well instead of returning no records, which would hide the damage
    // from the caller.
    for (const auto& error :
         {error_of(s.put(record("n"))), error_of(s.remove("a", "")), error_of(s.read("doc"))}) {
      EXPECT_TRUE(!error.empty() && error.starts_with(error_start)) << content << ": " << error;
    }
    EXPECT_EQ(test_support::read_file(journal()), content);
  }
}

TEST_F(RecoveryStoreTest, TheFileCapIsCheckedBeforeReading) {
  fs::create_directories(dir());
  {
    std::ofstream out(journal(), std::ios::binary);
    const std::string valid = R"({"version":1,"records":[]})";
    // The JSON is 26 bytes and spaces fill the file up to exactly 116,396,032, the largest
    // accepted size. Trailing spaces are valid JSON whitespace. The enclosing scope closes the
    // stream, so everything is on disk before the store reads it.
    out << valid << std::string(116'396'032 - valid.size(), ' ');
  }
  EXPECT_TRUE(store().read("doc"));
  // One byte more, as a sparse file: refused by its size before any read.
  ASSERT_EQ(::truncate(journal().c_str(), 116'396'033), 0);
  EXPECT_EQ(store().read("doc").error(), kRecoveryTooLargeText);
  EXPECT_EQ(store().put(record("a")).error(), kRecoveryTooLargeText);
  // The size is unchanged, so the refused put did not replace the large file with a fresh journal.
  EXPECT_EQ(fs::file_size(journal()), 116'396'033u);
}

TEST_F(RecoveryStoreTest, SymbolicLinksAreRefused) {
  const fs::path elsewhere = temp_.path() / "elsewhere";
  fs::create_directories(elsewhere);
  // The target holds a valid journal, so a refusal below is due to the link and not to the
  // content.
  test_support::write_file(elsewhere / "file", R"({"version":1,"records":[]})");
  fs::create_directory_symlink(elsewhere, dir());
  EXPECT_EQ(store().read("doc").error(), kRecoveryLinkText);
  EXPECT_EQ(reject_link(dir()).error(), kRecoveryLinkText);
  // Removes the link itself, not the folder it points to. The next check then shows that a path
  // that does not exist passes reject_link.
  fs::remove(dir());
  EXPECT_TRUE(reject_link(dir()));
  for (const auto* name : {"drafts.lock", "drafts-v1.json"}) {
    fs::create_directories(dir());
    fs::create_symlink(elsewhere / "file", dir() / name);
    EXPECT_EQ(store().put(record("a")).error(), kRecoveryLinkText) << name;
    // Clears this link before the next round, so that each name is tested alone.
    fs::remove(dir() / name);
  }
  // Writing through either link would have changed this file.
  EXPECT_EQ(test_support::read_file(elsewhere / "file"), R"({"version":1,"records":[]})");
}

// Each step of placing the new journal keeps its own text: the flush of the written temporary
// is not its write.
TEST_F(RecoveryStoreTest, EachStepOfReplacingTheJournalHasItsText) {
  using Step = PlaceFailure::Step;
  // One cause serves all four steps, so the expected texts differ only in their prefix. The name
  // of the system call does not appear in them.
  const auto cause = files::system_error("fsync", EIO);
  const std::vector<std::pair<Step, std::string>> cases = {
      {Step::CreateTemporary, "Local recovery could not create a temporary file: "},
      {Step::Write, "Local recovery could not be written: "},
      {Step::Flush, "Local recovery could not be persisted: "},
      {Step::Rename, "Local recovery could not replace its journal: "},
  };
  for (const auto& [step, prefix] : cases) {
    EXPECT_EQ(placement_failure_text({step, cause}, kRecoveryPlacementTexts),
              prefix + "Input/output error");
  }

  // A write that stops half-way, through the store: the journal in place stays as it was.
  ASSERT_TRUE(store().put(record("a")));
  const auto before = test_support::read_file(journal());
  {
    // Eight bytes are too few for any journal, so the write fails with EFBIG. The inner scope ends
    // the limit before the checks that follow.
    test_support::FileSizeLimit limit(8);
    EXPECT_EQ(error_of(store().put(record("b"))),
              "Local recovery could not be written: File too large");
  }
  EXPECT_EQ(test_support::read_file(journal()), before);
  // The failed write also removed its temporary file.
  EXPECT_EQ(entries(), (std::vector<std::string>{"drafts-v1.json", "drafts.lock"}));
}

// --- Other processes ---------------------------------------------------------------------------

TEST_F(RecoveryStoreTest, ASecondProcessHoldingTheLockMakesCallsWait) {
  // Creates the folder and its lock file before the other process is to hold that lock.
  ASSERT_TRUE(store().read("doc"));
  testing::expect_call_waits_for_lock_holder(
      [this] {
        return hold_store(dir(), {.lock_name = "drafts.lock", .journal_name = "drafts-v1.json"},
                          ProfileStoreTexts{});
      },
      [this] { return store().read("doc"); });
}

TEST_F(RecoveryStoreTest, AWriterKilledAtRandomLeavesAJournalThatLoadsWhole) {
  ASSERT_TRUE(store().read("doc"));
  // Seeded afresh, so the moments of the kills differ from run to run.
  std::mt19937 random(std::random_device{}());
  const std::string draft = repeat("d", 4096);
  for (int round = 0; round < 8; ++round) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child never leaves this loop except by _exit or the kill. Returning would run the rest
    // of the test and the fixture's clean-up in a second process, which would delete the folder
    // under the parent.
    if (child == 0) {
      const RecoveryStore s(dir());
      // Round i=0 puts r0 and removes it, i=1 puts r1 and keeps it, i=5 replaces or adds r0 again.
      // With five ids the journal stays far below its record limit, while kills can land in puts
      // and removes alike.
      for (std::uint64_t i = 0;; ++i) {
        const auto id = "r" + std::to_string(i % 5);
        if (!s.put(record(id, "doc", draft, i))) ::_exit(2);
        if (i % 2 == 0 && !s.remove(id, draft)) ::_exit(3);
      }
    }
    // Waits 5 to 64 milliseconds, so that some kills come early and others in the middle of steady
    // writing.
    std::this_thread::sleep_for(std::chrono::milliseconds(5 + random() % 60));
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    // A child that exited by itself had a failed call, and its code tells which: 2 for put, 3 for
    // remove.
    ASSERT_TRUE(WIFSIGNALED(status)) << "the writer stopped with " << WEXITSTATUS(status);
    auto read = store().read("doc");
    ASSERT_TRUE(read) << read.error();
    // Every draft was written with the same 4,096 bytes, so a cut or mixed one would show here.
    // How many records survive depends on the moment of the kill and is not checked.
    for (const auto& r : *read) EXPECT_EQ(r.json, draft);
  }
  // The next write clears what the killed writers left behind.
  ASSERT_TRUE(store().put(record("last")));
  EXPECT_EQ(entries(), (std::vector<std::string>{"drafts-v1.json", "drafts.lock"}));
}

}  // namespace
}  // namespace vexo::desktop
