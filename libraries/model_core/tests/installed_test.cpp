/*
 * Installs small signed models in a temporary node state directory, damages them or puts strays
 * beside them, and compares what discovery gives with an exact string. install() writes a
 * manifest, a signed release over it and a receipt that ties both to the publisher key, beside an
 * integration manifest; listing() turns the discovery result into text. The case tables wipe the
 * models directory before each install, so no leftover decides the next result. The last test
 * calls the file readers directly.
 */
#include "vexo/model_core/installed.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "trust_fixtures.hpp"

namespace vexo::model {
namespace {

using namespace testing;
namespace fs = std::filesystem;

// GoogleTest builds a new fixture object for every test, so each one starts with its own temp_.
class InstalledModels : public ::testing::Test {
 protected:
  vexo::test_support::TempDir temp_{"vexo-node-state"};
  ed25519::PrivateKey key_ = seeded_key(7);

  fs::path root() const { return temp_.path(); }
  fs::path models() const { return root() / "models"; }
  // The trust root lies inside the models directory, so removing models() drops the receipts too.
  // Discovery must not take it for a model family, though it sits beside them.
  fs::path trust_root() const { return models() / ".installation-trust-v1"; }

  static ModelManifest manifest_at(std::string_view version) {
    auto manifest = small_manifest();
    manifest.coordinate = "model:acme/tiny-llm@" + std::string(version);
    return manifest;
  }

  // The digests cover exact bytes, so serialize() has to give the same bytes here as it did for
  // the manifest on disk. The publisher must match the one in the coordinate, so the fixed "acme"
  // only suits coordinates under model:acme/.
  ModelInstallTrustReceipt receipt_for(const ModelManifest& manifest, std::string_view release,
                                       const ed25519::PrivateKey& key) const {
    return {std::string(kInstallTrustProtocol),
            manifest.coordinate,
            manifest.variants[0].id,
            sha256_digest(release),
            sha256_digest(manifest.serialize()),
            "acme",
            key_id_of(key),
            key.public_key().to_pem()};
  }

  fs::path receipt_path(std::string_view coordinate) const {
    return trust_root() / model_install_trust_file_name(coordinate);
  }

  // Installs a model as the package tool does; the receipt may be changed on the way.
  fs::path install(const ModelManifest& manifest,
                   const std::function<void(ModelInstallTrustReceipt&)>& change = {}) {
    const auto version = manifest.coordinate.substr(manifest.coordinate.rfind('@') + 1);
    const auto dir = models() / "acme--tiny-llm" / version;
    const auto manifest_bytes = manifest.serialize();
    const auto release = json::to_compact(*sign_model_release(manifest_bytes, key_.to_pem()));
    write_file(dir / kManifestFileName, manifest_bytes);
    write_file(dir / "vexo-model-release.json", release);
    write_file(dir / kAiManifestFileName, "{}");
    auto receipt = receipt_for(manifest, release, key_);
    // The change comes after the digests are computed and before the receipt is written, so a case
    // can make the receipt disagree with the files. The file name still comes from the manifest,
    // even if the case alters the receipt's coordinate.
    if (change) change(receipt);
    write_file(receipt_path(manifest.coordinate), json::to_compact(receipt));
    return dir;
  }

  // Folds three results into one string: the error text, the coordinates joined by spaces in the
  // order found, or "empty".
  std::string listing() const {
    auto found = discover_installed_models(root());
    if (!found) return found.error().text();
    std::string out;
    for (const auto& model : *found) out += (out.empty() ? "" : " ") + model.coordinate;
    return out.empty() ? "empty" : out;
  }
};

TEST_F(InstalledModels, ListsVerifiedModelsInCoordinateByteOrder) {
  EXPECT_EQ(listing(), "empty");
  fs::create_directories(trust_root());
  EXPECT_EQ(listing(), "empty");

  // Byte order is not version order: the two coordinates first differ after "1.", where '1' sorts
  // before '9', so 1.10.0 precedes 1.9.0 and back() below is 1.9.0.
  const auto dir = install(manifest_at("1.9.0"));
  install(manifest_at("1.10.0"));
  EXPECT_EQ(listing(), "model:acme/tiny-llm@1.10.0 model:acme/tiny-llm@1.9.0");

  auto found = discover_installed_models(root());
  ASSERT_TRUE(found);
  const auto& model = found->back();
  EXPECT_EQ(model.runtime_id, model.coordinate);
  EXPECT_EQ(model.destination, dir);
  EXPECT_EQ(model.ai_manifest, dir / "vexo-ai-model.json");
  auto value = model.to_value();
  ASSERT_TRUE(value);
  EXPECT_EQ(json::write_compact(*value),
            R"({"aiManifest":")" + model.ai_manifest.string() +
                R"(","coordinate":"model:acme/tiny-llm@1.9.0","destination":")" + dir.string() +
                R"(","runtimeId":"model:acme/tiny-llm@1.9.0"})");
  auto odd = model;
  // The byte 0xff cannot occur in UTF-8, so this path has no JSON string form; encoding must
  // return an error instead of altering the path.
  odd.destination = "/tmp/\xff";
  EXPECT_EQ(odd.to_value().error().text(),
            "model encoding failed: path contains invalid UTF-8 characters");
}

