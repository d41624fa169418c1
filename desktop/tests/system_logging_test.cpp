/*
 * Checks the desktop's logging from the settings file to the log files it leads to. The fixture
 * gives each test a temporary directory whose logs subdirectory holds both settings.json and the
 * log files, and load() builds a DesktopLogging from it. That object is asked for saves, child
 * process setup, writers, tails and status, while RotatingWriter and drain_file are also driven
 * directly with small limits. The configuration in force is the one read at load, so a test that
 * edits settings.json loads again before it expects another. A configuration's compact JSON
 * doubles as its revision, which save compares before it writes.
 */
#include "sidecars/log_files.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <thread>

#include "sidecars_test_support.hpp"
#include "sidecars/log_commands.hpp"

namespace vexo::desktop {
namespace {

using testing::read_file;
using testing::TempDir;
using testing::write_file;

// Compact JSON of a default LogConfig, which is also its revision. It is compared byte for byte,
// so the key order, the absence of spaces and the defaults of 10 MiB (10485760 bytes) and five
// backups are all pinned here.
constexpr std::string_view kLoggingRevision =
    R"({"version":1,"destination":"platform","level":"inherit","maxFileBytes":10485760,"retainedFiles":5})";
// In bytes the file range is 65536 to 104857600. The load test below expects this same text for an
// unsupported version number too.
constexpr std::string_view kBounds = "Use 64 KiB\u2013100 MiB per file and 1\u201320 backup files.";

class LoggingTest : public ::testing::Test {
 protected:
  std::filesystem::path logs() const { return dir.path() / "logs"; }
  void write_settings(const std::string& text) {
    std::filesystem::create_directories(logs());
    write_file(logs() / "settings.json", text);
  }
  // A failed load counts as a test failure here and yields null, so tests that expect a refusal
  // call DesktopLogging::load themselves.
  std::shared_ptr<DesktopLogging> load() {
    auto logging = DesktopLogging::load(dir.path());
    EXPECT_TRUE(logging) << logging.error();
    return logging ? *logging : nullptr;
  }

