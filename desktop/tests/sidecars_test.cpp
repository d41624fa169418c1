#include "sidecars/supervisor.hpp"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <future>
#include <stop_token>
#include <thread>

#include "sidecars_test_support.hpp"
#include "vexo/test_support/serving.hpp"

namespace vexo::desktop {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::EnvGuard;
using testing::is_alive;
using testing::read_file;
using testing::read_lines;
using testing::TempDir;
using testing::write_file;

// The logging configuration both children are expected to be given when the data folder holds no
// settings file. It is compared as text, so the order of the fields matters; 10485760 bytes are 10
// MiB.
constexpr std::string_view kSidecarRevision =
    R"({"version":1,"destination":"platform","level":"inherit","maxFileBytes":10485760,"retainedFiles":5})";

// Every variable the launch reads, cleared so that the machine's environment cannot leak in.
constexpr const char* kLaunchInputs[] = {"VEXO_DESKTOP_RECEIVING_RUNTIME",
                                         "VEXO_DESKTOP_CONNECTED_ORIGIN_CONFIG",
                                         "VEXO_DESKTOP_COMMERCIAL_RECOVERY_CONFIG",
                                         "VEXO_RUNTIME_HOST_ID",
                                         "VEXO_NODE",
                                         "VEXO_RUNTIME_RPC_TOKEN",
                                         "VEXO_INTERNAL_TOKEN",
                                         "VEXO_RUNTIME_PRINCIPAL_HMAC_KEY",
                                         "VEXO_DESKTOP_LAN_BIND",
                                         "VEXO_NETWORK_LAN_BASE_URL",
                                         "VEXO_DESKTOP_LAN_HOST",
                                         "VEXO_AGENT_KEY_STORE_PATH",
                                         "VEXO_AGENT_KEY_SECRET",
                                         "VEXO_NODE_STATE",
                                         "VEXO_RUNTIME_HOST_FAULT",
                                         "VEXO_NODE_FAULT",
                                         "VEXO_STAND_IN_OPEN_DOCUMENTS",
                                         "VEXO_STAND_IN_CLOSE_FAILURES",
                                         "VEXO_LOG",
                                         "LOG_LEVEL"};

constexpr std::string_view kRecordedEnv =
    "VEXO_BUILD,VEXO_DESKTOP_PARENT_WATCH,VEXO_RUNTIME_HOST_ID,VEXO_NODE,VEXO_RUNTIME_URL,"
    "VEXO_EDITION,VEXO_BACKBONE_KEYS_FILE,VEXO_BACKBONE_MODE,VEXO_NODE_STATE,HOST,PORT,"
    "VEXO_SYSTEM_LOG_ACTIVE,VEXO_LOG,VEXO_AGENT_KEY_STORE_PATH,VEXO_DESKTOP_AGENT_KEY_SECRET_FILE,"
    "VEXO_DESKTOP_RECEIVING_RUNTIME,VEXO_ZEPH_AI_BACKEND,VEXO_TRAIN_BACKEND,"
    "VEXO_NETWORK_LAN_BASE_URL,VEXO_NETWORK_LAN_PIPE_BASE_URL,VEXO_SENTRY_SURFACE,"
    "VEXO_RUNTIME_HOST_BIN,VEXO_EXTENSION_RUNTIME_LINKS_DIR,VEXO_GIT_SHA,SENTRY_DSN,"
    "SENTRY_TRACES_SAMPLE_RATE,NODE_ENV,VEXO_RELEASE";

// Launch options with limits short enough for tests that run into them on purpose.
SidecarLaunch fast_launch() {
  SidecarLaunch launch;
  launch.timings.ready_limit = 5s;
  launch.timings.terminate_grace = 300ms;
  // The shutdown warnings below quote this value as "2 seconds", so a change here changes those
  // expected texts too.
  launch.timings.runtime_exit_limit = 2s;  // a loaded machine still exits in time
  // io_timeout bounds a silence, deadline bounds the whole exchange, and replies may hold up to 1
  // << 20 bytes, which is 1048576.
  launch.timings.http = {
      .connect_timeout = 500ms, .io_timeout = 1s, .deadline = 2s, .max_reply_bytes = 1 << 20};
  return launch;
}

// What one stand-in recorded: its arguments, working directory, chosen variables and the
// requests it answered, in order.
struct StandInRecord {
  // Stays 0 when the record holds no pid line for the program.
  int pid = 0;
  std::vector<std::string> args;
  std::string cwd;
  std::map<std::string, std::string> env;
};

class SidecarTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (auto name : kLaunchInputs) env.unset(name);
    env.set("VEXO_STAND_IN_RECORD", record_path().string());
    env.set("VEXO_STAND_IN_RECORD_ENV", std::string(kRecordedEnv));
    paths = SidecarPaths::for_resource_dir(testing::stand_in_resource_dir(), app.path() / "data");
  }

  // Stops the children of a test that left early at a failed ASSERT. After a test that has shut
  // down itself this is a second shutdown, which sends and stops nothing.
  void TearDown() override {
    if (state) state->shutdown();
  }

  // Points `paths` at a resource folder of the built stand-ins in `layout`, with the local AI
  // core beside them or not: its presence selects the edition.
  void use_layout(const TempDir& layout, bool ai_core) {
    fs::create_directories(layout.path() / "bin");
    fs::create_directories(layout.path() / "dist");
    // The links point at what `paths` names now, so they have to be made before the last line
    // moves `paths` to the new layout.
    fs::create_symlink(paths.runtime_host_bin, layout.path() / "bin" / "vexo-runtime-host");
    fs::create_symlink(paths.node_bin, layout.path() / "bin" / "vexo-node");
    fs::create_symlink(paths.resource_dir / "dist" / "web", layout.path() / "dist" / "web");
    if (ai_core) write_file(layout.path() / "bin" / "vexo-ai-core", "");
    paths = SidecarPaths::for_resource_dir(layout.path(), paths.app_data_dir);
  }

  fs::path record_path() const { return scratch.path() / "record"; }
  std::vector<std::string> record() const { return read_lines(record_path()); }

  // Collects the lines after "start <program>" and returns at the next start of a different
  // program. A repeated start of the same program before that begins the collection anew. Empty
  // when the program was never started.
  std::optional<StandInRecord> stand_in(std::string_view program) const {
    std::optional<StandInRecord> found;
    for (const auto& line : record()) {
      if (line == fmt::format("start {}", program)) {
        found.emplace();
      } else if (line.starts_with("start ")) {
        if (found) return found;
      } else if (found) {
        if (line.starts_with("pid ")) found->pid = std::stoi(line.substr(4));
        if (line.starts_with("arg ")) found->args.push_back(line.substr(4));
        if (line.starts_with("cwd ")) found->cwd = line.substr(4);
        // A line without an equals sign leaves no entry in the map, so contains() can tell an
        // unset variable from one with a value.
        if (line.starts_with("env ") && line.find('=') != std::string::npos) {
          auto eq = line.find('=');
          // For "env PORT=0" the sign is at index 8, so the name is the 4 characters from index 4
          // and the value is what follows index 8. The first sign splits, so a value may contain
          // more of them.
          found->env[line.substr(4, eq - 4)] = line.substr(eq + 1);
        }
      }
    }
    return found;
  }

  // Gives 0 for a program that never started. Tests hand that straight to is_alive and expect
  // false, so they need no separate case for a child that was not reached.
  int pid_of(std::string_view program) const {
    auto found = stand_in(program);
    return found ? found->pid : 0;
  }

  // The position of the first record line equal to `line`, or -1.
  long position(std::string_view line) const {
    auto lines = record();
    auto it = std::find(lines.begin(), lines.end(), line);
    return it == lines.end() ? -1 : it - lines.begin();
  }

  // Records a failure by hand because the ASSERT macros need a function that returns void. Callers
  // wrap the call in ASSERT_TRUE to stop the test.
  bool launch(SidecarLaunch options = fast_launch()) {
    auto started = spawn_all(paths, options);
    if (!started) {
      ADD_FAILURE() << started.error();
      return false;
    }
    state = *started;
    return true;
  }

  // For launches that should fail. If one succeeds after all, its state is kept so that TearDown
  // stops the children, and the returned text makes the comparison fail.
  std::string launch_error(SidecarLaunch options = fast_launch()) {
    auto started = spawn_all(paths, options);
    if (started) {
      state = *started;
      return "launch succeeded";
    }
    return started.error();
  }

  EnvGuard env;
  TempDir app;
  TempDir scratch;
  SidecarPaths paths;
  // Declared last and so destroyed first, while the folders and the environment it was launched
  // with are still in place.
  std::shared_ptr<SidecarState> state;
};

// ---- Launch rules ---------------------------------------------------------------------------