// Leftovers must not hide the models beside them.
TEST_F(InstalledModels, PassesOverStrayAndHiddenEntries) {
  install(manifest_at("1.2.0"));
  write_file(models() / "README", "notes");
  fs::create_directories(models() / ".removed-acme--tiny-llm-1.1.0" / "1.1.0");
  fs::create_directories(models() / "acme--tiny-llm" / ".partial-1.3.0");
  fs::create_directories(models() / "acme--tiny-llm" / "tmp");
  fs::create_directories(models() / "acme--tiny-llm" / "01.2.0");
  write_file(models() / "acme--tiny-llm" / "2.0.0", "a file, not a directory");
  // Links are skipped at both levels; one that was followed would lead to the same manifest under
  // a path that does not match its coordinate.
  fs::create_directory_symlink(models() / "acme--tiny-llm", models() / "alias--tiny-llm");
  fs::create_directory_symlink(models() / "acme--tiny-llm" / "1.2.0",
                               models() / "acme--tiny-llm" / "3.0.0");
  EXPECT_EQ(listing(), "model:acme/tiny-llm@1.2.0");

  // A visible real directory with a canonical version inside is not passed over, even without "--"
  // in its name. Its missing manifest fails the whole listing, the good model included.
  fs::create_directories(models() / "notes" / "1.0.0");
  EXPECT_EQ(listing(), "model I/O failed: inspect installed model manifest");
}

TEST_F(InstalledModels, RootAndTrustRootMustBeRealDirectories) {
  fs::create_directories(root() / "elsewhere");
  fs::create_directory_symlink(root() / "elsewhere", models());
  EXPECT_EQ(listing(), "invalid model release: installed model root must be a real directory");
  fs::remove(models());

  install(manifest_at("1.2.0"));
  // With a model present, a missing trust root is an error about its receipt rather than an empty
  // listing.
  fs::remove_all(trust_root());
  EXPECT_EQ(listing(),
            "model verification failed: installed model has no 0.61 publisher-trust receipt; "
            "reinstall it from the Registry or with an explicit trusted publisher key");
  write_file(trust_root(), "not a directory");
  EXPECT_EQ(listing(),
            "invalid model release: model installation trust root must be a real directory");
}

// The node state directory is the user's to place: a home moved to another disk and linked, or
// the directory itself a link, is listed as it is reached.
TEST_F(InstalledModels, ARootReachedThroughLinksIsListed) {
  install(manifest_at("1.2.0"));
  const vexo::test_support::TempDir links{"vexo-links"};
  // Links of the user's own, not aliases that only the superuser could have placed.
  fs::permissions(links.path(), fs::perms::group_write, fs::perm_options::add);
  // Two ways in: a link to the parent, with the real name appended, and a link to the state
  // directory itself. The destination must keep the path as given, not the resolved one.
  fs::create_directory_symlink(root().parent_path(), links.path() / "home");
  fs::create_directory_symlink(root(), links.path() / "state");
  for (const auto& reached : {links.path() / "home" / root().filename(), links.path() / "state"}) {
    auto found = discover_installed_models(reached);
    ASSERT_TRUE(found) << reached << ": " << found.error().text();
    ASSERT_EQ(found->size(), 1u);
    EXPECT_EQ(found->front().destination, reached / "models" / "acme--tiny-llm" / "1.2.0");
  }
}

