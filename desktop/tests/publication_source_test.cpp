// What a publication starts from: manifest detection, the bounded link-free reads, the key
// check, the inspected source with its bounds, the grant sets, and the dry-run receipt with
// the check that binds it to the reviewed artifact.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>

#include "package_center/publication/publication.hpp"
#include "package_center/state.hpp"
#include "publication_fixtures.hpp"
#include "vexo/test_support/temp_dir.hpp"

namespace vexo::desktop::package_center::publication {
namespace {

namespace fs = std::filesystem;
using publication_testing::write_file;
using test_support::TempDir;

// Turns a result into a string, "ok" or the error text, so that success and refusal can be
// compared in the same way.
template <class T>
std::string outcome(const TextResult<T>& result) {
  return result ? std::string("ok") : result.error();
}

// No manifest and two manifests give the same refusal; exactly one is needed. The result pairs the
// artifact kind with the manifest's file name.
TEST(PublicationSource, OneManifestOfAnyEntryKind) {
  TempDir dir("vexo-pub-manifest");
  EXPECT_EQ(outcome(project_manifest(dir.path())), kNoSingleManifestText);
  write_file(dir.path() / "vexo-extension.json", "{}");
  write_file(dir.path() / "vexo-model.json", "{}");
  EXPECT_EQ(outcome(project_manifest(dir.path())), kNoSingleManifestText);
  fs::remove(dir.path() / "vexo-extension.json");
  EXPECT_EQ(project_manifest(dir.path())->second, "vexo-model.json");

  // A dangling link or a folder is present for detection but never read.
  fs::remove(dir.path() / "vexo-model.json");
  // The kind is told from the entry's name alone, so a link that leads nowhere is still detected
  // as a template; it is the later read that refuses it.
  fs::create_symlink(dir.path() / "missing", dir.path() / "vexo-template.json");
  EXPECT_EQ(project_manifest(dir.path())->first, ArtifactKind::Template);
  EXPECT_EQ(outcome(inspect_source(dir.path())), kNotBoundedFileText);
  fs::remove(dir.path() / "vexo-template.json");
  fs::create_directory(dir.path() / "vexo-domain-pack.json");
  EXPECT_EQ(outcome(inspect_source(dir.path())), kNotBoundedFileText);
}

TEST(PublicationSource, BoundedFileRefusesLinksFifosAndGrowth) {
  TempDir dir("vexo-pub-bounded");
  const auto file = dir.path() / "data";
  write_file(file, std::string(100, 'a'));
  // The bound is inclusive: 100 bytes pass with a bound of 100 and are refused with 99.
  EXPECT_EQ(bounded_file(file, 100)->size(), 100u);
  EXPECT_EQ(outcome(bounded_file(file, 99)), kNotBoundedFileText);
  fs::create_symlink(file, dir.path() / "link");
  // The target fits the bound, so the refusal is due to the link.
  EXPECT_EQ(outcome(bounded_file(dir.path() / "link", 100)), kNotBoundedFileText);
  // A FIFO is refused without an open that would wait for a writer.
  ASSERT_EQ(::mkfifo((dir.path() / "fifo").c_str(), 0600), 0);
  EXPECT_EQ(outcome(bounded_file(dir.path() / "fifo", 100)), kNotBoundedFileText);
  // A missing file keeps the system's text, so it can be told from a file that is there but not
  // acceptable.
  EXPECT_EQ(outcome(bounded_file(dir.path() / "missing", 100)),
            "No such file or directory (os error 2)");
}

// The key check looks at the kind of file and its size, not at its content: a run of k's is no
// real key and still passes. Exactly the bound is accepted; one byte more, a link or a directory
// share one refusal.
TEST(PublicationSource, KeyFileBoundWithoutLinks) {
  TempDir dir("vexo-pub-key");
  write_file(dir.path() / "exact.pem", std::string(kKeyFileMaxBytes, 'k'));
  write_file(dir.path() / "over.pem", std::string(kKeyFileMaxBytes + 1, 'k'));
  fs::create_symlink(dir.path() / "exact.pem", dir.path() / "link.pem");
  EXPECT_EQ(outcome(check_key_file(dir.path() / "exact.pem")), "ok");
  EXPECT_EQ(outcome(check_key_file(dir.path() / "over.pem")), kKeyFileText);
  EXPECT_EQ(outcome(check_key_file(dir.path() / "link.pem")), kKeyFileText);
  EXPECT_EQ(outcome(check_key_file(dir.path())), kKeyFileText);
}

TEST(PublicationSource, InspectsEachKind) {
  for (auto kind : publication_testing::kAllKinds) {
    TempDir dir("vexo-pub-kind");
    publication_testing::write_project(kind, dir.path());
    auto source = inspect_source(dir.path());
    ASSERT_TRUE(source) << source.error();
    EXPECT_EQ(source->kind, kind);
    EXPECT_EQ(source->manifest, artifact_kind_row(kind).manifest);
    EXPECT_EQ(source->root, dir.string());
    // The manifest is read again as raw bytes because the digest covers the file as it stands on
    // disk, white space included, and not the parsed JSON.
    std::ifstream in(dir.path() / source->manifest, std::ios::binary);
    std::string manifest((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(source->manifest_digest, sha256_digest(manifest));
    // A version is present exactly for those kinds whose table row says that they have one.
    EXPECT_EQ(source->version.has_value(), artifact_kind_row(kind).has_version);
  }
}

TEST(PublicationSource, ManifestBoundsIdentityAndVersion) {
  TempDir dir("vexo-pub-bounds");
  const auto manifest = dir.path() / "vexo-extension.json";
  // Overwrites the single manifest and inspects the directory again, so each check below differs
  // in the manifest text alone.
  auto with = [&](std::string text) {
    write_file(manifest, text);
    return outcome(inspect_source(dir.path()));
  };
  // Doubled braces stand for literal ones in the format string; the single pairs take the name and
  // the version.
  auto library = [](std::string_view name, std::string_view version) {
    return fmt::format(R"({{"name":"{}","version":"{}"}})", name, version);
  };
  // Exactly 4 MiB, padded with white space, is read; one byte more is not.
  std::string exact = library("acme/x", "1.0.0");
  // White space after the value is valid JSON, so the manifest keeps its meaning while it grows to
  // exactly the bound.
  exact.resize(kManifestMaxBytes, ' ');
  EXPECT_EQ(with(exact), "ok");
  EXPECT_EQ(with(exact + " "), kNotBoundedFileText);
  EXPECT_EQ(with("{"), kManifestNotJsonText);
  // An empty array parses as JSON but holds no name, so it fails one step later than the broken
  // text above.
  EXPECT_EQ(with("[]"), kMissingIdentityText);
  // A name may have 1 to 512 characters. The version "1" passes as well, so no full version number
  // is demanded here.
  EXPECT_EQ(with(library(std::string(512, 'n'), "1")), "ok");
  EXPECT_EQ(with(library(std::string(513, 'n'), "1")), kMissingIdentityText);
  EXPECT_EQ(with(library("", "1")), kMissingIdentityText);
  // A number is not converted to a string; it counts as a missing name.
  EXPECT_EQ(with(R"({"name":7,"version":"1"})"), kMissingIdentityText);
  // A version may have up to 128 characters; one more is treated as if the version were missing.
  EXPECT_EQ(with(library("n", std::string(128, 'v'))), "ok");
  EXPECT_EQ(with(library("n", std::string(129, 'v'))), kMissingVersionText);
  EXPECT_EQ(with(R"({"name":"n"})"), kMissingVersionText);

  // A template's version is absent whatever its manifest holds.
  fs::remove(manifest);
  // A template takes its identity from "coordinate", not from "name".
  write_file(dir.path() / "vexo-template.json", R"({"coordinate":"t","version":"1.0.0"})");
  auto source = inspect_source(dir.path());
  ASSERT_TRUE(source);
  EXPECT_EQ(source->version, std::nullopt);
  // Pins the exact JSON, including the order of the keys and that an absent version is written as
  // null and not left out.
  EXPECT_EQ(json::to_compact(*source),
            fmt::format(R"({{"root":"{}","kind":"template","manifest":"vexo-template.json",)"
                        R"("manifestDigest":"{}","identity":"t","version":null}})",
                        dir.string(), source->manifest_digest));
}

TEST(PublicationSource, EachGrantSetHoldsItsOwn128) {
  PackageCenterState state({}, "/nonexistent");
  // Fills the set with /a/0 to /a/127, which is 128 different paths.
  for (int i = 0; i < 128; ++i) {
    ASSERT_TRUE(state.publication_source_grants().approve(fmt::format("/a/{}", i)));
  }
  EXPECT_EQ(outcome(state.publication_source_grants().approve("/a/128")), kTooManyGrantsText);
  // A path that is already approved takes no new place, so it succeeds even when the set is full.
  EXPECT_TRUE(state.publication_source_grants().approve("/a/5"));
  // The key set counts for itself: it accepts the very path that the full source set has just
  // refused.
  EXPECT_TRUE(state.publication_key_grants().approve("/a/128"));
  // Neither the refused path nor the repeated one changed the size.
  EXPECT_EQ(state.publication_source_grants().size(), 128u);
}

// --- The receipt ---------------------------------------------------------------------------------

constexpr std::string_view kSourceDigest =
    "sha256:0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// Builds a receipt that matches the library source used below. The extra text lands just before
// the closing brace, so it must bring its own leading comma.
std::string receipt_json(std::string_view extra = "") {
  return fmt::format(R"({{"ok":true,"dryRun":true,"coordinate":"pkg:acme/stats@1.0.0",)"
                     R"("releaseDigest":"{}","requestDigest":"{}","objectCount":3,)"
                     R"("objectBytes":10,"uploadedObjects":0,"state":"prepared"{}}})",
                     kSourceDigest, kSourceDigest, extra);
}

TEST(PublicationReceipt, UnreadableVersusInconsistent) {
  const PublicationSource library{"/r", ArtifactKind::Library, "vexo-extension.json",
                                  "",   "acme/stats",          "1.0.0"};
  // Runs both steps in turn: output that can't be decoded gives the decoder's text, and a receipt
  // that decodes is then compared with the source.
  auto check = [&](const std::string& stdout_text) {
    auto receipt = decode_preparation(stdout_text);
    if (!receipt) return receipt.error();
    return outcome(validate_preparation(*receipt, library, std::nullopt));
  };
  const std::string kUnreadable = "Could not decode publication preparation: ";
  struct Case {
    std::string name;
    std::string output;
    std::string_view expected;  // "ok", the inconsistency text, or the decode text's prefix
  };
  auto upper = std::string(kSourceDigest);
  // Index 10 is the digit 3, the fourth after the seven characters of "sha256:". The digest keeps
  // its 71 characters and stays hexadecimal, so only the upper case is wrong.
  upper[10] = 'A';
  // The offsets skip the quoted key and its colon: 14 characters for "objectBytes" and
  // "objectCount", 18 for "uploadedObjects". In the last row, 9 characters from index 1 are the
  // whole "ok":true. The upper-case row uses rfind, so it changes the request digest and leaves
  // the release digest alone. A repeated key is refused even with the same value.
  const std::vector<Case> cases = {
      {"blank lines around", "\n\n" + receipt_json() + "\n\n", "ok"},
      {"nulls for absent", receipt_json(R"(,"kind":null,"submissionId":null,"saved":true)"), "ok"},
      {"text after", receipt_json() + " done", kUnreadable},
      {"second value", receipt_json() + receipt_json(), kUnreadable},
      {"extra key", receipt_json(R"(,"extra":1)"), kUnreadable},
      {"repeated key", receipt_json(R"(,"ok":true)"), kUnreadable},
      {"negative count",
       receipt_json().replace(receipt_json().find("\"objectBytes\":10") + 14, 2, "-1"),
       kUnreadable},
      {"fractional count", R"({"objectCount":1.5})", kUnreadable},
      {"missing state", R"({"ok":true})", kUnreadable},
      {"library with a kind", receipt_json(R"(,"kind":"library")"), kInconsistentReceiptText},
      {"Prepared", receipt_json().replace(receipt_json().find("prepared"), 1, "P"),
       kInconsistentReceiptText},
      {"upper-case digest", receipt_json().replace(receipt_json().rfind(kSourceDigest), 71, upper),
       kInconsistentReceiptText},
      {"no objects", receipt_json().replace(receipt_json().find("\"objectCount\":3") + 14, 1, "0"),
       kInconsistentReceiptText},
      {"uploaded",
       receipt_json().replace(receipt_json().find("\"uploadedObjects\":0") + 18, 1, "1"),
       kInconsistentReceiptText},
      {"submission id", receipt_json(R"(,"submissionId":"s-1")"), kInconsistentReceiptText},
      {"receipt digest", receipt_json(R"(,"receiptDigest":"x")"), kInconsistentReceiptText},
      {"not ok", receipt_json().replace(1, 9, R"("ok":false)"), kInconsistentReceiptText},
  };
  for (const auto& c : cases) {
    auto got = check(c.output);
    // Text from the decoder is compared by its beginning only, because the parser's detail follows
    // the prefix; the other results must match in full.
    if (c.expected == kUnreadable) {
      EXPECT_TRUE(got.starts_with(kUnreadable)) << c.name << ": " << got;
    } else {
      EXPECT_EQ(got, c.expected) << c.name;
    }
  }
  auto decoded = decode_preparation(receipt_json());
  ASSERT_TRUE(decoded);
  // The JSON has no "saved" key, so the decoder fills in false.
  EXPECT_FALSE(decoded->saved);
  // Writing the receipt out again shows its fixed key order, with "saved" first and every absent
  // optional value given as null.
  EXPECT_EQ(json::to_compact(*decoded),
            fmt::format(R"({{"saved":false,"ok":true,"kind":null,"dryRun":true,)"
                        R"("coordinate":"pkg:acme/stats@1.0.0","releaseDigest":"{}",)"
                        R"("requestDigest":"{}","objectCount":3,"objectBytes":10,)"
                        R"("uploadedObjects":0,"submissionId":null,"state":"prepared",)"
                        R"("receiptDigest":null}})",
                        kSourceDigest, kSourceDigest));
}

TEST(PublicationReceipt, ExpectationsPerKind) {
  // The values go in by position, so they must follow the order of the struct's fields. One object
  // with zero bytes is a valid count; the coordinate is left empty because each case sets its own.
  PublicationPreparation receipt{false,
                                 true,
                                 std::nullopt,
                                 true,
                                 "",
                                 std::string(kSourceDigest),
                                 std::string(kSourceDigest),
                                 1,
                                 0,
                                 0,
                                 std::nullopt,
                                 "prepared",
                                 std::nullopt};
  struct Case {
    ArtifactKind kind;
    std::optional<std::string> version;
    std::optional<std::string> publisher;
    std::string coordinate;
    std::optional<std::string> kind_word;
  };
  const std::vector<Case> cases = {
      {ArtifactKind::Library, "1.0.0", std::nullopt, "pkg:id@1.0.0", std::nullopt},
      {ArtifactKind::Template, std::nullopt, std::nullopt, "id", "template"},
      {ArtifactKind::Solution, "1.0.0", "acme", "domain-pack:acme/id@1.0.0", "Domain Pack"},
      {ArtifactKind::Model, std::nullopt, std::nullopt, "id", "model"},
  };
  for (const auto& c : cases) {
    const PublicationSource source{"/r", c.kind, "", "", "id", c.version};
    // Each case changes its own copy, so the shared receipt stays valid for the next one.
    auto r = receipt;
    r.coordinate = c.coordinate;
    r.kind = c.kind_word;
    EXPECT_EQ(outcome(validate_preparation(r, source, c.publisher)), "ok") << c.coordinate;
    // One extra character shows that the coordinate is compared as a whole and not by its
    // beginning.
    r.coordinate += "x";
    EXPECT_EQ(outcome(validate_preparation(r, source, c.publisher)), kInconsistentReceiptText);
    // The right coordinate is put back so that the kind is the only thing wrong in the last check.
    r.coordinate = c.coordinate;
    // Picks a wrong kind for each case: a library must not name a kind at all, a solution must not
    // use the word "solution", and a template or model must not leave the kind out.
    r.kind = c.kind == ArtifactKind::Library    ? std::optional<std::string>("library")
             : c.kind == ArtifactKind::Solution ? std::optional<std::string>("solution")
                                                : std::nullopt;
    EXPECT_EQ(outcome(validate_preparation(r, source, c.publisher)), kInconsistentReceiptText)
        << c.coordinate;
  }
}

}  // namespace
}  // namespace vexo::desktop::package_center::publication