TEST(SidecarRules, NodeIdentityNormalisation) {
  // Characters outside the allowed set turn into dashes, and dashes at either end fall away: "Host
  // One!" loses its end and gives "Host-One", and the two bytes of the accented letter vanish from
  // the front of "node". Dots and underscores stay even at the ends, and a text with nothing but
  // dashes gives no identity.
  const std::pair<std::string_view, std::optional<std::string>> cases[] = {
      {"  --", std::nullopt},    {"Host One!", "Host-One"},
      {"\xc3\xa9-node", "node"}, {" desktop-1a2b\n", "desktop-1a2b"},
      {"a.b_c-d", "a.b_c-d"},    {"._x_.", "._x_."},
      {"", std::nullopt},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(normalize_node_id(text), expected) << text;
}

TEST(SidecarRules, NonemptyEnvValueTrimsWhitespaceAndTrailingSlashes) {
  // The spaces have to go before the slashes, since the slashes are not at the end until then. A
  // value of a single slash has nothing left and counts as unset.
  EXPECT_EQ(nonempty_env_value(" http://192.0.2.1:7000//  "), "http://192.0.2.1:7000");
  EXPECT_EQ(nonempty_env_value("/"), std::nullopt);
  EXPECT_EQ(nonempty_env_value("  "), std::nullopt);
}

TEST(SidecarRules, TokenAndSigningKeySources) {
  EnvGuard env;
  env.unset("VEXO_RUNTIME_RPC_TOKEN").unset("VEXO_INTERNAL_TOKEN");
  env.unset("VEXO_RUNTIME_PRINCIPAL_HMAC_KEY");
  auto generated = resolve_runtime_rpc_token();
  ASSERT_TRUE(generated);
  // The prefix "desktop-" takes 8 characters and the random part the other 64.
  EXPECT_EQ(generated->size(), 72U);
  EXPECT_TRUE(generated->starts_with("desktop-"));
  EXPECT_NE(resolve_runtime_rpc_token(), generated);  // new on every start

  // A blank first variable is passed over for the second, whose value is trimmed.
  env.set("VEXO_RUNTIME_RPC_TOKEN", "   ").set("VEXO_INTERNAL_TOKEN", "  internal-token ");
  EXPECT_EQ(resolve_runtime_rpc_token(), "internal-token");
  env.set("VEXO_RUNTIME_RPC_TOKEN", "rpc-\xff-token");  // not UTF-8: passed over like a blank one
  EXPECT_EQ(resolve_runtime_rpc_token(), "internal-token");
  // The second variable is still set here, so this shows that a usable first one goes before it.
  env.set("VEXO_RUNTIME_RPC_TOKEN", "\trpc-token ");
  EXPECT_EQ(resolve_runtime_rpc_token(), "rpc-token");

  auto key = resolve_principal_signing_key("token");
  ASSERT_TRUE(key);
  EXPECT_EQ(key->size(), 64U);
  // The generated key is hexadecimal in lower case.
  EXPECT_TRUE(std::all_of(key->begin(), key->end(),
                          [](char c) { return std::isxdigit(c) && !std::isupper(c); }));

  const std::string refused =
      "Desktop runtime principal signing key must contain at least 32 UTF-8 bytes, no "
      "whitespace, and at least 8 distinct characters (VEXO_RUNTIME_PRINCIPAL_HMAC_KEY)";
  // Exactly 32 bytes, the shortest length accepted, with 18 distinct characters.
  const std::string good = "abcdefgh0123456789abcdefgh012345";
  // Long enough at 7 + 33 = 40 characters, but with 7 distinct ones it is one short of the rule.
  const std::string seven_distinct = "abcdefg" + std::string(33, 'a');  // 40 characters
  // The candidates break the rules one at a time: cutting the good key to 31 bytes breaks the
  // length, the added line feed is whitespace, and the third lacks variety. A key that was given
  // but is unfit is an error and is not replaced by a generated one.
  for (const std::string& bad : {good.substr(0, 31), good + "\n", seven_distinct, std::string()}) {
    env.set("VEXO_RUNTIME_PRINCIPAL_HMAC_KEY", bad);
    EXPECT_EQ(resolve_principal_signing_key("token").error(), refused) << bad;
  }
  env.set("VEXO_RUNTIME_PRINCIPAL_HMAC_KEY", good);
  EXPECT_EQ(resolve_principal_signing_key("token"), good);
  // The same key that was just accepted is refused when the bearer token passed in is equal to it.
  EXPECT_EQ(resolve_principal_signing_key(good).error(),
            "Desktop runtime principal signing key must be distinct from the runtime bearer "
            "token (VEXO_RUNTIME_PRINCIPAL_HMAC_KEY)");
}

TEST(SidecarRules, NodeIdentityFileIsReadOrWrittenAtomically) {
  EnvGuard env;
  env.unset("VEXO_RUNTIME_HOST_ID").unset("VEXO_NODE");
  TempDir dir;
  // Neither folder exists yet, so resolving the identity has to create both.
  auto data = dir.path() / "nested" / "data";
  auto generated = resolve_node_identity(data);
  ASSERT_TRUE(generated) << generated.error();
  EXPECT_TRUE(generated->starts_with("desktop-"));
  EXPECT_EQ(read_file(data / "desktop-node-id"), *generated + "\n");
  EXPECT_EQ(resolve_node_identity(data), generated);  // kept across starts
  for (const auto& entry : fs::directory_iterator(data))
    EXPECT_EQ(entry.path().filename(), "desktop-node-id");  // no temporary file left

  // A file with nothing but whitespace counts as no identity: a new one is generated and written
  // over it.
  write_file(data / "desktop-node-id", " \n\t");
  auto replaced = resolve_node_identity(data);
  ASSERT_TRUE(replaced);
  EXPECT_NE(replaced, generated);
  EXPECT_EQ(read_file(data / "desktop-node-id"), *replaced + "\n");

  // Bytes that are not UTF-8 are an error and not a reason to generate a new identity, unlike the
  // blank file above.
  write_file(data / "desktop-node-id", "\xff\xfe");
  EXPECT_TRUE(resolve_node_identity(data).error().starts_with(
      "failed to read Desktop Build node identity "));

  // The first variable normalises to nothing, so the second one is used. The file still holds the
  // invalid bytes, so a success here also shows that a usable variable spares the file from being
  // an obstacle.
  env.set("VEXO_RUNTIME_HOST_ID", " - -").set("VEXO_NODE", "Host One!");
  EXPECT_EQ(resolve_node_identity(data), "Host-One");
}

TEST(SidecarRules, BackboneKeyFileIsCreatedOnceAndNeverReplaced) {
  TempDir dir;
  auto data = dir.path() / "data";
  ASSERT_TRUE(ensure_desktop_backbone_key_file(data));
  EXPECT_EQ(read_file(data / "backbone-keys.json"), "{}\n");
  // The mask drops the file type bits, which leaves owner read and write, mode 0600.
  EXPECT_EQ(fs::status(data / "backbone-keys.json").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  // Content that is already there survives the second call unchanged, so the call can be made on
  // every start.
  write_file(data / "backbone-keys.json", "{\"keys\":[1]}");
  ASSERT_TRUE(ensure_desktop_backbone_key_file(data));
  EXPECT_EQ(read_file(data / "backbone-keys.json"), "{\"keys\":[1]}");

  fs::remove(data / "backbone-keys.json");
  // A folder under the file's name has to be refused and not taken for an existing key file.
  fs::create_directory(data / "backbone-keys.json");
  EXPECT_EQ(ensure_desktop_backbone_key_file(data).error(),
            "Desktop Backbone key file is not a regular file");
  fs::remove(data / "backbone-keys.json");
  write_file(data / "real.json", "{}");
  // The link leads to a regular file and is refused all the same, so the check looks at the entry
  // itself and not at what it points to.
  fs::create_symlink(data / "real.json", data / "backbone-keys.json");
  EXPECT_EQ(ensure_desktop_backbone_key_file(data).error(),
            "Desktop Backbone key file is not a regular file");
}

// A writer that died between creating its temporary and renaming it leaves the temporary
// behind; the next write of the same name clears it.
TEST(SidecarRules, StoreWritersClearTheTemporariesOfDeadWriters) {
  // One row for each store writer. The function runs the writer once against a data folder, and
  // the loop below is the same for all three.
  struct Case {
    fs::path relative;
    std::function<bool(const fs::path& data)> write;
    bool fresh_removed;  // true for a writer that holds the lock of its store
  } cases[] = {
      {"desktop-node-id",
       [](const fs::path& data) { return resolve_node_identity(data).has_value(); }, false},
      {"backbone-keys.json",
       [](const fs::path& data) { return ensure_desktop_backbone_key_file(data).has_value(); },
       false},
      {fs::path("logs") / "settings.json",
       [](const fs::path& data) {
         auto logging = DesktopLogging::load(data);
         if (!logging) return false;
         LogConfig config;
         config.level = Level::Debug;
         // Saving needs the revision the change is based on. No settings file exists yet, so that
         // is the revision of a default LogConfig.
         return (*logging)->save(config, LogConfig{}.revision()).has_value();
       },
       true},
  };
  EnvGuard env;
  env.unset("VEXO_RUNTIME_HOST_ID").unset("VEXO_NODE");
  for (const auto& c : cases) {
    TempDir dir;
    auto data = dir.path() / "data";
    auto folder = (data / c.relative).parent_path();
    fs::create_directories(folder);
    auto name = c.relative.filename().string();
    // Two calls for one file name give two different temporaries, so the aged one and the fresh
    // one can lie side by side.
    auto old_name = files::temporary_name(name);
    auto fresh_name = files::temporary_name(name);
    ASSERT_TRUE(old_name && fresh_name);
    write_file(folder / *old_name, "half");
    write_file(folder / *fresh_name, "half");
    // Age is what tells the two leftovers apart. A fresh temporary may belong to a writer that is
    // still at work, so a writer without a lock leaves it alone, while five minutes count as
    // abandoned.
    fs::last_write_time(folder / *old_name, fs::file_time_type::clock::now() - 5min);
    // Ends in .tmp but does not have the form of a temporary of this store, so the clearing must
    // pass it by.
    write_file(folder / "unrelated.tmp", "kept");

    ASSERT_TRUE(c.write(data)) << c.relative;
    EXPECT_TRUE(fs::exists(data / c.relative)) << c.relative;
    EXPECT_FALSE(fs::exists(folder / *old_name)) << c.relative;
    // A writer that holds its store's lock knows that no other writer is at work, so it may remove
    // the fresh leftover too.
    EXPECT_EQ(fs::exists(folder / *fresh_name), !c.fresh_removed) << c.relative;
    EXPECT_TRUE(fs::exists(folder / "unrelated.tmp")) << c.relative;
  }
}

TEST(SidecarRules, AgentKeyStoreFollowsTheDesktopEnvironment) {
  EnvGuard env;
  env.unset("VEXO_AGENT_KEY_STORE_PATH").unset("VEXO_AGENT_KEY_SECRET");
  // The commands in this test are not run; just the environment prepared for them is looked at.
  Command own("/bin/true");
  configure_agent_key_store(own, "/app");
  EXPECT_EQ(own.env_value("VEXO_AGENT_KEY_STORE_PATH"), "/app/agent/provider-keys.json");
  EXPECT_EQ(own.env_value("VEXO_DESKTOP_AGENT_KEY_SECRET_FILE"), "/app/agent/encryption-key");
  env.set("VEXO_AGENT_KEY_SECRET", "");
  // With the secret variable present in the desktop's environment, the store path is no longer set
  // on the command, while the path of the secret file still is.
  Command inherited("/bin/true");
  configure_agent_key_store(inherited, "/app");
  EXPECT_EQ(inherited.env_value("VEXO_AGENT_KEY_STORE_PATH"), std::nullopt);
  EXPECT_EQ(inherited.env_value("VEXO_DESKTOP_AGENT_KEY_SECRET_FILE"), "/app/agent/encryption-key");
}

TEST(SidecarRules, LoopbackAddressWithPort) {
  // The whole 127 range counts as loopback, not just 127.0.0.1. An IPv6 address needs its
  // brackets, and ports run from 1 to 65535.
  for (auto good : {"127.0.0.1:8080", "127.1.2.3:1", "[::1]:65535"})
    EXPECT_TRUE(is_loopback_address_with_port(good)) << good;
  // Wildcard addresses are reachable from outside, and names are refused even for localhost
  // because they would first have to be resolved. Port 0, 65536, a lacking port and text after the
  // port fail as well.
  for (auto bad : {"0.0.0.0:80", "192.0.2.1:80", "127.0.0.1", "127.0.0.1:0", "127.0.0.1:65536",
                   "localhost:80", "example.com:80", "127.0.0.1:80/x", "[::]:80", ""})
    EXPECT_FALSE(is_loopback_address_with_port(bad)) << bad;
}

TEST_F(SidecarTest, SwitchesAndConfigurationPathsStopTheLaunchBeforeAnyChild) {
  // One slash and 4095 letters make 4096 characters, the longest path accepted. The case that
  // appends one more letter has to fail.
  const std::string slash_4096 = "/" + std::string(4095, 'a');
  // A value that is not UTF-8 (the byte FF) gets a message of its own. A tab and the bytes C2 85,
  // which encode the control character U+0085, fall under the general path rule.
  struct Case {
    const char* name;
    std::string value;
    std::string error;
  } cases[] = {
      {"VEXO_DESKTOP_RECEIVING_RUNTIME", "true", "VEXO_DESKTOP_RECEIVING_RUNTIME must be 0 or 1."},
      {"VEXO_DESKTOP_RECEIVING_RUNTIME", "01", "VEXO_DESKTOP_RECEIVING_RUNTIME must be 0 or 1."},
      {"VEXO_DESKTOP_RECEIVING_RUNTIME", " 1", "VEXO_DESKTOP_RECEIVING_RUNTIME must be 0 or 1."},
      {"VEXO_DESKTOP_CONNECTED_ORIGIN_CONFIG", "relative/path",
       "Connected origin requires a bounded absolute private configuration path."},
      {"VEXO_DESKTOP_CONNECTED_ORIGIN_CONFIG", slash_4096 + "a",
       "Connected origin requires a bounded absolute private configuration path."},
      {"VEXO_DESKTOP_CONNECTED_ORIGIN_CONFIG", "/etc/\tx",
       "Connected origin requires a bounded absolute private configuration path."},
      {"VEXO_DESKTOP_CONNECTED_ORIGIN_CONFIG", "/\xff",
       "Connected origin config path must be Unicode."},
      {"VEXO_DESKTOP_COMMERCIAL_RECOVERY_CONFIG", "/etc/\xc2\x85x",
       "Commercial recovery requires a bounded absolute private configuration path."},
      {"VEXO_DESKTOP_COMMERCIAL_RECOVERY_CONFIG", "/\xff",
       "Commercial recovery config path must be Unicode."},
  };
  for (const auto& c : cases) {
    // A guard for each case, so that one bad value is gone before the next is tried.
    EnvGuard one;
    one.set(c.name, c.value);
    EXPECT_EQ(launch_error(), c.error) << c.name << "=" << c.value;
  }
  EXPECT_FALSE(fs::exists(record_path()));  // nothing was started
  auto longest = commercial_recovery_launch::commercial_recovery_launch_selection(slash_4096);
  // The result has two layers: the outer one fails for an unfit path, and the inner one is empty
  // when no configuration was selected.
  ASSERT_TRUE(longest && *longest);
  EXPECT_EQ(**longest, fs::path(slash_4096));
  auto empty = commercial_recovery_launch::commercial_recovery_launch_selection("");
  ASSERT_TRUE(empty);
  EXPECT_FALSE(*empty);
}

// ---- Launch and stop with the stand-ins -----------------------------------------------------

TEST_F(SidecarTest, LaunchHandsBothChildrenTheirCommandLinesAndEnvironment) {
  TempDir layout;
  // Without the AI core in the layout both children are told the "lite" edition and the embedded
  // backends.
  use_layout(layout, false);
  env.set("VEXO_RUNTIME_HOST_ID", " Host One! ")
      .set("VEXO_DESKTOP_RECEIVING_RUNTIME", "1")
      .set("VEXO_DESKTOP_CONNECTED_ORIGIN_CONFIG", "/etc/vexo/connected.json")
      .set("VEXO_DESKTOP_COMMERCIAL_RECOVERY_CONFIG", "/etc/vexo/commercial.json")
      .set("VEXO_DESKTOP_LAN_BIND", " TRUE ")
      .set("VEXO_NETWORK_LAN_BASE_URL", "http://192.0.2.1:7000//  ")
      .set("VEXO_NODE_STATE", "/srv/vexo-node-state");
  // The release text is split further down: the runtime host gets the part after the plus sign,
  // abc123, as VEXO_GIT_SHA, and the facade gets the whole text.
  auto options = fast_launch();
  options.crash_report = {.environment = "staging",
                          .release = "vexo-desktop@1.2.3+abc123",
                          .traces_sample_rate = 0.1f,
                          .dsn = "https://key@errors.example.invalid/1"};
  ASSERT_TRUE(launch(options));

  auto runtime = stand_in("vexo-runtime-host");
  auto node = stand_in("vexo-node");
  ASSERT_TRUE(runtime && node);
  // The facade is told the runtime's address, so the runtime host has to be started first.
  EXPECT_LT(position("start vexo-runtime-host"), position("start vexo-node"));
  // substr drops the prefix without looking at it. The next line puts it back and compares, which
  // proves that the address did begin with 127.0.0.1.
  const auto port = state->zeph_addr().substr(std::string_view("127.0.0.1:").size());
  EXPECT_EQ(state->zeph_addr(), "127.0.0.1:" + port);
  EXPECT_EQ(runtime->args, (std::vector<std::string>{
                               "http", "--addr", "0.0.0.0:" + port, "--document-copy-recovery",
                               "--connected-lifecycle-origin-config=/etc/vexo/connected.json",
                               "--commercial-recovery-config=/etc/vexo/commercial.json"}));
  EXPECT_EQ(node->args, std::vector<std::string>{paths.node_entry.string()});
  // The folder is made canonical because the child records its working directory with links
  // resolved, and the temporary path may contain some.
  EXPECT_EQ(fs::path(runtime->cwd), fs::canonical(paths.resource_dir));
  EXPECT_EQ(fs::path(node->cwd), fs::canonical(paths.resource_dir));

  const auto data = paths.app_data_dir.string();
  const std::map<std::string, std::string> runtime_env = {
      {"VEXO_BUILD", "desktop"},
      {"VEXO_DESKTOP_PARENT_WATCH", "1"},
      {"VEXO_RUNTIME_HOST_ID", "Host-One"},
      {"VEXO_NODE", "Host-One"},
      {"VEXO_EDITION", "lite"},
      {"VEXO_BACKBONE_KEYS_FILE", data + "/backbone-keys.json"},
      {"VEXO_BACKBONE_MODE", "disk"},
      {"VEXO_NODE_STATE", "/srv/vexo-node-state"},
      {"VEXO_SYSTEM_LOG_ACTIVE", std::string(kSidecarRevision)},
      {"VEXO_AGENT_KEY_STORE_PATH", data + "/agent/provider-keys.json"},
      {"VEXO_DESKTOP_AGENT_KEY_SECRET_FILE", data + "/agent/encryption-key"},
      {"VEXO_ZEPH_AI_BACKEND", "embedded"},
      {"VEXO_TRAIN_BACKEND", "embedded"},
      {"VEXO_EXTENSION_RUNTIME_LINKS_DIR", data + "/runtime-links"},
      {"VEXO_GIT_SHA", "abc123"},
  };
  // Looking up a name that was not recorded gives an empty text, so a variable that was left out
  // fails the comparison too.
  for (const auto& [name, value] : runtime_env) EXPECT_EQ(runtime->env[name], value) << name;
  // The level "inherit" leaves VEXO_LOG unset; a fixed level is passed on, as the test with the
  // files destination shows. The runtime URL is meant for the facade alone.
  EXPECT_FALSE(runtime->env.contains("VEXO_LOG"));
  EXPECT_FALSE(runtime->env.contains("VEXO_RUNTIME_URL"));

  // PORT 0 lets the system choose a port, which the facade then announces in its listening line.
  // The LAN address arrives without its trailing slashes, and the pipe address is built from that
  // shortened form.
  const std::map<std::string, std::string> node_env = {
      {"VEXO_BUILD", "desktop"},
      {"VEXO_DESKTOP_PARENT_WATCH", "1"},
      {"VEXO_RUNTIME_HOST_ID", "Host-One"},
      {"VEXO_RUNTIME_URL", "http://127.0.0.1:" + port},
      {"VEXO_RUNTIME_HOST_BIN", paths.runtime_host_bin.string()},
      {"HOST", "127.0.0.1"},
      {"PORT", "0"},
      {"VEXO_EDITION", "lite"},
      {"VEXO_DESKTOP_RECEIVING_RUNTIME", "1"},
      {"VEXO_NETWORK_LAN_BASE_URL", "http://192.0.2.1:7000"},
      {"VEXO_NETWORK_LAN_PIPE_BASE_URL", "http://192.0.2.1:7000/internal/backbone"},
      {"VEXO_SENTRY_SURFACE", "desktop-node-facade"},
      {"NODE_ENV", "staging"},
      {"VEXO_RELEASE", "vexo-desktop@1.2.3+abc123"},
      {"SENTRY_TRACES_SAMPLE_RATE", "0.1"},
      {"SENTRY_DSN", "https://key@errors.example.invalid/1"},
      {"VEXO_SYSTEM_LOG_ACTIVE", std::string(kSidecarRevision)},
  };
  for (const auto& [name, value] : node_env) EXPECT_EQ(node->env[name], value) << name;

  // The facade's base address serves the pages; the runtime host answers with the token.
  ASSERT_TRUE(state->node_api_url().starts_with("http://127.0.0.1:"));
  httplib::Client pages(state->node_api_url());
  auto page = pages.Get("/index.html");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  EXPECT_NE(page->body.find("Vexo"), std::string::npos);
  // An unknown method is enough here: the 404 names the method, so the request with its token got
  // as far as the method lookup.
  auto rpc = runtime_http_request(state->zeph_addr(), state->runtime_rpc_token(), "POST",
                                  "/internal/runtime/rpc/noSuchMethod", "{\"args\":[]}");
  ASSERT_TRUE(rpc) << rpc.error();
  EXPECT_EQ(rpc->status, 404);
  EXPECT_NE(rpc->body.find("unknown method: noSuchMethod"), std::string::npos);

  // Neither secret is written to the data directory.
  for (const auto& entry : fs::recursive_directory_iterator(paths.app_data_dir)) {
    // The generated token travels to the children in memory and must not turn up in any file below
    // the data folder.
    if (!entry.is_regular_file()) continue;
    auto content = read_file(entry.path());
    EXPECT_EQ(content.find(state->runtime_rpc_token()), std::string::npos) << entry.path();
  }
}

TEST_F(SidecarTest, ShutdownStopsTheFacadeFirstClosesDocumentsAndRunsOnce) {
  // "doc-1:2" makes the first two attempts to close doc-1 fail, so the third succeeds and the stop
  // ends without a warning.
  env.set("VEXO_STAND_IN_OPEN_DOCUMENTS", "doc-1,doc-2,doc-3")
      .set("VEXO_STAND_IN_CLOSE_FAILURES", "doc-1:2");
  ASSERT_TRUE(launch());
  const int runtime_pid = pid_of("vexo-runtime-host");
  const int node_pid = pid_of("vexo-node");
  EXPECT_TRUE(state->shutdown_owned_processes(false).empty());

  auto lines = record();
  auto at = [&](std::string_view line) { return position(line); };
  // The facade is signalled before the runtime host is asked anything, so no page can open a
  // document while the open ones are being closed.
  EXPECT_LT(at("stopped by SIGTERM"), at("request GET /desktop/v1/documents"));
  EXPECT_LT(at("request GET /desktop/v1/documents"), at("close doc-1"));
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "close doc-1"), 3);  // 500, 500, then closed
  // The runtime host is asked to shut down after the last document is closed, since afterwards
  // nobody could close it.
  EXPECT_LT(at("close doc-3"), at("request POST /internal/backbone/shutdown"));
  EXPECT_FALSE(is_alive(runtime_pid));
  EXPECT_FALSE(is_alive(node_pid));
  // Children the desktop stopped itself are no stopped sidecars.
  EXPECT_EQ(state->stopped(Sidecar::RuntimeHost), std::nullopt);
  EXPECT_EQ(state->stopped(Sidecar::NodeFacade), std::nullopt);

  auto before = record();
  EXPECT_TRUE(state->shutdown_owned_processes(false).empty());
  state->shutdown();
  EXPECT_EQ(record(), before);  // nothing was sent or stopped again
}

