// The desktop preferences: the record and its patches, the journal's reading rules, and the
// store in real temporary folders, with a second process patching at the same time.

#include "stores/preferences.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "vexo/test_support/temp_dir.hpp"
#include "vexo/test_support/files.hpp"

namespace vexo::desktop {
namespace {

namespace fs = std::filesystem;
using test_support::TempDir;

// The tests compare these texts whole, so a change to a single character in the code under test
// fails the cases that expect them.
constexpr std::string_view kDamaged = "Desktop preferences are damaged and were left unchanged.";
constexpr std::string_view kUnsupported =
    "Desktop preferences have an unsupported version and were left unchanged.";
constexpr std::string_view kTooMany =
    "Desktop preferences already contain 256 default layers. Remove one before adding another.";
// Expected in two places: for a link or a directory where the journal belongs, and for a store
// directory that is itself a link.
constexpr std::string_view kLinks =
    "Desktop preferences require regular profile storage, not links or special files.";
// Expected for a journal made of spaces alone, which is not JSON either, so this answer shows that
// size is judged before content.
constexpr std::string_view kSizeLimit = "Desktop preferences exceed their storage size limit.";



// Passing std::nullopt as the value makes a removal; leaving it out sets the layer to Code.
DesktopPreferencePatch layer(std::string model, std::uint32_t partition,
                             std::optional<Layer> value = Layer::Code) {
  return DefaultLayerPatch{std::move(model), partition, value};
}

// The entries share one model and differ only in partition, so none is a duplicate. A count of 2
// gives partitions 0 and 1, and a count of 0 gives an empty string, which still fits between array
// brackets.
std::string layers_json(std::size_t count) {
  std::string out;
  for (std::size_t i = 0; i < count; ++i) {
    if (i) out += ",";
    out += R"({"modelId":"m","partition":)" + std::to_string(i) + R"(,"layer":"app"})";
  }
  return out;
}

std::string journal_with_layers(std::size_t count) {
  return R"({"version":1,"preferences":{"defaultLayers":[)" + layers_json(count) + "]}}";
}

TEST(PreferencePatches, LayerPatchesSortByIdentityBytesThenPartition) {
  DesktopPreferences record;
  // The insertion order is neither the sorted order nor its reverse. Partitions 10 and 2 tell a
  // numeric sort from a text sort, which would put "10" first, and "ab" checks that a prefix sorts
  // before the longer identity.
  for (auto [model, partition] : {std::pair{"b", 1u}, {"a", 10u}, {"a", 2u}, {"ab", 0u}}) {
    auto patched = apply_patch(record, layer(model, partition));
    EXPECT_TRUE(patched.changed);
    // The patched record comes back as a result, so it has to be carried into the next round for
    // the four entries to accumulate.
    record = patched.record;
  }
  std::vector<std::pair<std::string, std::uint32_t>> order;
  for (const auto& entry : record.default_layers)
    order.emplace_back(entry.model_id, entry.partition);
  EXPECT_EQ(order, (std::vector<std::pair<std::string, std::uint32_t>>{
                       {"a", 2}, {"a", 10}, {"ab", 0}, {"b", 1}}));
  // This pins the member order and the compact spacing, and shows that a theme which was never set
  // leaves no member behind.
  EXPECT_EQ(encode_preferences(record),
            R"({"version":1,"preferences":{"defaultLayers":[{"modelId":"a","partition":2,)"
            R"("layer":"code"},{"modelId":"a","partition":10,"layer":"code"},{"modelId":"ab",)"
            R"("partition":0,"layer":"code"},{"modelId":"b","partition":1,"layer":"code"}]}})");

  struct Case {
    std::string name;
    DesktopPreferencePatch patch;
    bool changed;
  };
  // The result of each case is dropped and the four-entry record stays as it was, so the cases do
  // not depend on their order.
  for (const auto& [name, patch, changed] : {
           Case{"same layer again", layer("ab", 0), false},
           Case{"another layer", layer("ab", 0, Layer::Chat), true},
           Case{"remove a missing target", layer("zz", 0, std::nullopt), false},
           Case{"remove a target", layer("a", 10, std::nullopt), true},
           Case{"a choice", ThemeModePatch{ThemeMode::Dark}, true},
       }) {
    EXPECT_EQ(apply_patch(record, patch).changed, changed) << name;
  }
  auto dark = apply_patch(record, ThemeModePatch{ThemeMode::Dark}).record;
  EXPECT_FALSE(apply_patch(dark, ThemeModePatch{ThemeMode::Dark}).changed);
  // An unsorted list that a layer patch meets is rewritten sorted.
  DesktopPreferences unsorted;
  // The patch removes a target that is not there, which reports no change on the sorted record
  // above. The change reported here can therefore come only from the sorting.
  unsorted.default_layers = {{"b", 0, Layer::App}, {"a", 0, Layer::App}};
  EXPECT_TRUE(apply_patch(unsorted, layer("zz", 0, std::nullopt)).changed);
}

TEST(PreferenceRules, IdentityBoundsAndLayerCount) {
  EXPECT_FALSE(is_model_identity(""));
  EXPECT_TRUE(is_model_identity(std::string(1024, 'm')));
  EXPECT_FALSE(is_model_identity(std::string(1025, 'm')));
  // The explicit length keeps the zero byte and the "b". Built from the literal alone, the string
  // would end at the zero byte and hold just "a".
  EXPECT_FALSE(is_model_identity(std::string("a\0b", 3)));
  // The list has two faults at once: an empty identity in the middle, and the first and last
  // entries naming the same target. The identity is reported first; repairing it brings out the
  // duplicate.
  std::vector<DefaultLayerPreference> layers = {
      {"a", 0, Layer::App}, {"", 0, Layer::App}, {"a", 0, Layer::App}};
  EXPECT_EQ(validate(layers).error(), kInvalidModelIdentityText);
  layers[1].model_id = "b";
  EXPECT_EQ(validate(layers).error(), "Desktop preferences contain duplicate model layer targets.");
  // A target is the model together with the partition, so a new partition is enough to end the
  // duplicate.
  layers[2].partition = 1;
  EXPECT_TRUE(validate(layers));
}

TEST(PreferenceRules, JournalDecodingTellsDamagedFromUnsupported) {
  const std::string preferences = R"("preferences":{"defaultLayers":[]})";
  struct Case {
    std::string text;
    std::string answer;  // empty: read
  };
  // Version 2 is reported as unsupported only when the rest has the known shape; with an extra
  // member the same version is damaged. 4294967296 is one more than an unsigned 32-bit number
  // holds, so it is damaged and not a later version. Trailing text and a repeated member are
  // damaged too. An empty identity is the one fault inside the preferences that keeps its own
  // text.
  for (const auto& [text, answer] : {
           Case{R"({"version":1,)" + preferences + "}", ""},
           Case{R"({"version":1,"preferences":{"themeMode":null,"defaultLayers":[]}})", ""},
           Case{R"({"version":1,"preferences":{"themeFamily":"contrast","defaultLayers":[]}})", ""},
           Case{R"({"version":2,)" + preferences + "}", std::string(kUnsupported)},
           Case{R"({"version":2,"extra":1,)" + preferences + "}", std::string(kDamaged)},
           Case{R"({"version":-1,)" + preferences + "}", std::string(kDamaged)},
           Case{R"({"version":4294967296,)" + preferences + "}", std::string(kDamaged)},
           Case{R"({"version":1,"preferences":{}})", std::string(kDamaged)},
           Case{R"({"version":1,"preferences":{"themeFamily":"Classic","defaultLayers":[]}})",
                std::string(kDamaged)},
           Case{R"({"version":1,)" + preferences + "} x", std::string(kDamaged)},
           Case{R"({"version":1,)" + preferences + "," + preferences + "}", std::string(kDamaged)},
           Case{journal_with_layers(256), ""},
           Case{journal_with_layers(257), std::string(kDamaged)},
           Case{R"({"version":1,"preferences":{"defaultLayers":[{"modelId":"","partition":0,)"
                R"("layer":"app"}]}})",
                std::string(kInvalidModelIdentityText)},
       }) {
    auto decoded = decode_preferences(text);
    // A successful read is mapped to the empty string, so one comparison covers both outcomes and
    // a failure prints the journal text.
    EXPECT_EQ(decoded ? std::string() : decoded.error(), answer) << text;
  }
  // The reader's own texts, which the damaged message hides.
  using Layers = std::vector<DefaultLayerPreference>;
  // Reading the list type directly avoids decode_preferences, which answers the same 257 entries
  // with the damaged text. Only the start is compared, which leaves the rest of the position open.
  auto too_many = json::read_document<Layers>("[" + layers_json(257) + "]");
  ASSERT_FALSE(too_many);
  EXPECT_TRUE(too_many.error().text().starts_with("Too many model layer preferences at line 1"));
  // The message member is compared here without the position that text() adds.
  EXPECT_EQ(json::read_document<Layers>("{}").error().message,
            "invalid type: map, expected at most 256 model layer preferences");
  auto unset = decode_preferences(R"({"version":1,"preferences":{"themeMode":null,)"
                                  R"("defaultLayers":[]}})");
  ASSERT_TRUE(unset);
  // An explicit null reads as unset, and unset is written by leaving the member out, so the null
  // does not survive a round trip.
  EXPECT_EQ(json::to_compact(*unset), R"({"defaultLayers":[]})");
}

TEST(PreferenceRules, PatchesAreReadStrictly) {
  // A default layer patch without "layer" is refused, while an explicit null is accepted below as
  // a removal. A forgotten member can therefore not delete a preference.
  for (std::string text :
       {R"({"kind":"themeMode","value":null})", R"({"kind":"themeMode","value":"dark","extra":1})",
        R"({"kind":"themeMode","kind":"themeMode","value":"dark"})", R"({"value":"dark"})",
        R"({"kind":"themeFamily","value":"Vexos"})",
        R"({"kind":"defaultLayer","modelId":"m","partition":0})",
        R"({"kind":"defaultLayer","modelId":"m","partition":-1,"layer":null})",
        R"({"kind":"colour","value":"dark"})"}) {
    EXPECT_FALSE(json::read_document<DesktopPreferencePatch>(text)) << text;
  }
  // The kind stands second here, so the reader may not rely on it coming first. 4294967295 is the
  // largest unsigned 32-bit partition.
  auto removal = json::read_document<DesktopPreferencePatch>(
      R"({"modelId":"m","kind":"defaultLayer","partition":4294967295,"layer":null})");
  ASSERT_TRUE(removal) << removal.error().text();
  EXPECT_EQ(std::get<DefaultLayerPatch>(*removal).layer, std::nullopt);
}

// Googletest builds a new fixture object for each test, so each one starts with its own temporary
// folder and with no "data" directory in it.
class PreferencesStoreTest : public ::testing::Test {
 protected:
  fs::path dir() const { return temp_.path() / "data" / "desktop-preferences"; }
  fs::path journal() const { return dir() / "preferences-v1.json"; }
  // Each call builds a new store, so what one call leaves for the next has to pass through the
  // folder and not through the object.
  PreferencesStore store() const { return PreferencesStore(dir()); }
  std::expected<DesktopPreferences, std::string> read() const { return store().read(); }