  TempDir dir;
};

// Values go into the text unchecked and unescaped, so a test can also build settings that load has
// to refuse.
std::string settings(std::string_view destination, std::string_view level, std::uint64_t max,
                     std::uint32_t retained, int version = 1) {
  return fmt::format(
      R"({{"version":{},"destination":"{}","level":"{}","maxFileBytes":{},"retainedFiles":{}}})",
      version, destination, level, max, retained);
}

TEST_F(LoggingTest, MissingDirectoryGivesTheDefaultsAndTheirRevision) {
  auto logging = load();
  EXPECT_EQ(logging->active(), LogConfig{});
  EXPECT_EQ(logging->active().revision(), kLoggingRevision);
  EXPECT_FALSE(std::filesystem::exists(logs()));  // loading creates nothing
}

TEST_F(LoggingTest, SettingsFileRulesAtLoad) {
  // Padding with spaces leaves the JSON valid and changes just its length: 4096 bytes are accepted
  // and 4097 refused, so the size limit alone decides between the first two cases.
  const std::string padded = settings("files", "warn", 65536, 2);
  // The numeric cases sit one step outside each bound: 65535 and 104857601 bytes, 0 and 21
  // backups. The accepted array form lists the values without keys, in the order version,
  // destination, level, file size, backups.
  struct Case {
    std::string text;
    std::string error;  // empty: accepted
  } cases[] = {
      {padded + std::string(4096 - padded.size(), ' '), ""},
      {padded + std::string(4097 - padded.size(), ' '),
       "Logging settings exceed their size limit."},
      {R"([1,"off","debug",65536,20])", ""},
      {settings("files", "warn", 65535, 5), std::string(kBounds)},
      {settings("files", "warn", 104857601, 5), std::string(kBounds)},
      {settings("files", "warn", 65536, 0), std::string(kBounds)},
      {settings("files", "warn", 65536, 21), std::string(kBounds)},
      {settings("files", "warn", 65536, 5, 2), std::string(kBounds)},
      {settings("Files", "warn", 65536, 5),
       "Invalid logging settings: unknown variant `Files`, expected one of `platform`, `files`, "
       "`off`"},
      {R"({"version":1,"destination":"off","level":"info","maxFileBytes":65536,"retainedFiles":1,"comment":"x"})",
       "Invalid logging settings: unknown field `comment`"},
      {R"({"version":1,"destination":"off","level":"info","maxFileBytes":65536})",
       "Invalid logging settings: missing field `retainedFiles`"},
  };
  for (const auto& c : cases) {
    write_settings(c.text);
    auto logging = DesktopLogging::load(dir.path());
    if (c.error.empty()) {
      EXPECT_TRUE(logging) << c.text << ": " << logging.error();
    } else {
      ASSERT_FALSE(logging) << c.text;
      // Compared as a prefix, because a parse error may go on after the part given in the table.
      EXPECT_TRUE(logging.error().starts_with(c.error)) << logging.error();
    }
  }
}

// The link's target holds valid settings, so the refusal can come from the link alone and not from
// what it points to.
TEST_F(LoggingTest, SettingsBehindALinkAreRefused) {
  std::filesystem::create_directories(logs());
  write_file(dir.path() / "elsewhere.json", settings("files", "warn", 65536, 2));
  std::filesystem::create_symlink(dir.path() / "elsewhere.json", logs() / "settings.json");
  auto logging = DesktopLogging::load(dir.path());
  ASSERT_FALSE(logging);
  EXPECT_TRUE(logging.error().starts_with("Cannot read logging settings: ")) << logging.error();
}

// A save reaches the disk at once but leaves the running configuration alone: the answer reports
// the new settings as saved, the loaded ones as active, and asks for a restart because the two
// differ.
TEST_F(LoggingTest, SaveChecksTheRevisionAndNeedsARestart) {
  auto logging = load();
  LogConfig files_config{.version = 1,
                         .destination = Destination::Files,
                         .level = Level::Warn,
                         .max_file_bytes = 65536,
                         .retained_files = 2};
  auto saved = logging->save(files_config, kLoggingRevision);
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_EQ(read_file(logs() / "settings.json"), files_config.revision());
  EXPECT_EQ((*saved->find("restartRequired")).as_bool(), true);
  EXPECT_EQ(saved->find("revision")->as_string(), files_config.revision());
  EXPECT_EQ(json::write_compact(*saved->find("saved")), files_config.revision());
  EXPECT_EQ(json::write_compact(*saved->find("active")), kLoggingRevision);
  // The mask drops the set-id and sticky bits, leaving 0700: the directory that save created is
  // open to its owner only.
  EXPECT_EQ(std::filesystem::status(logs()).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_all);

  // A second save over the same, now stale, revision is refused and changes nothing.
  LogConfig other = files_config;
  other.retained_files = 3;
  auto stale = logging->save(other, kLoggingRevision);
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error(), "Logging settings changed. Reload before saving.");
  EXPECT_EQ(read_file(logs() / "settings.json"), files_config.revision());