TEST_F(SidecarTest, ChildrenEndWithTheDesktopThroughTheirInputPipe) {
  ASSERT_TRUE(launch());
  const int pids[] = {pid_of("vexo-runtime-host"), pid_of("vexo-node")};
  state.reset();  // as when the desktop process dies: the pipes close, nobody signals
  for (int pid : pids) {
    int status = 0;
    // The state is gone and nobody else collects the children, so the test waits for them itself.
    // Exit code 0 and no signal shows that they ended by their own decision.
    EXPECT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
}

TEST_F(SidecarTest, ShutdownWarningsAreRecordedOnceAndNeverStopTheStop) {
  struct Case {
    std::string runtime_fault;
    std::string node_fault;
    std::string documents;
    std::string failures;
    std::vector<std::string> warnings;
    std::vector<std::string> absent_lines;
  } cases[] = {
      {"",
       "",
       "doc-1,doc-2,doc-3",
       "doc-2:3",
       {"failed to close Desktop documents before runtime shutdown: failed to close Desktop "
        "document doc-2: HTTP 500: {\"error\":{\"message\":\"document not closed: doc-2\"}}"},
       {"close doc-3"}},
      {"refuse-shutdown",
       "",
       "",
       "",
       {"failed to request graceful runtime shutdown: runtime shutdown returned HTTP 200: "
        "{\"shutdown\":false}"},
       {}},
      {"linger",
       "",
       "",
       "",
       {"runtime did not exit within 2 seconds of its shutdown acknowledgement"},
       {}},
      {"linger,ignore-sigterm",
       "ignore-sigterm",
       "",
       "",
       {"runtime did not exit within 2 seconds of its shutdown acknowledgement"},
       {}},
  };
  for (const auto& c : cases) {
    EnvGuard one;
    one.set("VEXO_RUNTIME_HOST_FAULT", c.runtime_fault)
        .set("VEXO_NODE_FAULT", c.node_fault)
        .set("VEXO_STAND_IN_OPEN_DOCUMENTS", c.documents)
        .set("VEXO_STAND_IN_CLOSE_FAILURES", c.failures);
    fs::remove(record_path());
    ASSERT_TRUE(launch()) << c.runtime_fault;
    const int runtime_pid = pid_of("vexo-runtime-host");
    const int node_pid = pid_of("vexo-node");
    EXPECT_EQ(state->shutdown_owned_processes(false), c.warnings) << c.runtime_fault;
    // Whatever went wrong before it, the shutdown request is still sent.
    EXPECT_NE(position("request POST /internal/backbone/shutdown"), -1);
    for (const auto& line : c.absent_lines) EXPECT_EQ(position(line), -1) << line;
    // In the last case both children ignore SIGTERM, so this holds only if the stop goes on to a
    // signal that they cannot ignore.
    EXPECT_FALSE(is_alive(runtime_pid)) << c.runtime_fault;
    EXPECT_FALSE(is_alive(node_pid)) << c.node_fault;
    // With false a repeated call reports nothing, because the warnings were handed out by the
    // first one. With true the recorded warnings are returned again.
    EXPECT_TRUE(state->shutdown_owned_processes(false).empty());
    EXPECT_EQ(state->shutdown_owned_processes(true), c.warnings);
    state.reset();
  }
}

TEST_F(SidecarTest, ARuntimeHostThatDiedDoesNotHangTheStop) {
  ASSERT_TRUE(launch());
  const int runtime_pid = pid_of("vexo-runtime-host");
  ::kill(runtime_pid, SIGKILL);
  // Waits up to 200 times 5 ms, one second, for the kill to take effect, so that the stop meets a
  // host that is already gone.
  for (int i = 0; i < 200 && is_alive(runtime_pid); ++i) std::this_thread::sleep_for(5ms);
  auto warnings = state->shutdown_owned_processes(false);
  // One warning for the documents and one for the shutdown request: the first failure does not
  // keep the second step from being tried.
  ASSERT_EQ(warnings.size(), 2U);
  // Usually nothing listens on the dead host's port any more; under parallel tests another
  // process may already have taken it and drop the request instead.
  EXPECT_TRUE(warnings[0].starts_with(
                  "failed to close Desktop documents before runtime shutdown: failed to connect "
                  "to runtime at " +
                  state->zeph_addr() + ": ") ||
              warnings[0].starts_with("failed to close Desktop documents before runtime "
                                      "shutdown: failed to read runtime response: "))
      << warnings[0];
  EXPECT_TRUE(warnings[1].starts_with("failed to request graceful runtime shutdown: "))
      << warnings[1];
  EXPECT_FALSE(is_alive(runtime_pid));
}

TEST_F(SidecarTest, ASidecarThatDiesIsReapedLoggedAndMarkedStopped) {
  auto& kept = testing::KeptRecords::installed();
  // Records before this mark belong to earlier tests in the same process and are left out of the
  // comparisons.
  const auto mark = kept.mark();
  ASSERT_TRUE(launch());
  EXPECT_EQ(state->stopped(Sidecar::RuntimeHost), std::nullopt);
  EXPECT_EQ(state->stopped(Sidecar::NodeFacade), std::nullopt);
  struct Case {
    std::string program;
    Sidecar sidecar;
    int signal;
    std::string status;
  };
  // Two different signals, so the status text has to come from how the child really ended. The
  // runtime host goes first, and the facade is still running when its exit is noted.
  const Case cases[] = {
      {"vexo-runtime-host", Sidecar::RuntimeHost, SIGALRM, "signal: 14 (SIGALRM)"},
      {"vexo-node", Sidecar::NodeFacade, SIGKILL, "signal: 9 (SIGKILL)"}};
  // Grows with each case, so every comparison covers the earlier exits as well and would notice
  // one that was logged twice.
  std::vector<std::string> logged;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.program);
    const int pid = pid_of(c.program);
    ASSERT_GT(pid, 0);
    ASSERT_EQ(::kill(pid, c.signal), 0);
    logged.push_back(
        fmt::format("{} exited while the desktop was running: {}", c.program, c.status));
    // The record follows the exit without anyone asking for the sidecar.
    bool recorded = false;
    // Gives the log up to 3000 times 10 ms, 30 seconds. The loop does nothing but read the log, so
    // the watching has to happen without a call from outside.
    for (int i = 0; i < 3000 && !recorded; ++i) {
      recorded = kept.texts(mark, LogLevel::Error, kSidecarLogTarget) == logged;
      if (!recorded) std::this_thread::sleep_for(10ms);
    }
    EXPECT_TRUE(recorded);
    // Reaped: no zombie is left behind, so there is nothing for this wait to collect.
    int status = 0;
    // An answer of -1 with ECHILD means that the process is no longer a child of this one, so its
    // exit status has been collected already.
    EXPECT_EQ(::waitpid(pid, &status, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
    EXPECT_EQ(
        state->stopped(c.sidecar),
        fmt::format("{} has stopped ({}); restart Vexo to start it again", c.program, c.status));
  }
  // The stop that follows finds both gone and logs nothing more as an exit.
  (void)state->shutdown_owned_processes(false);
  EXPECT_EQ(kept.texts(mark, LogLevel::Error, kSidecarLogTarget), logged);
}

TEST_F(SidecarTest, RuntimeHostLaunchFailuresCarryTheBootLogTail) {
  // The limit of 2s set below is also part of the expected "within 2s" texts, so both have to
  // change together.
  SidecarLaunch quick = fast_launch();
  // Long enough that a loaded machine still sees an early exit as an exit.
  quick.timings.ready_limit = 2s;
  const std::string stop_line =
      "[vexo-runtime-host[stderr]] vexo-runtime-host: stopping before serving, as asked";
  // The first and last cases share one exit, but the last shows that invalid bytes from a child
  // come back as EF BF BD, the UTF-8 replacement character, and that the lines after them are
  // still read.
  struct Case {
    std::string fault;
    std::string expected;
  } cases[] = {
      {"exit-early",
       "vexo-runtime-host exited before /healthz became ready: exit status: 3\n"
       "recent sidecar output:\n" +
           stop_line},
      {"never-healthy",
       "vexo-runtime-host /healthz did not become ready within 2s\nrecent sidecar output:\n"
       "[vexo-runtime-host[stdout]] vexo-runtime-host listening on 127.0.0.1:"},
      {"http10-health", "vexo-runtime-host /healthz did not become ready within 2s"},
      {"non-utf8,exit-early",
       "vexo-runtime-host exited before /healthz became ready: exit status: 3\n"
       "recent sidecar output:\n"
       "[vexo-runtime-host[stderr]] \xEF\xBF\xBD\xEF\xBF\xBD not UTF-8 \xEF\xBF\xBD\n"
       "[vexo-runtime-host[stderr]] vexo-runtime-host after invalid bytes\n" +
           stop_line},
  };
  for (const auto& c : cases) {
    EnvGuard one;
    one.set("VEXO_RUNTIME_HOST_FAULT", c.fault);
    fs::remove(record_path());
    auto error = launch_error(quick);
    // The port is chosen at run time, so the text is cut to the expected length, which ends just
    // before it.
    if (c.fault == "never-healthy") error = error.substr(0, c.expected.size());  // then the port
    EXPECT_EQ(error, c.expected) << c.fault;
    EXPECT_FALSE(is_alive(pid_of("vexo-runtime-host"))) << c.fault;
    // The facade must not be started at all when the runtime host never became ready.
    EXPECT_EQ(position("start vexo-node"), -1);
  }

  env.set("VEXO_RUNTIME_HOST_FAULT", "flood=30,exit-early");
  auto flooded = launch_error(quick);
  auto heading = flooded.find("\nrecent sidecar output:\n");
  ASSERT_NE(heading, std::string::npos) << flooded;
  // The heading is 24 characters long, counting the line feed at either end, so the tail begins
  // with the first kept line.
  auto tail = flooded.substr(heading + 24);
  EXPECT_EQ(std::count(tail.begin(), tail.end(), '\n'), 23);
  EXPECT_TRUE(tail.starts_with("[vexo-runtime-host[stderr]] vexo-runtime-host line 8\n")) << tail;
  EXPECT_TRUE(tail.ends_with(stop_line));

  auto missing = SidecarPaths::for_resource_dir(scratch.path() / "nowhere", paths.app_data_dir);
  auto started = spawn_all(missing, quick);
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error(),
            "vexo-runtime-host binary not found at " + missing.runtime_host_bin.string());

  // There but not a program: execve refuses a file without an execute bit, also for root.
  TempDir layout;
  fs::create_directories(layout.path() / "bin");
  write_file(layout.path() / "bin" / "vexo-runtime-host", "not a program\n");
  // The file can be read but not executed, so it passes the check for existence and fails at the
  // start itself, with an error of its own.
  fs::permissions(layout.path() / "bin" / "vexo-runtime-host", fs::perms::owner_read);
  auto unstartable = SidecarPaths::for_resource_dir(layout.path(), paths.app_data_dir);
  started = spawn_all(unstartable, quick);
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error(), "failed to spawn vexo-runtime-host: Permission denied (os error 13)");
}