TEST_F(InstalledModels, ReceiptMustBindTheModel) {
  const auto other = seeded_key(8);
  const std::string identity =
      "invalid model release: model installation trust identity is invalid";
  const std::string unbound =
      "model verification failed: installed model does not match its installer-trusted "
      "publisher receipt";
  // Two kinds of failure are kept apart. A receipt that is malformed in itself, or whose publisher
  // disagrees with its own coordinate, gives the identity text; one that is well formed but names
  // other digests, another variant or another key gives the unbound text. Index 10 of the digest
  // falls on the fourth hex digit, after the 7 characters of "sha256:".
  const std::vector<Mutation<ModelInstallTrustReceipt>> cases = {
      {"valid", [](auto&) {}, "model:acme/tiny-llm@1.2.0"},
      {"protocol", [](auto& r) { r.protocol = "vexo-model-install-trust/2"; }, identity},
      {"variant empty", [](auto& r) { r.variant = ""; }, identity},
      {"variant 129", [](auto& r) { r.variant = std::string(129, 'v'); }, identity},
      {"variant unknown", [](auto& r) { r.variant = "q8"; }, unbound},
      {"publisher", [](auto& r) { r.publisher = "other"; }, identity},
      {"coordinate unparsable", [](auto& r) { r.coordinate = "tiny"; },
       "invalid model release: coordinate must begin with model:"},
      {"release digest upper", [](auto& r) { r.release_digest[10] = 'A'; },
       "invalid model release: digest is not canonical SHA-256"},
      {"release digest other", [](auto& r) { r.release_digest = sha256_digest("x"); }, unbound},
      {"manifest digest other", [](auto& r) { r.manifest_digest = sha256_digest("x"); }, unbound},
      {"another publisher key",
       [&](auto& r) {
         // Key id and PEM are replaced together, so the receipt agrees with itself and fails only
         // against the release, which key_ signed. The next case changes the id alone and is
         // stopped by the check that id and PEM belong together.
         r.publisher_key_id = key_id_of(other);
         r.publisher_public_key_pem = other.public_key().to_pem();
       },
       unbound},
      {"key id of another key", [&](auto& r) { r.publisher_key_id = key_id_of(other); },
       "model verification failed: installed publisher trust key is not canonical or "
       "key-bound"},
      {"pem with CRLF",
       [](auto& r) {
         std::string crlf;
         for (char c : r.publisher_public_key_pem) crlf += c == '\n' ? "\r\n" : std::string(1, c);
         r.publisher_public_key_pem = crlf;
       },
       "model verification failed: installed publisher trust key is not canonical or "
       "key-bound"},
      {"pem without final line feed", [](auto& r) { r.publisher_public_key_pem.pop_back(); },
       "model verification failed: installed publisher trust key is not canonical or "
       "key-bound"},
      {"pem garbage", [](auto& r) { r.publisher_public_key_pem = "garbage"; },
       "model verification failed: installed publisher trust key is invalid"},
  };
  for (const auto& c : cases) {
    fs::remove_all(models());
    install(manifest_at("1.2.0"), c.change);
    EXPECT_EQ(listing(), c.expected) << c.name;
  }
}

