// The installed package reader over a real workspace: manifests written with the extension
// model, the catalog written by the package tool stand-in's synchronization, and one mutation
// per check, each to its message.

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>
#include <future>

#include "package_center/installed_packages.hpp"
#include "package_center/intent_save.hpp"
#include "package_center/runtime_intent.hpp"
#include "package_center/state.hpp"
#include "package_center_test_support.hpp"
#include "vexo/foundation/process.hpp"
#include "vexo/test_support/temp_dir.hpp"

namespace vexo::desktop::package_center {
namespace {

namespace fs = std::filesystem;
using json::Value;

// Parses the text and writes it back compact, so a slot holds a manifest the extension model
// accepts, in that model's own form. The capability goes to the effectful export `fetch` beside
// `fs:read`; two calls that differ only in it give one identity and two digests.
std::string manifest_text(std::string_view name, std::string_view version,
                          std::string_view capability) {
  // The doubled braces are format escapes for single ones. The three plain `{}` take name, version
  // and capability in that order.
  auto manifest = extension::PackageManifest::from_json(fmt::format(
      R"({{"schemaVersion":3,"abiMajor":1,"abiMinor":2,"name":"{}","version":"{}",)"
      R"("artifacts":[{{"id":"main","engine":"wasm","path":"main.wasm","digest":)"
      R"("sha256:0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef"}}],)"
      R"("exports":[{{"name":"mean","artifact":"main","entrypoint":"mean","invocation":"scalar",)"
      R"("execution":"pure","determinism":"exact","signature":{{"parameters":[{{"name":"x",)"
      R"("value":{{"kind":"scalar","scalar":"number"}}}}],"result":{{"kind":"scalar",)"
      R"("scalar":"number"}}}}}},{{"name":"fetch","artifact":"main","entrypoint":"fetch",)"
      R"("invocation":"scalar","execution":"effectful","determinism":"exact",)"
      R"("capabilities":["{}","fs:read"],"effectResult":{{"kind":"scalar","scalar":"string"}},)"
      R"("signature":{{"parameters":[],"result":{{"kind":"handle","handle_kind":"async_ticket"}}}}}}]}})",
      name, version, capability));
  // gtest's fatal assertions need a void function, so a manifest that is refused ends the test
  // with an exception instead.
  if (!manifest) throw std::runtime_error("fixture manifest: " + manifest.error().display());
  return manifest->to_compact_json();
}

// Two slots and the catalog the stand-in's synchronization writes for them.
class InstalledWorkspace : public ::testing::Test {
 public:
  // Runs before each test and again for each case of the mutation table, so it has to work after
  // the workspace has been removed. The synchronization comes last because the catalog describes
  // the slots written before it.
  void SetUp() override {
    // Only the temporary directory exists at this point and `canonical` needs an existing path.
    // Resolving it first lets the tests compare whole paths even where the temporary folder is
    // reached through a link.
    workspace = fs::canonical(dir.path()) / "ws";
    fs::create_directories(workspace / ".vexo" / "packages");
    write_slot("stats", manifest_text("acme/stats", "1.0.0", "network:api.example.com"));
    write_slot("geo", manifest_text("acme/geo", "2.1.0", "network:api.example.com"));
    sync();
  }

  // Replaces the slot's manifest and leaves the catalog alone. Without a following `sync()` the
  // catalog still carries the digest of the earlier text, which the hand-edited case relies on.
  void write_slot(std::string_view slot, const std::string& manifest) {
    fs::create_directories(workspace / ".vexo" / "packages" / slot);
    desktop::testing::write_file(workspace / ".vexo" / "packages" / slot / "vexo-extension.json",
                                 manifest);
  }

  // A failed assertion returns from this function only. Called by the framework through `SetUp` it
  // keeps the test body from running; called inside the mutation loop it is recorded and the loop
  // goes on.
  void sync() {
    ASSERT_EQ(testing::sync_workspace(dir.path() / "tool", workspace), "");
    auto text = desktop::testing::read_file(workspace / ".vexo" / "vexo-package-catalog.json");
    auto parsed = json::parse(text);
    ASSERT_TRUE(parsed.has_value());
    // The tests change this copy in memory and hand it to the reader, so the catalog file on disk
    // stays as the synchronization wrote it.
    catalog = std::move(*parsed);
  }