TEST_F(SidecarTest, NodeFacadeLaunchFailuresLeaveNoRuntimeHostBehind) {
  SidecarLaunch quick = fast_launch();
  quick.timings.ready_limit = 2s;
  // Each fault ends the wait for the listening line in a different way: an exit, silence, a closed
  // stream, a payload without its field, or an address that is not loopback. The texts are
  // compared by their beginning, since output or a port may follow.
  struct Case {
    std::string fault;
    std::string expected_prefix;
  } cases[] = {
      {"exit-early",
       "node facade exited before listening line: exit status: 1\nrecent sidecar output:\n"
       "[node facade[stdout]] node facade stopping before listening, as asked"},
      {"late-stderr",
       "node facade exited before listening line: exit status: 1\nrecent sidecar output:\n"
       "[node-facade[stderr]] node facade last words"},
      {"never-listen", "node facade did not announce listening within 2s"},
      {"close-stdout", "node facade stdout closed before listening line"},
      {"bad-payload", "node facade invalid listening payload `{}`: missing field `addr`"},
      {"bad-address", "node facade invalid listening address `0.0.0.0:"},
  };
  for (const auto& c : cases) {
    EnvGuard one;
    one.set("VEXO_NODE_FAULT", c.fault);
    fs::remove(record_path());
    auto error = launch_error(quick);
    EXPECT_TRUE(error.starts_with(c.expected_prefix)) << c.fault << ": " << error;
    // The runtime host was already up when the facade failed, so the failed launch has to stop it
    // before it returns the error.
    EXPECT_FALSE(is_alive(pid_of("vexo-runtime-host"))) << c.fault;
    EXPECT_FALSE(is_alive(pid_of("vexo-node"))) << c.fault;
  }

  // A packaged layout without the entry script.
  TempDir layout;
  fs::create_directories(layout.path() / "bin");
  fs::create_symlink(paths.runtime_host_bin, layout.path() / "bin" / "vexo-runtime-host");
  fs::create_symlink(paths.node_bin, layout.path() / "bin" / "vexo-node");
  // The layout has both programs but no dist folder, so the entry script is what is lacking.
  auto bare = SidecarPaths::for_resource_dir(layout.path(), paths.app_data_dir);
  fs::remove(record_path());
  auto started = spawn_all(bare, quick);
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error(), "Node facade entrypoint not found at " + bare.node_entry.string() +
                                 " (run `npm run build:backend` first)");
  EXPECT_FALSE(is_alive(pid_of("vexo-runtime-host")));
}