TEST_F(InstalledModels, FilesAreBoundedRegularAndCanonical) {
  const auto manifest = manifest_at("1.2.0");
  const auto receipt = receipt_path(manifest.coordinate);
  // Called on the spot: one install is made just to capture the receipt's bytes, which cases then
  // extend or put behind a link. The loop clears that install before its first case.
  const auto original_receipt = [&] {
    install(manifest);
    std::ifstream in(receipt, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), {});
  }();
  const std::string release_name = "vexo-model-release.json";
  struct Case {
    std::string_view name;
    std::function<void(const fs::path& dir)> change;
    std::string expected;
  };
  // Oversized files are 128 KiB + 1 and 2 MiB + 1. A manifest of exactly 2 MiB of spaces gets past
  // the size check and fails as JSON, which shows that its limit is inclusive.
  const std::vector<Case> cases = {
      {"receipt line feed", [&](auto&) { write_file(receipt, original_receipt + "\n"); },
       "invalid model release: installed model trust is not canonical JSON"},
      {"receipt not JSON", [&](auto&) { write_file(receipt, "{"); },
       "invalid model release: installed model trust is invalid JSON"},
      {"receipt link",
       [&](auto&) {
         write_file(root() / "receipt.json", original_receipt);
         fs::remove(receipt);
         fs::create_symlink(root() / "receipt.json", receipt);
       },
       "invalid model release: installed model trust must be a bounded regular non-symlink "
       "file"},
      {"receipt oversized", [&](auto&) { write_file(receipt, std::string(131'073, ' ')); },
       "invalid model release: installed model trust must be a bounded regular non-symlink "
       "file"},
      {"manifest link",
       [&](auto& dir) {
         // The link leads to the untouched original bytes, so only the link itself can be the
         // cause of the refusal.
         fs::rename(dir / kManifestFileName, root() / "m.json");
         fs::create_symlink(root() / "m.json", dir / kManifestFileName);
       },
       "invalid model release: installed model manifest must be a bounded regular non-symlink "
       "file"},
      {"manifest oversized",
       [&](auto& dir) { write_file(dir / kManifestFileName, std::string(2'097'153, ' ')); },
       "invalid model release: installed model manifest must be a bounded regular non-symlink "
       "file"},
      {"manifest at the bound",
       [&](auto& dir) { write_file(dir / kManifestFileName, std::string(2'097'152, ' ')); },
       "invalid model release: manifest is invalid JSON"},
      {"release missing", [&](auto& dir) { fs::remove(dir / release_name); },
       "model I/O failed: inspect installed model release"},
      {"release of another manifest",
       [&](auto& dir) {
         // Signed with the right key over a changed summary, the release is genuine but claims
         // another manifest digest. The receipt's release digest no longer matches either, yet the
         // claim error comes first.
         auto other = manifest;
         other.summary = "changed";
         write_file(dir / release_name,
                    json::to_compact(*sign_model_release(other.serialize(), key_.to_pem())));
       },
       "model verification failed: release claim does not bind the exact manifest"},
      {"version directory renamed",
       [&](auto& dir) { fs::rename(dir, dir.parent_path() / "1.2.3"); },
       "invalid model release: installed model path does not match its exact coordinate"},
      {"family with one hyphen",
       [&](auto& dir) { fs::rename(dir.parent_path(), models() / "acme-tiny-llm"); },
       "invalid model release: installed model path does not match its exact coordinate"},
      {"integration manifest missing", [&](auto& dir) { fs::remove(dir / kAiManifestFileName); },
       "invalid model release: installed model is missing its AI integration manifest"},
      {"integration manifest a directory",
       [&](auto& dir) {
         fs::remove(dir / kAiManifestFileName);
         fs::create_directory(dir / kAiManifestFileName);
       },
       "invalid model release: installed model is missing its AI integration manifest"},
      {"integration manifest a link to a file",
       [&](auto& dir) {
         // Unlike the receipt and the manifest, this file may be a link, as long as it leads to a
         // regular file.
         write_file(root() / "ai.json", "{}");
         fs::remove(dir / kAiManifestFileName);
         fs::create_symlink(root() / "ai.json", dir / kAiManifestFileName);
       },
       "model:acme/tiny-llm@1.2.0"},
  };
  for (const auto& c : cases) {
    fs::remove_all(models());
    c.change(install(manifest));
    EXPECT_EQ(listing(), c.expected) << c.name;
  }
}

TEST(InstalledModelFiles, BoundedReadsByPath) {
  vexo::test_support::TempDir dir("vexo-installed-read");
  write_file(dir.path() / "a.json", "abc");
  auto read = [&](std::string_view name, std::size_t maximum) {
    auto bytes = read_installed_metadata(dir.path() / name, maximum, "thing");
    return bytes ? std::string(as_text(*bytes)) : bytes.error().text();
  };
  EXPECT_EQ(read("a.json", 3), "abc");
  EXPECT_EQ(read("a.json", 2),
            "invalid model release: thing must be a bounded regular non-symlink file");
  EXPECT_EQ(read("missing.json", 3), "model I/O failed: inspect thing");
  // The two readers differ on a missing file: the one above fails when it inspects the path, this
  // one when it opens it. Both accept a file of exactly the maximum, here 3 bytes.
  auto limited = [&](std::string_view name, std::size_t maximum) {
    auto bytes = read_limited_model_file(dir.path() / name, maximum, "thing");
    return bytes ? std::string(as_text(*bytes)) : bytes.error().text();
  };
  EXPECT_EQ(limited("a.json", 3), "abc");
  EXPECT_EQ(limited("a.json", 2), "invalid model release: thing exceeds its bound");
  EXPECT_EQ(limited("missing.json", 3), "model I/O failed: open thing");
  EXPECT_EQ(read_model_install_trust(dir.path() / "missing.json").error().detail(),
            "installed model has no 0.61 publisher-trust receipt; reinstall it from the Registry "
            "or with an explicit trusted publisher key");
  EXPECT_EQ(model_install_trust_file_name("model:acme/tiny-llm@1.2.0"),
            vexo::sha256_hex(std::string_view("model:acme/tiny-llm@1.2.0")) + ".json");
}

}  // namespace
}  // namespace vexo::model