  TempDir temp_{"preferences"};
};

TEST_F(PreferencesStoreTest, AFirstReadMakesTheLockAndNoJournal) {
  auto record = read();
  ASSERT_TRUE(record) << record.error();
  EXPECT_EQ(json::to_compact(*record), R"({"defaultLayers":[]})");
  EXPECT_TRUE(fs::exists(dir() / "preferences.lock"));
  EXPECT_FALSE(fs::exists(journal()));
  // The zeroed struct makes a failed stat show up as mode 0, which fails the comparison below
  // instead of reading uninitialized memory.
  struct stat status {};
  ::stat((dir() / "preferences.lock").c_str(), &status);
  // The mask drops the file type bits and leaves the permissions: read and write for the owner
  // alone.
  EXPECT_EQ(status.st_mode & 0777, 0600u);
}

TEST_F(PreferencesStoreTest, AnUnchangedPatchWritesNothing) {
  // Removing a target from an empty record changes nothing, so the store takes its lock but
  // creates no journal.
  auto unchanged = store().apply(layer("m", 0, std::nullopt));
  ASSERT_TRUE(unchanged) << unchanged.error();
  EXPECT_TRUE(fs::exists(dir() / "preferences.lock"));
  EXPECT_FALSE(fs::exists(journal()));

  auto dark = store().apply(ThemeModePatch{ThemeMode::Dark});
  ASSERT_TRUE(dark) << dark.error();
  EXPECT_EQ(test_support::read_file(journal()),
            R"({"version":1,"preferences":{"themeMode":"dark","defaultLayers":[]}})");
  struct stat before {};
  ::stat(journal().c_str(), &before);
  ASSERT_TRUE(store().apply(ThemeModePatch{ThemeMode::Dark}));
  struct stat after {};
  ::stat(journal().c_str(), &after);
  // The two checks cover two ways of writing: a replacement file would normally have another
  // inode, and a write in place would move the modification time.
  EXPECT_EQ(before.st_ino, after.st_ino);
  EXPECT_EQ(before.st_mtim.tv_nsec, after.st_mtim.tv_nsec);
}

TEST_F(PreferencesStoreTest, TheLayerCountBoundsPatches) {
  // The read creates the store folder, which must exist before the test can place its own journal
  // there.
  ASSERT_TRUE(read());
  test_support::write_file(journal(), journal_with_layers(256));
  // The journal holds partitions 0 to 255, so partition 256 is a new target and would be the 257th
  // entry.
  EXPECT_EQ(store().apply(layer("m", 256)).error(), kTooMany);
  EXPECT_EQ(test_support::read_file(journal()), journal_with_layers(256));
  // Replacing the layer of partition 3 keeps the count at 256, so a full list still accepts it.
  auto replaced = store().apply(layer("m", 3, Layer::Chat));
  ASSERT_TRUE(replaced) << replaced.error();
  // The removal brings the count to 255, which makes room for the target refused before.
  ASSERT_TRUE(store().apply(layer("m", 0, std::nullopt)));
  auto added = store().apply(layer("m", 256));
  ASSERT_TRUE(added) << added.error();
  EXPECT_EQ(added->default_layers.size(), 256u);
}

TEST_F(PreferencesStoreTest, RefusedJournalsAndPathsStayAsTheyAre) {
  ASSERT_TRUE(read());
  struct Case {
    std::string name;
    std::function<void()> prepare;
    std::string text;
  };
  const std::string damaged = R"({"version":1})";
  // 524,289 is 512 times 1024, plus one. The link points to a file that does not exist, so a write
  // that followed it would create that file, which is checked after the loop.
  const std::vector<Case> cases = {
      {"damaged", [&] { test_support::write_file(journal(), damaged); }, std::string(kDamaged)},
      {"version 2",
       [&] { test_support::write_file(journal(), R"({"version":2,"preferences":{"defaultLayers":[]}})"); },
       std::string(kUnsupported)},
      {"524289 bytes", [&] { test_support::write_file(journal(), std::string(524'289, ' ')); },
       std::string(kSizeLimit)},
      {"a link", [&] { fs::create_symlink(temp_.path() / "other.json", journal()); },
       std::string(kLinks)},
      {"a directory", [&] { fs::create_directory(journal()); }, std::string(kLinks)},
  };
  for (const auto& [name, prepare, text] : cases) {
    // Each case needs the path empty, because creating a link fails over an existing entry.
    // remove_all deletes a link itself and not its target.
    fs::remove_all(journal());
    prepare();
    // symlink_status does not follow links, so only a real file has its bytes compared.
    const bool is_file = fs::is_regular_file(fs::symlink_status(journal()));
    const auto bytes = is_file ? test_support::read_file(journal()) : std::string();
    EXPECT_EQ(read().error(), text) << name;
    EXPECT_EQ(store().apply(ThemeModePatch{ThemeMode::Light}).error(), text) << name;
    if (is_file) {
      EXPECT_EQ(test_support::read_file(journal()), bytes) << name;
    }
  }
  EXPECT_FALSE(fs::exists(temp_.path() / "other.json"));
  fs::remove_all(journal());

  // An invalid identity is refused before the store is touched, even over a damaged journal.
  fs::remove_all(temp_.path() / "data");
  EXPECT_EQ(store().apply(layer("", 0)).error(), kInvalidModelIdentityText);
  EXPECT_EQ(store().apply(layer(std::string(1025, 'm'), 0)).error(), kInvalidModelIdentityText);
  EXPECT_FALSE(fs::exists(dir()));
  // The longest accepted identity also leaves one entry in the journal, which the count at the end
  // of this test relies on.
  ASSERT_TRUE(store().apply(layer(std::string(1024, 'm'), 0)));

  // The store directory as a link is refused; a link above it is followed.
  fs::rename(dir(), temp_.path() / "real");
  fs::create_directory_symlink(temp_.path() / "real", dir());
  EXPECT_EQ(read().error(), kLinks);
  // This removes only the link, which has to go before the real directory can take its name back.
  fs::remove(dir());
  fs::rename(temp_.path() / "real", dir());
  fs::create_directory_symlink(temp_.path() / "data", temp_.path() / "alias");
  PreferencesStore through_alias(temp_.path() / "alias" / "desktop-preferences");
  auto held = through_alias.lock();
  ASSERT_TRUE(held) << held.error();
  // The single entry is the one stored before the renames, so the alias leads to the same journal.
  EXPECT_EQ(through_alias.load(*held)->default_layers.size(), 1u);
}

TEST_F(PreferencesStoreTest, TwoPatchingProcessesSeeEachOther) {
  // Reading once before the fork puts the folder and the lock file in place before either child
  // starts.
  ASSERT_TRUE(read());
  constexpr std::uint32_t kEach = 40;
  std::vector<pid_t> children;
  for (std::uint32_t process = 0; process < 2; ++process) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      PreferencesStore s(dir());
      for (std::uint32_t i = 0; i < kEach; ++i) {
        // _exit skips destructors and exit handlers. A child that left normally would run its copy
        // of the fixture's cleanup on the folder that the other processes still use.
        if (!s.apply(layer("p" + std::to_string(process), i))) ::_exit(1);
      }
      ::_exit(0);
    }
    children.push_back(child);
  }
  for (pid_t child : children) {
    int status = 0;
    ::waitpid(child, &status, 0);
    // The exit status means something only after a normal exit, so WIFEXITED is tested first; a
    // child killed by a signal fails here.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  auto record = read();
  ASSERT_TRUE(record) << record.error();
  // The children write disjoint targets, "p0" and "p1" with partitions 0 to 39. A patch based on a
  // stale read would drop entries of the other process and leave fewer than 80.
  EXPECT_EQ(record->default_layers.size(), 2 * kEach);
  // Names that start with a dot would be leftovers of unfinished writes.
  for (const auto& entry : fs::directory_iterator(dir())) {
    EXPECT_FALSE(entry.path().filename().string().starts_with(".")) << entry.path();
  }
}

}  // namespace
}  // namespace vexo::desktop