TEST_F(SidecarTest, NoisyChildrenLaunchTheAiCoreSelectsTheEditionAndPagesAreServed) {
  TempDir layout;
  // With the AI core present the edition changes to "brax" and the AI backend to a process of its
  // own.
  use_layout(layout, true);
  fs::create_directories(layout.path() / "frontend");
  write_file(layout.path() / "frontend" / "deck-audience.html", "<p>audience</p>");
  // Invalid bytes, an overlong line and a hundred lines arrive while the launch is still looking
  // for the listening line, and must not hide it or stall the children.
  env.set("VEXO_RUNTIME_HOST_FAULT", "non-utf8,long-line,flood=100")
      .set("VEXO_NODE_FAULT", "non-utf8,long-line,flood=100");
  ASSERT_TRUE(launch());
  auto runtime = stand_in("vexo-runtime-host");
  ASSERT_TRUE(runtime);
  EXPECT_EQ(runtime->env["VEXO_EDITION"], "brax");
  EXPECT_EQ(runtime->env["VEXO_ZEPH_AI_BACKEND"], "process");
  EXPECT_EQ(stand_in("vexo-node")->env["VEXO_EDITION"], "brax");
  httplib::Client pages(state->node_api_url());
  auto page = pages.Get("/deck-audience.html");  // the packaged front end's pages
  ASSERT_TRUE(page);
  EXPECT_EQ(page->body, "<p>audience</p>");
}

