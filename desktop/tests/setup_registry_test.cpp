// Setup's trusted registries: the record's rules, the default, the selected registry and the
// history on disk, saves proven against the stand-in registry over loopback TLS, a writer
// killed mid-save, and the settings reply with jobs and with the interrupted-install marker.

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <random>
#include <thread>

#include "package_center/setup/marker.hpp"
#include "package_center/setup/registry.hpp"
#include "setup_test_support.hpp"
#include "vexo/foundation/digest.hpp"
#include "vexo/foundation/process.hpp"

namespace vexo::desktop {
namespace {

namespace fs = std::filesystem;
namespace setup = package_center::setup;
using namespace std::chrono_literals;
using setup::SetupRegistry;
using setup_testing::kOtherPin;
using setup_testing::registry_named;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

std::string registry_outcome(const std::expected<void, std::string>& result) {
  return result ? "ok" : result.error();
}

TEST(SetupRegistryRules, ValidationStopsAtTheFirstFailure) {
  const std::string pin(kOtherPin);
  const std::string address(setup::kAddressRulesText);
  const std::string code(setup::kFingerprintText);
  const std::string name("Package Center registry name is invalid");
  struct Case {
    std::string name, origin, pin, expected;
  };
  const std::vector<Case> cases = {
      {"Work", "https://registry.example.com", pin, "ok"},
      {"Work", "https://registry.example.com:8443", pin, "ok"},
      {"Work", "https://registry.example.com/", pin, "ok"},
      {std::string(80, 'n'), "https://127.0.0.1:9",
       "ed25519:a-_0123456789abcdefghijklmnopqrstuvwxyzABCD", "ok"},
      {"Work", "https://registry.example.com/ns", pin, address},
      {"Work", "https://user@registry.example.com", pin, address},
      {"Work", "https://user:secret@registry.example.com", pin, address},
      {"Work", "https://registry.example.com?x=1", pin, address},
      {"Work", "https://registry.example.com#top", pin, address},
      {"Work", "http://127.0.0.1:8080", pin, address},
      {"Work", "http://registry.example.com", pin, address},
      {"Work", "https://" + std::string(2041, 'a'), pin, address},
      {"Work", "registry.example.com", pin, std::string(setup::kInvalidAddressText)},
      {"Work", "https://registry.example.com", pin.substr(0, 50), code},
      {"Work", "https://registry.example.com", pin + "A", code},
      {"Work", "https://registry.example.com", pin.substr(0, 50) + "+", code},
      {"Work", "https://registry.example.com", pin.substr(0, 50) + "/", code},
      {"Work", "https://registry.example.com", "ED25519:" + pin.substr(8), code},
      {std::string(81, 'n'), "https://registry.example.com", pin, name},
      {"", "https://registry.example.com", pin, name},
      {"   ", "https://registry.example.com", pin, name},
      {"Wo\x07rk", "https://registry.example.com", pin, name},
      // The name is checked first, then the address, then the code.
      {"", "registry", "x", name},
      {"Work", "registry", "x", std::string(setup::kInvalidAddressText)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(registry_outcome(setup::validate_registry({c.name, c.origin, c.pin})), c.expected)
        << c.name << " " << c.origin << " " << c.pin;
  }
  // 2048 bytes of address pass; the address rule counts the text as entered.
  const std::string longest = "https://" + std::string(2040, 'a');
  ASSERT_EQ(longest.size(), 2048U);
  EXPECT_EQ(registry_outcome(setup::validate_registry({"Work", longest, pin})), "ok");
}

TEST(SetupRegistryRules, DefaultRegistryComesFromTheBuiltInDocument) {
  const auto registry = setup::default_registry();
  EXPECT_EQ(json::to_compact(registry),
            R"({"name":"Vexo Registry","origin":"https://registry.vexo.dev",)"
            R"("pinnedFingerprint":"ed25519:VexoPublicRegistryNameServiceKeyPlaceholder"})");
  EXPECT_EQ(registry_outcome(setup::validate_registry(registry)), "ok");
}

TEST(SetupRegistryRules, SelectedRegistryCheckTrimsSlashesAndIgnoresNames) {
  const auto selected = registry_named("A", "https://r.test/");
  EXPECT_EQ(registry_outcome(
                setup::ensure_selected_registry(selected, registry_named("B", "https://r.test"))),
            "ok");
  EXPECT_EQ(registry_outcome(setup::ensure_selected_registry(
                selected, registry_named("A", "https://r.test", std::string(kOtherPin) + "x"))),
            setup::kFingerprintText);
  auto other_pin = std::string(kOtherPin);
  other_pin.back() = 'B';
  EXPECT_EQ(registry_outcome(setup::ensure_selected_registry(
                selected, registry_named("A", "https://r.test", other_pin))),
            setup::kRegistryChangedText);
  EXPECT_EQ(registry_outcome(
                setup::ensure_selected_registry(selected, registry_named("A", "https://q.test"))),
            setup::kRegistryChangedText);
}

TEST(SetupRegistryRules, StatePathIsTheDigestOfOriginAndPin) {
  const fs::path data = "/data";
  const auto plain =
      setup::registry_state_path(data, registry_named("A", "https://r.test"), "models");
  const auto slashed =
      setup::registry_state_path(data, registry_named("B", "https://r.test//"), "models");
  EXPECT_EQ(plain, slashed);
  const auto digits =
      sha256_digest("https://r.test\n" + std::string(kOtherPin)).substr(kSha256Prefix.size());
  EXPECT_EQ(plain, data / "setup" / "registries" / digits / "models");
  EXPECT_EQ(setup::registry_state_path(data, registry_named("A", "https://r.test"), "domain-pack"),
            data / "setup" / "registries" / digits / "domain-pack");
}

// --- Files ---------------------------------------------------------------------------------------

class SetupRegistryFiles : public ::testing::Test {
 protected:
  fs::path file(std::string_view name) const { return data.path() / "setup" / name; }
  void put(std::string_view name, const std::string& bytes) {
    fs::create_directories(data.path() / "setup");
    write_file(file(name), bytes);
  }
  std::vector<std::string> history_names() const {
    std::vector<std::string> names;
    for (const auto& registry : setup::read_saved_registries(data.path())) {
      names.push_back(registry.name);
    }
    return names;
  }
  void save(const SetupRegistry& registry) {
    ASSERT_TRUE(setup::write_saved_registry(data.path(), registry));
  }

  TempDir data{"vexo-setup-registry"};
};

TEST_F(SetupRegistryFiles, HistoryIsNewestFirstMovesSavedEntriesToTheFrontAndKeepsTwelve) {
  for (const char* name : {"a", "b", "c", "d"}) {
    save(registry_named(name, std::string("https://") + name + ".test"));
  }
  EXPECT_EQ(history_names(), (std::vector<std::string>{"d", "c", "b", "a"}));
  // "b" is the third entry: saved again under a new name it leads, the others keep their order.
  save(registry_named("b again", "https://b.test"));
  EXPECT_EQ(history_names(), (std::vector<std::string>{"b again", "d", "c", "a"}));
  EXPECT_EQ(read_file(file("registry.json")),
            json::to_compact(registry_named("b again", "https://b.test")));
  EXPECT_EQ(setup::read_registry(data.path()), registry_named("b again", "https://b.test"));

  for (int i = 0; i < 8; ++i) {
    save(registry_named("n" + std::to_string(i), "https://n" + std::to_string(i) + ".test"));
  }
  auto names = history_names();
  ASSERT_EQ(names.size(), 12U);
  EXPECT_EQ(names.front(), "n7");
  EXPECT_EQ(names.back(), "a");
  // The thirteenth distinct registry drops the oldest.
  save(registry_named("n8", "https://n8.test"));
  names = history_names();
  ASSERT_EQ(names.size(), 12U);
  EXPECT_EQ(names.front(), "n8");
  EXPECT_EQ(names.back(), "c");
  // No temporary is left behind.
  std::size_t entries = 0;
  for (const auto& entry : fs::directory_iterator(data.path() / "setup")) {
    (void)entry;
    ++entries;
  }
  EXPECT_EQ(entries, 2U);
}

TEST_F(SetupRegistryFiles, HistoryComparesOriginsAsEntered) {
  save(registry_named("slash", "https://r.test/"));
  save(registry_named("plain", "https://r.test"));
  EXPECT_EQ(history_names(), (std::vector<std::string>{"plain", "slash"}));
}

TEST_F(SetupRegistryFiles, SelectedRegistryFileCases) {
  const std::string not_regular(setup::kNotRegularSettingsText);
  const std::string unreadable(setup::kUnreadableSettingsText);
  auto read = [&] {
    auto registry = setup::read_registry(data.path());
    return registry ? json::to_compact(*registry) : registry.error();
  };
  EXPECT_EQ(read(), json::to_compact(setup::default_registry()));

  const auto valid = json::to_compact(registry_named("Work", "https://r.test"));
  put("registry.json", valid);
  EXPECT_EQ(read(), valid);

  put("registry.json", R"({"name":"Work","origin":"https://r.test"})");
  EXPECT_EQ(read(), unreadable);
  put("registry.json", R"({"name":"Work","origin":"https://r.test","pinnedFingerprint":")" +
                           std::string(kOtherPin) + R"(","extra":1})");
  EXPECT_EQ(read(), unreadable);
  put("registry.json", R"(["Work","https://r.test",")" + std::string(kOtherPin) + "\"]");
  EXPECT_EQ(read(), unreadable);
  put("registry.json", "{");
  EXPECT_EQ(read(), unreadable);
  put("registry.json", json::to_compact(registry_named("Work", "http://127.0.0.1:1")));
  EXPECT_EQ(read(), setup::kAddressRulesText);
  put("registry.json", valid + std::string(8192 - valid.size(), ' '));
  EXPECT_EQ(read(), valid);
  put("registry.json", valid + std::string(8193 - valid.size(), ' '));
  EXPECT_EQ(read(), not_regular);

  write_file(data.path() / "elsewhere.json", valid);
  fs::remove(file("registry.json"));
  fs::create_symlink(data.path() / "elsewhere.json", file("registry.json"));
  EXPECT_EQ(read(), not_regular);
  fs::remove(file("registry.json"));
  fs::create_directory(file("registry.json"));
  EXPECT_EQ(read(), not_regular);
  // A read never rewrites what it refused.
  EXPECT_TRUE(fs::is_directory(file("registry.json")));
}

TEST_F(SetupRegistryFiles, HistoryFileProblemsReadAsAnEmptyList) {
  const auto a = registry_named("a", "https://a.test");
  const auto b = registry_named("b", "https://b.test");
  const auto c = registry_named("c", "https://c.test");
  for (const std::string& bytes : {std::string("[{"), std::string(R"({"entries":[]})"),
                                   json::to_compact(std::vector{a}) + std::string(65536, ' ')}) {
    put("registry-history.json", bytes);
    EXPECT_TRUE(setup::read_saved_registries(data.path()).empty()) << bytes.substr(0, 40);
  }
  // One invalid entry is dropped, the rest kept in file order.
  auto list = json::to_compact(std::vector{a, b, registry_named("", "https://x.test"), c});
  put("registry-history.json", list);
  EXPECT_EQ(history_names(), (std::vector<std::string>{"a", "b", "c"}));
  // An entry that is no registry at all spoils the whole list.
  put("registry-history.json", "[" + json::to_compact(a) + R"(,{"name":"x"}])");
  EXPECT_TRUE(setup::read_saved_registries(data.path()).empty());
}

// Each file a killed writer leaves reads whole: old or new, never torn.
TEST_F(SetupRegistryFiles, AWriterKilledMidSaveLeavesWholeFiles) {
  const auto writer =
      fs::read_symlink("/proc/self/exe").parent_path() / "vexo_setup_registry_writer";
  std::mt19937 random(20261217);
  std::uniform_int_distribution<int> pause_us(200, 20000);
  for (int round = 0; round < 25; ++round) {
    Command command(writer.string());
    command.arg(data.path().string());
    command.stderr_mode = Stdio::Inherit;
    auto child = spawn(command);
    ASSERT_TRUE(child) << child.error();
    std::this_thread::sleep_for(std::chrono::microseconds(pause_us(random)));
    ASSERT_TRUE(child->signal(SIGKILL));
    ASSERT_TRUE(child->wait());
    if (!fs::exists(file("registry.json"))) continue;
    auto selected = json::read_document<SetupRegistry>(read_file(file("registry.json")));
    ASSERT_TRUE(selected) << read_file(file("registry.json"));
    EXPECT_TRUE(setup::validate_registry(*selected));
    auto history =
        json::read_document<std::vector<SetupRegistry>>(read_file(file("registry-history.json")));
    ASSERT_TRUE(history) << read_file(file("registry-history.json"));
    EXPECT_LE(history->size(), 12U);
    // The history is renamed first: the selected registry is always in it.
    EXPECT_NE(std::ranges::find(*history, *selected), history->end());
  }
}

// --- Saving against the registry -------------------------------------------------------------

class SetupRegistrySave : public ::testing::Test {
 protected:
  std::expected<SetupRegistry, std::string> save(const SetupRegistry& registry,
                                                 setup::PinCheckOptions options) {
    return tasks.await(
        setup::save_setup_registry(tasks.pool(), data.path(), registry, std::move(options)));
  }
  std::expected<SetupRegistry, std::string> save(const SetupRegistry& registry) {
    return save(registry, served.pin_options());
  }
  bool untouched() const { return !fs::exists(data.path() / "setup"); }

  TempDir data{"vexo-setup-save"};
  setup_testing::TlsRegistry served;
  setup_testing::Tasks tasks;
};

TEST_F(SetupRegistrySave, AProvenPinIsSavedAndSelected) {
  const auto registry = served.registry("Stand-in");
  EXPECT_EQ(save(registry), registry);
  EXPECT_EQ(setup::read_registry(data.path()), registry);
  EXPECT_EQ(setup::read_saved_registries(data.path()), std::vector{registry});
  // The same registry saved under another name replaces its history entry.
  const auto renamed = served.registry("Renamed");
  EXPECT_EQ(save(renamed), renamed);
  EXPECT_EQ(setup::read_saved_registries(data.path()), std::vector{renamed});
}

TEST_F(SetupRegistrySave, RefusalsLeaveTheFilesAlone) {
  const auto registry = served.registry();
  served.server.set_descriptor_fault(stand_in::DescriptorFault::OtherKey);
  EXPECT_EQ(save(registry), std::unexpected(std::string(setup::kPinMismatchText)));
  served.server.set_descriptor_fault(stand_in::DescriptorFault::NotDescriptor);
  EXPECT_EQ(save(registry), std::unexpected(std::string(setup::kNotIdentityText)));
  served.server.set_descriptor_fault(stand_in::DescriptorFault::None);
  EXPECT_EQ(save(registry_named("Wrong", registry.origin)),
            std::unexpected(std::string(setup::kPinMismatchText)));
  const std::string unreachable(setup::kUnreachableText);
  served.server.spoil_next(stand_in::RegistryStep::Descriptor, {.status = 404});
  EXPECT_EQ(save(registry), std::unexpected(unreachable));
  served.server.spoil_next(stand_in::RegistryStep::Descriptor,
                           {.status = 301, .location = "https://127.0.0.1:9/"});
  EXPECT_EQ(save(registry), std::unexpected(unreachable));
  served.server.spoil_next(stand_in::RegistryStep::Descriptor,
                           {.body = std::string(setup::kDescriptorBoundBytes + 1, ' ')});
  EXPECT_EQ(save(registry), std::unexpected(unreachable));
  // The system's store does not know the test's authority.
  EXPECT_EQ(save(registry, {}), std::unexpected(unreachable));
  EXPECT_TRUE(untouched());
}

TEST_F(SetupRegistrySave, AnInvalidRegistryIsNeverFetched) {
  EXPECT_EQ(save(registry_named("Work", "http://" + served.registry().origin.substr(8))),
            std::unexpected(std::string(setup::kAddressRulesText)));
  EXPECT_TRUE(untouched());
}

TEST_F(SetupRegistrySave, UnreachableAndSilentRegistries) {
  const std::string unreachable(setup::kUnreachableText);
  // A port nothing listens on.
  EXPECT_EQ(save(registry_named("Gone", "https://127.0.0.1:9")), std::unexpected(unreachable));
  served.server.spoil_next(stand_in::RegistryStep::Descriptor, {.silence = true});
  auto options = served.pin_options();
  options.request_timeout = 500ms;
  EXPECT_EQ(save(served.registry(), options), std::unexpected(unreachable));
  EXPECT_TRUE(untouched());
}

// --- The settings reply ----------------------------------------------------------------------

class SetupSettingsReply : public ::testing::Test {
 protected:
  SetupSettingsReply() {
    env.set("VEXO_NODE_STATE", (data.path() / "node").string());
    EXPECT_TRUE(setup::write_saved_registry(data.path(), selected));
  }
  void add_job(std::string id, package_center::PackageCenterJobOperation operation,
               std::optional<json::Value> setup_result) {
    package_center::PackageCenterJobSnapshot snapshot;
    snapshot.id = std::move(id);
    snapshot.operation = operation;
    snapshot.phase = package_center::PackageCenterJobPhase::Failed;
    snapshot.setup_result = std::move(setup_result);
    ASSERT_TRUE(state->insert_job(package_center::new_job(std::move(snapshot)).first));
  }
  static json::Value result_for(const SetupRegistry& registry) {
    json::Value result = json::Object{};
    result.set("coordinate", "model:acme/tiny@1.0.0");
    result.set("registry", json::to_value(registry));
    return result;
  }
  std::optional<std::string> shown_job() {
    auto settings = setup::read_setup_settings(*state);
    EXPECT_TRUE(settings) << settings.error();
    if (!settings || !settings->job) return std::nullopt;
    return settings->job->id;
  }

  TempDir data{"vexo-setup-settings"};
  testing::EnvGuard env;
  SetupRegistry selected = registry_named("Work", "https://r.test");
  std::shared_ptr<package_center::PackageCenterState> state =
      package_center::PackageCenterState::new_with_app_data({}, data.path());
};

TEST_F(SetupSettingsReply, AnswersTheFourMembersInOrder) {
  auto settings = setup::read_setup_settings(*state);
  ASSERT_TRUE(settings);
  EXPECT_EQ(json::to_compact(*settings),
            R"({"defaultRegistry":)" + json::to_compact(setup::default_registry()) +
                R"(,"job":null,"registry":)" + json::to_compact(selected) +
                R"(,"savedRegistries":[)" + json::to_compact(selected) + "]}");
}

TEST_F(SetupSettingsReply, ShowsTheNewestSetupJobForTheSelectedRegistry) {
  using Op = package_center::PackageCenterJobOperation;
  add_job("setup-1765900000000-9", Op::SetupInstallation, result_for(selected));
  add_job("setup-1765900000000-10", Op::SetupInstallation, result_for(selected));
  // Same origin and fingerprint, another name: not this registry's job.
  add_job("setup-1765900000001-11", Op::SetupInstallation,
          result_for(registry_named("Other name", selected.origin)));
  add_job("registry-1765900000002-12", Op::RegistryArtifactInstallation, result_for(selected));
  // A member "registry" that is no registry skips the job.
  json::Value broken = json::Object{};
  broken.set("registry", "r.test");
  add_job("setup-1765900000003-13", Op::SetupInstallation, broken);
  // Ids compare by their milliseconds and number, so 10 comes after 9.
  EXPECT_EQ(shown_job(), "setup-1765900000000-10");
  // A setup job without a registry in its result is taken.
  add_job("setup-1765900000004-1", Op::SetupInstallation, std::nullopt);
  EXPECT_EQ(shown_job(), "setup-1765900000004-1");
}

TEST_F(SetupSettingsReply, FallsBackToTheInterruptedDownload) {
  EXPECT_EQ(shown_job(), std::nullopt);
  ASSERT_TRUE(setup::write_install_marker(data.path(), result_for(selected)));
  EXPECT_EQ(shown_job(), setup::kInterruptedJobId);
  // A job of the registry is shown in its place.
  add_job("setup-1765900000000-1", package_center::PackageCenterJobOperation::SetupInstallation,
          result_for(selected));
  EXPECT_EQ(shown_job(), "setup-1765900000000-1");
}

TEST_F(SetupSettingsReply, ABrokenSelectedRegistryIsTheAnswer) {
  write_file(data.path() / "setup" / "registry.json", "{}");
  EXPECT_EQ(setup::read_setup_settings(*state).error(), setup::kUnreadableSettingsText);
  EXPECT_EQ(read_file(data.path() / "setup" / "registry.json"), "{}");
}

TEST(SetupJobIds, CompareByMillisecondsThenNumber) {
  EXPECT_TRUE(setup::job_id_after("setup-100-10", "setup-100-9"));
  EXPECT_FALSE(setup::job_id_after("setup-100-9", "setup-100-10"));
  EXPECT_TRUE(setup::job_id_after("setup-101-1", "setup-100-99"));
  EXPECT_FALSE(setup::job_id_after("setup-100-9", "setup-100-9"));
  // An id of another form comes before every id of this form.
  EXPECT_TRUE(setup::job_id_after("setup-1-1", "setup-interrupted"));
  EXPECT_FALSE(setup::job_id_after("setup-x-1", "setup-1-1"));
}

}  // namespace
}  // namespace vexo::desktop