  // The revision passed here is the current one, so the refusal comes from the one-byte file size
  // and not from a stale revision.
  other.max_file_bytes = 1;
  EXPECT_EQ(logging->save(other, files_config.revision()).error(), kBounds);
}

// The rows share one directory and the first writes no settings file, so it has to stay first;
// after a later row it would load that row's file. With logging off, the level in the settings
// (debug) gives way to off and silent, and a Node child keeps its stdout pipe while its stderr is
// discarded.
TEST_F(LoggingTest, ConfigureSetsTheChildEnvironmentAndStreams) {
  struct Case {
    std::string settings;
    std::optional<std::string> log;
    std::optional<std::string> level;
    Stdio runtime_stdout;
    Stdio runtime_stderr;
    Stdio node_stdout;
  } cases[] = {
      {"", std::nullopt, std::nullopt, Stdio::Pipe, Stdio::Pipe, Stdio::Pipe},
      {settings("files", "warn", 65536, 2), "warn", "warn", Stdio::Pipe, Stdio::Pipe, Stdio::Pipe},
      {settings("off", "debug", 65536, 2), "off", "silent", Stdio::Null, Stdio::Null, Stdio::Pipe},
  };
  testing::EnvGuard env;
  // The rows that expect no value would otherwise depend on the environment the tests are started
  // in.
  env.unset("VEXO_LOG").unset("LOG_LEVEL");
  for (const auto& c : cases) {
    if (!c.settings.empty()) write_settings(c.settings);
    auto logging = load();
    for (bool node : {false, true}) {
      Command command("/bin/true");
      command.stdout_mode = command.stderr_mode = Stdio::Pipe;
      logging->configure(command, node);
      EXPECT_EQ(command.env_value("VEXO_SYSTEM_LOG_ROOT"), logs().string());
      EXPECT_EQ(command.env_value("VEXO_SYSTEM_LOG_ACTIVE"), logging->active().revision());
      EXPECT_EQ(command.env_value("VEXO_LOG"), c.log) << c.settings;
      EXPECT_EQ(command.env_value("LOG_LEVEL"), c.level) << c.settings;
      EXPECT_EQ(command.stdout_mode, node ? c.node_stdout : c.runtime_stdout) << c.settings;
      EXPECT_EQ(command.stderr_mode, c.runtime_stderr) << c.settings;
    }
  }
}

// 200,000 bytes are three full files of 65,536 and a rest of 3,392. With two backups the first
// 65,536 bytes fall away, .2 holds the second block, .1 the third, and the active file the rest.
TEST_F(LoggingTest, WriterRotatesAtTheLimitAndKeepsTheBackups) {
  LogConfig config{.version = 1,
                   .destination = Destination::Files,
                   .level = Level::Inherit,
                   .max_file_bytes = 65536,
                   .retained_files = 2};
  auto writer = RotatingWriter::open(logs(), "vexo.stderr.log", config);
  ASSERT_TRUE(writer) << writer.error().text;
  std::string bytes(200'000, 'a');
  // A repeating alphabet makes misplaced blocks visible: 65,536 is no multiple of 26, so the four
  // blocks start with a, q, g and w.
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>('a' + i % 26);
  ASSERT_TRUE(writer->write_all(bytes));
  EXPECT_EQ(std::filesystem::file_size(logs() / "vexo.stderr.log"), 3392U);
  EXPECT_EQ(read_file(logs() / "vexo.stderr.log"), bytes.substr(196'608));
  EXPECT_EQ(read_file(logs() / "vexo.stderr.log.1"), bytes.substr(131'072, 65536));
  EXPECT_EQ(read_file(logs() / "vexo.stderr.log.2"), bytes.substr(65'536, 65536));
  EXPECT_FALSE(std::filesystem::exists(logs() / "vexo.stderr.log.3"));
}

// The 70,000 bytes already exceed the limit, so they move to .1 in one piece and are not split.
// The former .1 becomes .2, and backups above the retained two are gone as soon as the writer is
// open, even across the gap up to .20.
TEST_F(LoggingTest, WriterRotatesAnOversizedFileFirstAndPrunesOnOpen) {
  std::filesystem::create_directories(logs());
  write_file(logs() / "vexo.stdout.log", std::string(70'000, 'x'));
  for (int n = 1; n <= 5; ++n) write_file(logs() / fmt::format("vexo.stdout.log.{}", n), "old");
  // The most any retention keeps: left by a run with a larger setting.
  write_file(logs() / "vexo.stdout.log.20", "old");
  LogConfig config{.version = 1,
                   .destination = Destination::Files,
                   .level = Level::Inherit,
                   .max_file_bytes = 65536,
                   .retained_files = 2};
  auto writer = RotatingWriter::open(logs(), "vexo.stdout.log", config);
  ASSERT_TRUE(writer);
  for (int n : {3, 4, 5, 20})
    EXPECT_FALSE(std::filesystem::exists(logs() / fmt::format("vexo.stdout.log.{}", n))) << n;
  ASSERT_TRUE(writer->write_all("new\n"));
  EXPECT_EQ(read_file(logs() / "vexo.stdout.log"), "new\n");
  EXPECT_EQ(std::filesystem::file_size(logs() / "vexo.stdout.log.1"), 70'000U);
  EXPECT_EQ(read_file(logs() / "vexo.stdout.log.2"), "old");
}

TEST_F(LoggingTest, WriterOpensOnlyActiveNamesAndOnlyForFiles) {
  auto platform = load();
  // For the platform destination there is no file to write, which is a success holding no writer
  // and not an error.
  auto none = platform->writer("vexo.stdout.log");
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());
  write_settings(settings("files", "inherit", 65536, 2));
  auto files = load();
  // This is a valid log name but a backup's; a writer takes active names only, since backups come
  // about by rotation.
  EXPECT_EQ(files->writer("vexo.stdout.log.1").error(),
            "Cannot open operational log: Invalid active log name");
  auto opened = files->writer("vexo-runtime-host.stderr.log");
  ASSERT_TRUE(opened && opened->has_value());
  EXPECT_TRUE(std::filesystem::exists(logs() / "vexo-runtime-host.stderr.log"));
}

// Four active names (two programs, two streams) with 20 numbered backups each make 4 * (1 + 20) =
// 84. The refused names include leading zeros, other case, path prefixes and trailing characters.
TEST(LogNames, OnlyTheEightyFourFamilyNames) {
  for (auto name : {"vexo.stdout.log", "vexo.stderr.log", "vexo-runtime-host.stdout.log",
                    "vexo-runtime-host.stderr.log.20", "vexo.stdout.log.1", "vexo.stdout.log.9"})
    EXPECT_TRUE(valid_name(name)) << name;
  for (auto name :
       {"vexo.stdout.log.21", "vexo.stdout.log.01", "vexo.stdout.log.0", "../vexo.stdout.log",
        "VEXO.STDOUT.LOG", "settings.json", "vexo.stdout.log.", "vexo.stdout.log.1a",
        "logs/vexo.stdout.log", "vexo.stdout.log.100", "vexo.stdout.log-1", "vexo.stdout.logx20"})
    EXPECT_FALSE(valid_name(name)) << name;
}

// The file of exactly 65,536 bytes fits the block, so it comes back whole although it has no line
// feed.
TEST_F(LoggingTest, TailReadsTheLastBlockFromALineBoundary) {
  auto logging = load();
  std::filesystem::create_directories(logs());
  write_file(logs() / "vexo.stderr.log", std::string(65'536, 'a'));
  auto whole = logging->tail("vexo.stderr.log");
  ASSERT_TRUE(whole) << whole.error();
  EXPECT_FALSE(whole->find("truncated")->as_bool());
  EXPECT_EQ(whole->find("text")->as_string().size(), 65'536U);

  // The last 65,536 bytes start inside the x line, which is dropped up to its line feed.
  write_file(logs() / "vexo.stderr.log",
             std::string(20, 'x') + "\n" + std::string(65'520, 'b') + "\nlast\xff\n");
  auto cut = logging->tail("vexo.stderr.log");
  ASSERT_TRUE(cut);
  EXPECT_TRUE(cut->find("truncated")->as_bool());
  // 20 + 1 + 65,520 + 7 bytes make 65,548, the size of the whole file and not of the returned
  // text. The block starts at offset 12, so eight x and their line feed are dropped.
  EXPECT_EQ(cut->find("bytes")->as_u64(), 65'548U);
  const auto& text = cut->find("text")->as_string();
  // The tail \nlast\xff\n has 7 bytes, but the invalid byte 0xff becomes the three-byte UTF-8
  // replacement character, which makes 9.
  EXPECT_EQ(text.size(), 65'520U + 9U);
  EXPECT_TRUE(text.starts_with("bbb"));
  EXPECT_TRUE(text.ends_with("b\nlast\xEF\xBF\xBD\n"));

  EXPECT_EQ(logging->tail("settings.json").error(), "Choose a known log file.");
  EXPECT_TRUE(logging->tail("vexo.stdout.log")
                  .error()
                  .starts_with("Cannot read log; refresh the file list: "));
}

// Without a logs directory the status is an empty list and not an error.
TEST_F(LoggingTest, StatusListsFilesAndRefusesLinks) {
  auto logging = load();
  auto empty = logging->status();
  ASSERT_TRUE(empty) << empty.error();
  EXPECT_TRUE(empty->find("files")->as_array().empty());
  EXPECT_TRUE(empty->find("writeError")->is_null());
  EXPECT_TRUE(empty->find("managed")->as_bool());
  EXPECT_EQ(empty->find("directory")->as_string(), logs().string());

  std::filesystem::create_directories(logs());
  write_file(logs() / "vexo-runtime-host.stdout.log.2", "12345");
  write_file(logs() / "vexo.stderr.log", "1");
  logging->write_error()->store(
      "Log capture stopped: disk full. Check storage and restart the app.");
  auto listed = logging->status();
  ASSERT_TRUE(listed);
  const auto& files = listed->find("files")->as_array();
  ASSERT_EQ(files.size(), 2U);
  // The order is neither that of creation nor that of bytes, where the hyphen would sort
  // vexo-runtime-host before vexo and its dot.
  EXPECT_EQ(files[0].find("name")->as_string(), "vexo.stderr.log");
  EXPECT_EQ(files[1].find("name")->as_string(), "vexo-runtime-host.stdout.log.2");
  EXPECT_EQ(files[1].find("bytes")->as_u64(), 5U);
  // The bound tells milliseconds from seconds: a current time in seconds is about a thousand times
  // smaller.
  EXPECT_GT(files[1].find("modifiedAtMs")->as_u64(), 1'600'000'000'000U);
  EXPECT_EQ(listed->find("writeError")->as_string(),
            "Log capture stopped: disk full. Check storage and restart the app.");

  std::filesystem::remove(logs() / "vexo.stderr.log");
  // The target is itself a listed log file, yet a link under a log's name fails the whole status.
  std::filesystem::create_symlink(logs() / "vexo-runtime-host.stdout.log.2",
                                  logs() / "vexo.stderr.log");
  EXPECT_TRUE(logging->status().error().starts_with("Cannot inspect log file: "));
}

// The prefix given to drain_file goes in front of the stream. 9 + 100,000 bytes split into 65,536
// in the backup and 34,473 in the active file, so one retained backup loses nothing.
TEST_F(LoggingTest, DrainCopiesAStreamIntoTheFamily) {
  LogConfig config{.version = 1,
                   .destination = Destination::Files,
                   .level = Level::Inherit,
                   .max_file_bytes = 65536,
                   .retained_files = 1};
  auto writer = RotatingWriter::open(logs(), "vexo.stdout.log", config);
  ASSERT_TRUE(writer);
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  std::string bytes(100'000, 'z');
  // The bytes can exceed what a pipe holds, so writing them on the draining thread could block for
  // good. Closing the write end is what gives the drain its end of stream.
  std::thread feeder([&] {
    [[maybe_unused]] auto n = ::write(fds[1], bytes.data(), bytes.size());
    ::close(fds[1]);
  });
  WriteErrorSlot slot;
  drain_file(fds[0], "buffered:", std::move(*writer), slot);
  feeder.join();
  ::close(fds[0]);
  EXPECT_EQ(read_file(logs() / "vexo.stdout.log.1") + read_file(logs() / "vexo.stdout.log"),
            "buffered:" + bytes);
  EXPECT_FALSE(slot.load());
}

// Actions match exactly, including case. A save reports missing settings before a missing
// revision, and status ignores the arguments it has no use for.
TEST_F(LoggingTest, CommandActions) {
  auto logging = load();
  auto run = [&](SystemLoggingArgs args) { return system_logging(*logging, args); };
  for (auto action : {"Status", "", "clear"})
    EXPECT_EQ(run({.action = action, .config = {}, .revision = {}, .name = {}}).error(),
              "Unknown logging operation");
  EXPECT_EQ(run({.action = "save", .config = {}, .revision = {}, .name = {}}).error(),
            "Missing logging settings");
  EXPECT_EQ(run({.action = "save", .config = LogConfig{}, .revision = {}, .name = {}}).error(),
            "Missing settings revision");
  EXPECT_EQ(run({.action = "tail", .config = {}, .revision = {}, .name = {}}).error(),
            "Missing log filename");
  EXPECT_EQ(run({.action = "tail", .config = {}, .revision = {}, .name = "settings.json"}).error(),
            "Choose a known log file.");
  auto status = run({.action = "status", .config = LogConfig{}, .revision = {}, .name = "x"});
  ASSERT_TRUE(status);
  EXPECT_FALSE(status->find("restartRequired")->as_bool());

  // The arguments as the front end sends them.
  auto args = json::read_document<SystemLoggingArgs>(
      R"({"action":"save","revision":)" +
      json::write_compact(json::Value(std::string(kLoggingRevision))) +
      R"(,"config":{"version":1,"destination":"off","level":"error","maxFileBytes":65536,"retainedFiles":1},"extra":true})");
  ASSERT_TRUE(args) << args.error().text();
  // The revision is itself JSON text, so it was written as an escaped string above. The unknown
  // key extra did not stop the parse, unlike an unknown field in the settings file.
  auto saved = run(*args);
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_TRUE(saved->find("restartRequired")->as_bool());
}

}  // namespace
}  // namespace vexo::desktop