TEST_F(SidecarTest, FilesDestinationCapturesEveryStreamIntoItsFamily) {
  fs::create_directories(paths.app_data_dir / "logs");
  // The settings file has to exist before the launch, because the launch reads it to decide where
  // the children's output goes.
  write_file(
      paths.app_data_dir / "logs" / "settings.json",
      R"({"version":1,"destination":"files","level":"warn","maxFileBytes":65536,"retainedFiles":2})");
  env.set("VEXO_RUNTIME_HOST_FAULT", "flood=3").set("VEXO_NODE_FAULT", "flood=2");
  ASSERT_TRUE(launch());
  // A fixed level reaches the children through VEXO_LOG.
  EXPECT_EQ(stand_in("vexo-runtime-host")->env["VEXO_LOG"], "warn");
  const auto logs = paths.app_data_dir / "logs";
  // The facade's output after its listening line arrives through the capture thread.
  for (int i = 0;
       i < 200 && read_file(logs / "vexo.stdout.log").find("serving") == std::string::npos; ++i)
    std::this_thread::sleep_for(10ms);
  // Shut down before the files are read, so that the children are gone and write nothing more
  // during the checks.
  state->shutdown();
  EXPECT_NE(read_file(logs / "vexo-runtime-host.stderr.log").find("vexo-runtime-host line 3\n"),
            std::string::npos);
  EXPECT_NE(read_file(logs / "vexo-runtime-host.stdout.log").find("listening on"),
            std::string::npos);
  // The facade's output goes to the "vexo" family and the runtime host's to one under its own
  // name.
  auto node_stdout = read_file(logs / "vexo.stdout.log");
  EXPECT_NE(node_stdout.find("node facade line 2\n"), std::string::npos);  // before the line
  EXPECT_NE(node_stdout.find("node facade serving\n"), std::string::npos) << node_stdout;
  // The listening line is a message for the desktop. It is taken out of the stream and does not
  // show up in the log, while the lines before and after it do.
  EXPECT_EQ(node_stdout.find("desktop_api_listening"), std::string::npos);
  EXPECT_NE(read_file(logs / "vexo.stderr.log").find("node facade line 1\n"), std::string::npos);
  auto status = state->logging()->status();
  ASSERT_TRUE(status);
  // Two children with two streams each make four files.
  EXPECT_EQ(status->find("files")->as_array().size(), 4U);
  EXPECT_TRUE(status->find("writeError")->is_null());
}

TEST_F(SidecarTest, OffDestinationKeepsOnlyTheFacadeStdout) {
  fs::create_directories(paths.app_data_dir / "logs");
  write_file(
      paths.app_data_dir / "logs" / "settings.json",
      R"({"version":1,"destination":"off","level":"debug","maxFileBytes":65536,"retainedFiles":2})");
  // The launch succeeds only if this much output cannot block the runtime host, even though
  // nothing is to be kept.
  env.set("VEXO_RUNTIME_HOST_FAULT", "flood=50000");  // would fill a pipe nobody reads
  ASSERT_TRUE(launch());
  auto runtime = stand_in("vexo-runtime-host");
  // The destination "off" goes before the configured level, so the children get "off" and not
  // "debug".
  EXPECT_EQ(runtime->env["VEXO_LOG"], "off");
  EXPECT_EQ(stand_in("vexo-node")->env["VEXO_LOG"], "off");
  // The facade's stdout still has to be read for its listening line, but nothing from it is
  // stored.
  EXPECT_FALSE(fs::exists(paths.app_data_dir / "logs" / "vexo.stdout.log"));
}

// ---- Log records and stop requests ----------------------------------------------------------

constexpr std::string_view kToken = "token-4f1d2c9a7b3e8d6051a2c4e6f8091b3d";
// Has to satisfy the key rules tested above and differ from the token, or the launch would be
// refused before it could show anything.
constexpr std::string_view kSigningKey = "key-9e8d7c6b5a4f3e2d1c0b9a8f7e6d5c4b";