  // Index 0 is `geo` and 1 is `stats`. The reference points into `catalog`, so it must not be kept
  // across a `sync()`, which replaces the whole value. The catalog must still have its `packages`
  // array.
  Value& entry(std::size_t index) { return catalog.find("packages")->as_array()[index]; }

  // An empty string stands for success, so a case that expects a message also fails when the
  // reader accepts the mutated input.
  std::string failure() {
    auto read = installed_runtime_packages(workspace, catalog);
    return read ? std::string() : read.error();
  }

  vexo::test_support::TempDir dir{"vexo-installed"};
  fs::path workspace;
  Value catalog;
};

TEST_F(InstalledWorkspace, ReadsEveryCheckedPackage) {
  auto packages = installed_runtime_packages(workspace, catalog);
  ASSERT_TRUE(packages.has_value()) << packages.error();
  ASSERT_EQ(packages->size(), 2u);
  const auto& geo = (*packages)[0];  // the stand-in lists slots in name order
  EXPECT_EQ(geo.directory, workspace / ".vexo" / "packages" / "geo");
  EXPECT_EQ(geo.manifest.name, "acme/geo");
  // `exports` keeps the manifest's order, `actions` holds just the effectful export, and
  // `capabilities` comes out sorted: the manifest lists the network one first. With no registry
  // data the URL is left out while the authenticated flag is still written as false.
  EXPECT_EQ(json::to_compact(geo.installed),
            R"({"slot":"geo","ecosystem":"vexo","source":"stand-in",)"
            R"("packageReference":"pkg:acme/geo@2.1.0","path":".vexo/packages/geo",)"
            R"("exports":["mean","fetch"],"actions":["fetch"],)"
            R"("capabilities":["fs:read","network:api.example.com"],)"
            R"("registryAuthenticated":false})");
  // The same network capability of both packages once, the file capability left out.
  EXPECT_EQ(workspace_network_capabilities(*packages),
            std::set<std::string>{"network:api.example.com"});
}

TEST_F(InstalledWorkspace, RegistryMembersTakeOnlyTheirTypes) {
  // A string where a boolean belongs is no error: it reads as not authenticated, and the absent
  // URL stays empty. The second entry has both members in their proper types and both are taken.
  entry(0).set("registry", json::parse(R"({"authenticated":"yes"})").value());
  entry(1).set("registry",
               json::parse(R"({"url":"https://r.example","authenticated":true})").value());
  auto packages = installed_runtime_packages(workspace, catalog);
  ASSERT_TRUE(packages.has_value()) << packages.error();
  EXPECT_FALSE((*packages)[0].installed.registry_url.has_value());
  EXPECT_FALSE((*packages)[0].installed.registry_authenticated);
  EXPECT_EQ((*packages)[1].installed.registry_url, std::optional<std::string>("https://r.example"));
  EXPECT_TRUE((*packages)[1].installed.registry_authenticated);
}

TEST_F(InstalledWorkspace, EachMutationFailsWithItsMessage) {
  struct Case {
    std::string name;
    std::function<void(InstalledWorkspace&)> mutate;
    std::string failure;
  };
  // The returned closure copies key and value, since it runs from the table long after these
  // parameters are gone.
  auto set = [](std::string key, std::string value) {
    return [=](InstalledWorkspace& t) { t.entry(0).set(key, Value(value)); };
  };
  // Takes the member out altogether instead of setting it to null, which is what the "omitted"
  // messages are about.
  auto drop = [](std::string key) {
    return [=](InstalledWorkspace& t) {
      std::erase_if(t.entry(0).as_object(), [&](const json::Member& m) { return m.first == key; });
    };
  };
  const fs::path geo_manifest = ".vexo/packages/geo/vexo-extension.json";
  // The slot name is judged before the form of the path: `/` and `x/..` end in no usable slot and
  // get the slot message, though neither is a normalized relative path. `../geo` ends in the valid
  // slot `geo` and so reaches the path message. `geo_manifest` is relative and is joined to the
  // workspace in each case.
  const std::vector<Case> cases = {
      {"no packages", [](auto& t) { t.catalog = json::Object{}; },
       "package catalog omitted packages"},
      {"no exports", drop("exports"), "package catalog entry omitted exports"},
      {"export not an object",
       [](auto& t) { t.entry(0).find("exports")->as_array().push_back(Value(1)); },
       "package catalog export omitted name"},
      {"no path", drop("path"), "package catalog entry omitted path"},
      {"root path", set("path", "/"), "package catalog path omitted a UTF-8 slot"},
      {"dot-dot slot", set("path", "x/.."), "package catalog path omitted a UTF-8 slot"},
      {"upper-case slot", set("path", ".vexo/packages/Geo"),
       "package slot must be 1-64 lowercase letters, digits, dots, dashes, or underscores"},
      {"no ecosystem", drop("ecosystem"), "package catalog entry omitted ecosystem"},
      {"no source", drop("source"), "package catalog entry omitted source"},
      {"no reference", drop("packageReference"), "package catalog entry omitted packageReference"},
      {"no digest", drop("manifestDigest"), "package catalog entry omitted manifestDigest"},
      {"parent path", set("path", "../geo"),
       "package catalog path must be a normalized relative path"},
      {"dot path", set("path", "./.vexo/packages/geo"),
       "package catalog path must be a normalized relative path"},
      {"absolute path", set("path", "/tmp/geo"),
       "package catalog path must be a normalized relative path"},
      {"missing slot", set("path", ".vexo/packages/gone"),
       "inspect installed package directory: No such file or directory (os error 2)"},
      {"folder under the workspace",
       [](auto& t) {
         // The folder really exists and `geo` is a valid slot and a normalized path, so its place
         // outside `.vexo/packages` is the one thing left to refuse.
         fs::create_directories(t.workspace / "geo");
         t.entry(0).set("path", Value("geo"));
       },
       "installed package must be a direct workspace package slot"},
      {"linked slot",
       [](auto& t) {
         // The link leads to a good package, which shows that the link itself is refused and not
         // what it points to.
         fs::create_directory_symlink(t.workspace / ".vexo" / "packages" / "stats",
                                      t.workspace / ".vexo" / "packages" / "link");
         t.entry(0).set("path", Value(".vexo/packages/link"));
       },
       "installed package must be an unsymlinked directory"},
      {"linked packages folder",
       [](auto& t) {
         // After the move every slot can still be opened through the link, so a check that
         // followed links would find nothing wrong.
         fs::rename(t.workspace / ".vexo" / "packages", t.workspace / "elsewhere");
         fs::create_directory_symlink(t.workspace / "elsewhere",
                                      t.workspace / ".vexo" / "packages");
       },
       "Package Center workspace package directory must be an unsymlinked directory"},
      {"linked manifest",
       [&](auto& t) {
         // The content is unchanged and still matches the catalog digest; only the kind of file
         // differs.
         fs::rename(t.workspace / geo_manifest, t.workspace / "m.json");
         fs::create_symlink(t.workspace / "m.json", t.workspace / geo_manifest);
       },
       "installed extension manifest must be an unsymlinked regular file"},
      {"oversize manifest",
       [&](auto& t) {
         // Growing the file pads it with zero bytes, which is no valid JSON. The size message
         // therefore also shows that the limit is applied before the text is parsed. One byte over
         // the limit is enough.
         fs::resize_file(t.workspace / geo_manifest, kInstalledManifestMaxBytes + 1);
       },
       "installed extension manifest exceeds the Package Center size limit"},
      {"invalid manifest",
       [&](auto& t) { desktop::testing::write_file(t.workspace / geo_manifest, "{"); },
       "validate installed extension manifest: VEXO_EXTENSION_MANIFEST_INVALID: invalid "
       "extension manifest JSON: EOF while parsing an object at line 1 column 1"},
      {"hand-edited manifest",
       [&](auto& t) {
         // Name and version stay the same and the manifest is valid, so the digest alone gives the
         // edit away. The next case is the reverse: the file is untouched, its digest matches, and
         // the catalog's reference is wrong.
         t.write_slot("geo", manifest_text("acme/geo", "2.1.0", "network:other.example.com"));
       },
       "installed package pkg:acme/geo@2.1.0 no longer matches its catalog manifest digest"},
      {"identity mismatch", set("packageReference", "pkg:acme/geo@9.9.9"),
       "installed manifest identity `pkg:acme/geo@2.1.0` does not match catalog identity "
       "`pkg:acme/geo@9.9.9`"},
  };
  for (const auto& c : cases) {
    // Each case gets a fresh workspace and catalog, so no mutation is seen by the next one.
    SetUp();
    c.mutate(*this);
    EXPECT_EQ(failure(), c.failure) << c.name;
    // Removal takes links themselves and leaves their targets to be removed in their own place.
    // Without it a leftover link or moved folder would get in the way of the next `SetUp`.
    fs::remove_all(workspace);
  }
}

TEST_F(InstalledWorkspace, PackageLimitIsFourThousandNinetySix) {
  auto& packages = catalog.find("packages")->as_array();
  // A copy, not a reference: `assign` below overwrites the array this element lives in.
  Value geo = packages[0];
  // The limit is inclusive: exactly this many entries pass and one more fails. They all name the
  // same slot, so repeated entries are not refused by this reader.
  packages.assign(kCatalogPackageLimit, geo);
  EXPECT_EQ(failure(), "");
  packages.push_back(geo);
  EXPECT_EQ(failure(), "package catalog exceeds the Package Center package limit");
}

TEST_F(InstalledWorkspace, ReconcilesTheWorkspaceIntentFromItsCatalog) {
  auto state = PackageCenterState::new_with_app_data({}, dir.path() / "app");
  shell::AsyncRuntime runtime{1, 1};
  // Each call starts a new reconciliation and waits for its end, so the second run starts from the
  // file the first one left.
  const auto reconcile = [&] {
    return testing::await(
        runtime, reconcile_workspace_runtime_intent(*state, runtime.blocking(), workspace));
  };
  ASSERT_TRUE(reconcile().has_value());
  auto intent = read_runtime_intent(workspace);
  // Two layers are checked: that the read worked, and that there was an intent to read.
  ASSERT_TRUE(intent && *intent);
  auto digest = workspace_catalog_digest(workspace);
  ASSERT_TRUE(digest && *digest);
  // The intent records the digest of the catalog it was made from. Both packages ask for the same
  // network capability, so there is one entry, and it has no credential profiles yet.
  EXPECT_EQ((*intent)->catalog_digest, **digest);
  EXPECT_EQ((*intent)->credentials, (RuntimeCredentialProfiles{{"network:api.example.com", {}}}));
  // Unchanged on the second run: the file is not replaced (a replacement has a new inode).
  const fs::path file = workspace / ".vexo" / "runtime" / "extensions.json";
  auto inode = [&] {
    struct stat status {};
    ::stat(file.c_str(), &status);
    return status.st_ino;
  };
  const auto before = inode();
  ASSERT_TRUE(reconcile().has_value());
  EXPECT_EQ(inode(), before);
}

// A job's reconciliation that waits for the workspace's intent turn holds no thread of the pool:
// with the pool's one thread, other blocking work runs while it waits, and the intent is written
// only once the turn is let go.
TEST_F(InstalledWorkspace, AJobsReconciliationWaitsForTheIntentTurnHoldingNoThread) {
  auto state = PackageCenterState::new_with_app_data({}, dir.path() / "app");
  shell::AsyncRuntime runtime{1, 1};
  const fs::path file = workspace / ".vexo" / "runtime" / "extensions.json";
  const auto queue = state->runtime_intent_queue(workspace);
  // Nobody else holds the turn yet, so the attempt succeeds at once. The test keeps the turn until
  // the `release()` below.
  auto held = queue->lock().try_acquire();
  ASSERT_TRUE(held.owns_lock());
  auto reconciling = asio::co_spawn(
      runtime.executor(), reconcile_workspace_runtime_intent(*state, runtime.blocking(), workspace),
      asio::use_future);
  // Waits until the reconciliation stands in the queue. Without this the next steps could run
  // before it had reached the lock and would prove nothing about waiting.
  ASSERT_TRUE(testing::eventually([&] { return queue->lock().waiting() == 1; }));
  // If the waiting reconciliation kept the single blocking thread, this job could not run and the
  // wait below would time out.
  auto other = asio::co_spawn(
      runtime.executor(),
      shell::run_blocking(runtime.blocking(), [] { return TextResult<int>(7); }), asio::use_future);
  ASSERT_EQ(other.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_EQ(other.get(), TextResult<int>(7));
  EXPECT_FALSE(fs::exists(file));
  held.release();
  // A bounded wait comes before `get()`, so a reconciliation that is never woken fails the test
  // and does not hang it.
  ASSERT_EQ(reconciling.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_TRUE(reconciling.get().has_value());
  EXPECT_TRUE(fs::exists(file));
}

}  // namespace
}  // namespace vexo::desktop::package_center