// Waits for a record whose text starts with `prefix`.
bool wait_for_record(testing::KeptRecords& kept, std::size_t mark, std::string_view prefix) {
  // Polls for up to 1000 times 10 ms, ten seconds, because output reaches the records from another
  // thread some time after the child wrote it.
  for (int i = 0; i < 1000; ++i) {
    for (auto& text : kept.texts(mark, LogLevel::Info, kSidecarLogTarget))
      if (text.starts_with(prefix)) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

TEST_F(SidecarTest, PlatformOutputBecomesRecordsAndStopWarningsAreLoggedOnce) {
  auto& kept = testing::KeptRecords::installed();
  const auto mark = kept.mark();
  // The refused shutdown provides one known warning; the floods provide numbered lines to look for
  // in the records.
  env.set("VEXO_RUNTIME_HOST_FAULT", "refuse-shutdown,flood=2").set("VEXO_NODE_FAULT", "flood=1");
  ASSERT_TRUE(launch());
  // Lines seen during the launch and a line printed after it, when the tail is gone.
  for (auto prefix :
       {"[vexo-runtime-host[stderr]] vexo-runtime-host line 2",
        "[vexo-runtime-host[stdout]] vexo-runtime-host listening on 127.0.0.1:",
        "[node-facade[stderr]] node facade line 1", "[node facade[stdout]] node facade line 1",
        "[node facade[stdout]] node facade serving"})
    EXPECT_TRUE(wait_for_record(kept, mark, prefix)) << prefix;

  // The second shutdown is part of the test: the warning must still be in the log exactly once.
  state->shutdown();
  state->shutdown();
  const std::vector<std::string> warning = {
      "failed to request graceful runtime shutdown: runtime shutdown returned HTTP 200: "
      "{\"shutdown\":false}"};
  EXPECT_EQ(kept.texts(mark, LogLevel::Warning, kSidecarLogTarget), warning);
  // The relaunch preparation still receives every warning; the log does not repeat it.
  EXPECT_EQ(state->shutdown_owned_processes(true), warning);
  EXPECT_EQ(kept.texts(mark, LogLevel::Warning, kSidecarLogTarget), warning);
}

TEST_F(SidecarTest, SecretsReachNoRecordAndNoFile) {
  auto& kept = testing::KeptRecords::installed();
  for (std::string_view destination : {"platform", "files"}) {
    TempDir data;
    // A fresh data folder for each destination, so the scan below covers just the files of this
    // run.
    paths.app_data_dir = data.path() / "data";
    fs::create_directories(paths.app_data_dir / "logs");
    // The doubled braces are fmt's way of writing a single one, since the text is a format string.
    write_file(paths.app_data_dir / "logs" / "settings.json",
               fmt::format(R"({{"version":1,"destination":"{}","level":"debug",)"
                           R"("maxFileBytes":65536,"retainedFiles":2}})",
                           destination));
    EnvGuard one;
    // Known secrets are set in place of generated ones, so the scans can search for their exact
    // text.
    one.set("VEXO_RUNTIME_RPC_TOKEN", std::string(kToken))
        .set("VEXO_RUNTIME_PRINCIPAL_HMAC_KEY", std::string(kSigningKey))
        .set("VEXO_RUNTIME_HOST_FAULT", "refuse-shutdown,non-utf8,flood=5")
        .set("VEXO_NODE_FAULT", "non-utf8,flood=5");
    const auto mark = kept.mark();
    ASSERT_TRUE(launch()) << destination;
    EXPECT_EQ(state->runtime_rpc_token(), kToken);
    state->shutdown();
    // Everything is stopped and released before the scan, so late output has had its chance to
    // reach a record or a file.
    state.reset();
    std::size_t records = 0;
    for (auto& record : kept.since(mark)) {
      ++records;
      EXPECT_FALSE(record.text.contains(kToken)) << record.text;
      EXPECT_FALSE(record.text.contains(kSigningKey)) << record.text;
    }
    // Keeps the loop above from passing simply because there was nothing to look at; the file
    // count below does the same for the files. With the files destination the logs come on top of
    // the settings and the stored identity, hence the higher bound.
    EXPECT_GT(records, 0U) << destination;  // the refused shutdown's warning at least
    std::size_t files = 0;
    for (auto& entry : fs::recursive_directory_iterator(data.path())) {
      if (!entry.is_regular_file()) continue;
      ++files;
      auto bytes = read_file(entry.path());
      EXPECT_FALSE(bytes.contains(kToken)) << entry.path();
      EXPECT_FALSE(bytes.contains(kSigningKey)) << entry.path();
    }
    EXPECT_GT(files, destination == "files" ? 4U : 1U) << destination;
  }
}

TEST_F(SidecarTest, AStopRequestEndsTheLaunchAndStopsWhatItStarted) {
  // The two rows interrupt the launch at different depths: while it waits for the runtime host,
  // and while it waits for the facade with the host already up.
  struct Case {
    std::string runtime_fault;
    std::string node_fault;
    std::string started;    // the record line after which the stop is asked for
    bool shutdown_request;  // a runtime host that was ready is asked to shut down
  } cases[] = {
      {"never-healthy", "", "start vexo-runtime-host", false},
      {"", "never-listen", "start vexo-node", true},
  };
  SidecarLaunch slow = fast_launch();
  slow.timings.ready_limit = 60s;  // the launch must not get anywhere near it
  for (const auto& c : cases) {
    EnvGuard one;
    one.set("VEXO_RUNTIME_HOST_FAULT", c.runtime_fault).set("VEXO_NODE_FAULT", c.node_fault);
    fs::remove(record_path());
    std::stop_source stop;
    slow.stop = stop.get_token();
    // spawn_all blocks until the launch ends, so it runs on another thread. slow is captured by
    // reference and is not changed again before the result has been fetched.
    auto launched = std::async(std::launch::async, [&] { return spawn_all(paths, slow); });
    // Allows up to 3000 times 5 ms, 15 seconds, for the child to come up, so that the stop arrives
    // in the middle of the launch and not before it.
    for (int i = 0; i < 3000 && position(c.started) == -1; ++i) std::this_thread::sleep_for(5ms);
    ASSERT_NE(position(c.started), -1) << c.started;
    stop.request_stop();
    // 30 seconds are half the ready limit, so an end within them comes from the stop request and
    // not from the limit.
    ASSERT_EQ(launched.wait_for(30s), std::future_status::ready) << c.started;
    auto result = launched.get();
    ASSERT_FALSE(result) << c.started;
    EXPECT_EQ(result.error(), kLaunchStopped);
    EXPECT_FALSE(is_alive(pid_of("vexo-runtime-host"))) << c.started;
    EXPECT_FALSE(is_alive(pid_of("vexo-node"))) << c.started;
    // A host that never became healthy is stopped without the HTTP request; one that was ready is
    // asked first.
    EXPECT_EQ(position("request POST /internal/backbone/shutdown") != -1, c.shutdown_request);
  }

  // Asked for before the launch: nothing is started at all.
  std::stop_source early;
  early.request_stop();
  slow.stop = early.get_token();
  fs::remove(record_path());
  auto result = spawn_all(paths, slow);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), kLaunchStopped);
  EXPECT_TRUE(record().empty());
}

// A runtime host played by a scripted HTTP server, with a child that outlives every request.
class ScriptedRuntime {
 public:
  // `list` answers the request for open documents, which is the part the tests vary. Closing
  // always succeeds and the shutdown is acknowledged with 202, but nothing here ends the child
  // process that belongs to the host.
  explicit ScriptedRuntime(std::function<void(const httplib::Request&, httplib::Response&)> list) {
    server_.Get("/desktop/v1/documents", list);
    server_.Post("/desktop/v1/closeDocument",
                 [](const httplib::Request&, httplib::Response& res) { res.status = 200; });
    server_.Post("/internal/backbone/shutdown",
                 [this](const httplib::Request& req, httplib::Response& res) {
                   shutdown_body_ = req.body;
                   authorization_ = req.get_header_value("Authorization");
                   res.status = 202;
                 });
    // Bound before the serving thread starts, so address() is complete when the constructor
    // returns.
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = test_support::serve_in_background(server_);
  }
  // The server has to be stopped before the join, which would otherwise wait for a loop that goes
  // on serving.
  ~ScriptedRuntime() {
    server_.stop();
    thread_.join();
  }
  std::string address() const { return fmt::format("127.0.0.1:{}", port_); }
  // This and authorization_ are written on a server thread before the reply goes out, so a test
  // reads them after the stop has received its answer.
  std::string shutdown_body_;
  std::string authorization_;

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
};

// A child that outlives the stop unless it is signalled.
void start_sleeper(ChildSlot& slot) {
  Command command("/bin/sleep");
  command.arg("30");
  if (auto child = spawn(command)) slot.emplace(std::move(*child));
  ASSERT_TRUE(slot);
}

TEST(SidecarStop, TerminateLogsWhatItCouldNotDo) {
  auto& kept = testing::KeptRecords::installed();
  ChildSlot slot;
  start_sleeper(slot);
  // The child is killed and collected here without the slot knowing, so terminate still believes
  // it has a child and fails when it inspects it.
  ASSERT_TRUE(slot->signal(SIGKILL));
  int status = 0;
  ASSERT_EQ(::waitpid(slot->pid(), &status, 0), slot->pid());  // reaped behind its back
  const auto mark = kept.mark();
  terminate(slot, 100ms);
  // The slot is emptied although the stop failed, so nobody tries to stop the same process again.
  EXPECT_FALSE(slot);
  auto warnings = kept.texts(mark, LogLevel::Warning, kSidecarLogTarget);
  ASSERT_EQ(warnings.size(), 1U);
  EXPECT_TRUE(warnings[0].starts_with("failed to stop child process: inspect child process: "))
      << warnings[0];
}

TEST(SidecarStop, DocumentListFailuresAndAnUnendingRuntimeHost) {
  // An error status is quoted with its body trimmed, a reply that lacks a field names the field,
  // and text after the JSON value is refused even though the value itself is complete.
  struct Case {
    int status;
    std::string body;
    std::string warning_prefix;
  } cases[] = {
      {500, " busy \n", "list open documents returned HTTP 500: busy"},
      {200, R"({"documents":[{"id":"d"}]})",
       "invalid open-document response: missing field `documentId`"},
      {200, R"({"documents":[]} x)", "invalid open-document response: trailing characters"},
  };
  TempDir dir;
  auto logging = DesktopLogging::load(dir.path());
  ASSERT_TRUE(logging);
  SidecarTimings timings;
  timings.terminate_grace = 200ms;
  // Becomes "0.2 seconds" in the second warning below.
  timings.runtime_exit_limit = 200ms;
  for (const auto& c : cases) {
    ScriptedRuntime runtime([&](const httplib::Request&, httplib::Response& res) {
      res.status = c.status;
      res.set_content(c.body, "application/json");
    });
    ChildSlot runtime_child;
    ChildSlot node_child;
    start_sleeper(runtime_child);
    start_sleeper(node_child);
    // The process ids are noted before the children move out of their slots, because the checks at
    // the end still need them.
    const int runtime_pid = runtime_child->pid();
    const int node_pid = node_child->pid();
    SidecarState state(*logging, "http://127.0.0.1:1", runtime.address(), "secret-token",
                       std::move(*runtime_child), std::move(*node_child), timings);
    auto warnings = state.shutdown_owned_processes(false);
    // The failed document list does not end the stop: the shutdown is still requested and
    // acknowledged, and the second warning comes from the sleeper, which does not react to it.
    ASSERT_EQ(warnings.size(), 2U) << c.body;
    EXPECT_TRUE(warnings[0].starts_with(
        "failed to close Desktop documents before runtime shutdown: " + c.warning_prefix))
        << warnings[0];
    EXPECT_EQ(warnings[1],
              "runtime did not exit within 0.2 seconds of its shutdown acknowledgement");
    EXPECT_EQ(runtime.shutdown_body_, "{}");
    EXPECT_EQ(runtime.authorization_, "Bearer secret-token");
    // The sleepers would run for 30 seconds, so finding them gone shows that the stop signalled
    // them after the wait ran out.
    EXPECT_FALSE(is_alive(runtime_pid));
    EXPECT_FALSE(is_alive(node_pid));
  }
}

// ---- Raw loopback requests ------------------------------------------------------------------

// Accepts one connection, reads the request head and answers with a script.
class RawPeer {
 public:
  // The socket listens before the thread starts, so a client may connect as soon as the
  // constructor returns. The script gets the open connection after the request has been read, and
  // the connection is closed when the script returns.
  explicit RawPeer(std::function<void(int)> script) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    // The port stays 0 from the initialisation, which lets the system pick a free one; getsockname
    // reads it back below.
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(listener_, 4);
    socklen_t length = sizeof address;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    address_ = fmt::format("127.0.0.1:{}", ntohs(address.sin_port));
    thread_ = std::thread([this, script = std::move(script)] {
      int connection = ::accept(listener_, nullptr, nullptr);
      // Happens when the destructor shuts the listener down before any client came, and lets the
      // thread end.
      if (connection < 0) return;
      // Read byte by byte so that the loop stops exactly at the blank line and leaves the body in
      // the socket.
      std::string head;
      char c;
      while (!head.ends_with("\r\n\r\n") && ::recv(connection, &c, 1, 0) == 1) head += c;
      auto length_at = head.find("Content-Length: ");
      // "Content-Length: " has 16 characters, so the number starts right after it, and stoul stops
      // at the line end. Without the header no body is awaited.
      std::size_t length =
          length_at == std::string::npos ? 0 : std::stoul(head.substr(length_at + 16));
      for (std::size_t i = 0; i < length && ::recv(connection, &c, 1, 0) == 1; ++i) head += c;
      // Stored before the script answers, so a test that has its reply can read the request.
      request_ = head;
      script(connection);
      ::close(connection);
    });
  }
  // Shutting the listener down wakes a pending accept, without which the join could wait for ever.
  // The descriptor is closed after the join because the thread uses it until then.
  ~RawPeer() {
    ::shutdown(listener_, SHUT_RDWR);
    thread_.join();
    ::close(listener_);
  }
  const std::string& address() const { return address_; }
  const std::string& request() const { return request_; }

  static bool send_text(int fd, std::string_view text) {
    // MSG_NOSIGNAL turns a send to a client that has gone into a plain false, where SIGPIPE would
    // end the whole test program. A partial send counts as false too.
    return ::send(fd, text.data(), text.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(text.size());
  }

 private:
  int listener_ = -1;
  std::string address_;
  std::string request_;
  std::thread thread_;
};

TEST(RuntimeHttpRequest, WritesTheRequestAndReadsStatusAndBody) {
  // The reply has no Content-Length, so its body ends where the peer closes the connection. An
  // HTTP 500 is still a reply and not an error of the call.
  RawPeer peer([](int fd) { RawPeer::send_text(fd, "HTTP/1.0 500 X\r\n\r\nabcd"); });
  auto reply = runtime_http_request(peer.address(), "tok", "POST", "/desktop/v1/closeDocument",
                                    R"({"documentId":"d"})");
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ(reply->status, 500);
  EXPECT_EQ(reply->body, "abcd");
  // The whole request is compared byte by byte, header order included. The body {"documentId":"d"}
  // is 18 bytes long, which gives the Content-Length.
  EXPECT_EQ(peer.request(),
            "POST /desktop/v1/closeDocument HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer "
            "tok\r\nContent-Type: application/json\r\nContent-Length: 18\r\nConnection: "
            "close\r\n\r\n{\"documentId\":\"d\"}");
}

TEST(RuntimeHttpRequest, RepliesAndFailures) {
  // Limits far apart from the peers' pauses, so that a loaded machine still tells silence (no
  // progress for the I/O limit) from a slow drip (only the overall deadline ends it).
  RuntimeHostLimits quick{
      .connect_timeout = 1000ms, .io_timeout = 1000ms, .deadline = 1500ms, .max_reply_bytes = 4096};
  // Two cases separate the time limits: the silent peer sends nothing for 1800 ms, well past the
  // 1000 ms limit for silence, while the dripping peer pauses just 100 ms at a time but needs 3
  // seconds in all, so the 1500 ms deadline ends it. The 5000-byte body goes over the cap of 4096.
  struct Case {
    std::function<void(int)> script;
    std::string expected;  // "status|body" or the error's beginning
  } cases[] = {
      {[](int fd) { RawPeer::send_text(fd, "HTTP/1.1 204 No Content\r\n\r\n"); }, "204|"},
      {[](int fd) { RawPeer::send_text(fd, "HTTP/1.1 200 OK\r\nX: y"); },
       "runtime returned an invalid HTTP response"},
      {[](int fd) { RawPeer::send_text(fd, "HTTP/1.1 OK\r\n\r\n"); },
       "runtime returned an invalid HTTP status"},
      {[](int) { std::this_thread::sleep_for(1800ms); }, "failed to read runtime response: "},
      {[](int fd) { RawPeer::send_text(fd, "HTTP/1.1 200 OK\r\n\r\n" + std::string(5000, 'x')); },
       "failed to read runtime response: reply exceeds 4096 bytes"},
      {[](int fd) {
         // A byte at a time, never quite silent: only the overall deadline ends it.
         for (int i = 0; i < 30 && RawPeer::send_text(fd, "H"); ++i)
           std::this_thread::sleep_for(100ms);
       },
       "failed to read runtime response: no complete reply in time"},
      {[](int fd) { RawPeer::send_text(fd, "HTTP/1.1 200 OK\r\n\r\n\xff"); },
       "failed to read runtime response: stream did not contain valid UTF-8"},
  };
  for (auto& c : cases) {
    // A new peer for each case, since one peer serves a single connection. Its destructor waits
    // for the script to finish.
    RawPeer peer(c.script);
    auto started = SteadyClock::now();
    auto reply =
        runtime_http_request(peer.address(), "tok", "GET", "/desktop/v1/documents", "", quick);
    EXPECT_LT(SteadyClock::now() - started, 10s) << c.expected;  // ends, however loaded
    // Brings success and failure into one text, so a 204 without a body reads "204|" and one
    // comparison serves both kinds of case.
    auto text = reply ? fmt::format("{}|{}", reply->status, reply->body) : reply.error();
    EXPECT_TRUE(text.starts_with(c.expected)) << text;
  }
}

TEST(RuntimeHttpRequest, RefusesATokenWithALineBreakAndReportsConnectFailures) {
  // A line break would end the Authorization header early and start another line in the request.
  // Nothing needs to listen on this address: getting the token error and not a connect error shows
  // that the token is checked first.
  EXPECT_EQ(runtime_http_request("127.0.0.1:1", "a\nb", "GET", "/", "").error(),
            "runtime RPC token cannot contain a line break");
  auto refused = runtime_http_request("127.0.0.1:1", "tok", "GET", "/", "");
  EXPECT_TRUE(refused.error().starts_with("failed to connect to runtime at 127.0.0.1:1: "))
      << refused.error();
}

}  // namespace
}  // namespace vexo::desktop
