/*
 * Exercises the publication descriptor, the publisher key record and the preparing and verifying
 * of a submission against exact expected messages. Most tests start from one valid value, change
 * one thing and compare the outcome with "ok" or a refusal text, so the tables also fix which
 * check answers first when several could. The descriptor tests work on made-up objects in memory,
 * while the ModelSubmission fixture writes a real source directory, prepares it with a private key
 * and passes the resulting descriptor and bytes to verification with the public key. Row order
 * inside a table carries no meaning, since each row gets a fresh value or a rebuilt directory.
 */
#include "vexo/model_core/publication.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "trust_fixtures.hpp"
#include "vexo/foundation/framing.hpp"

namespace vexo::model {
namespace {

using namespace testing;
using Role = ModelPublicationObjectRole;
namespace fs = std::filesystem;

// The digest is taken from the path text, not from file contents, so different paths get different
// digests and the same path gets the same one. Rows that need a shared digest must therefore
// assign it by hand. The default size of 10 is within the limits of each role.
ModelPublicationObject object(Role role, std::string path, std::uint64_t size = 10) {
  const auto media = role == Role::Release    ? kReleaseMediaType
                     : role == Role::Manifest ? kManifestMediaType
                                              : kArtifactMediaType;
  // This has to come before the return, where path is moved from; hashing it afterwards would hash
  // a moved-from string.
  auto digest = sha256_digest(path);
  return {role, std::move(path), std::move(digest), size, std::string(media)};
}

// The valid starting point for the mutations, which address objects by index: 0 is the release, 1
// the manifest, 2 and 3 the artifacts in path order. release_digest is copied from objects[0], so
// a test that replaces the release must also keep the two equal.
ModelPublicationDescriptor descriptor() {
  ModelPublicationDescriptor d;
  d.protocol = std::string(kPublicationProtocol);
  d.coordinate = "model:acme/tiny-llm@1.2.0";
  d.publisher_key_id = sha256_digest("key");
  d.objects = {object(Role::Release, "vexo-model-release.json"),
               object(Role::Manifest, "vexo-model.json"), object(Role::Artifact, "a/one.bin"),
               object(Role::Artifact, "b/two.bin")};
  d.release_digest = d.objects[0].digest;
  return d;
}

std::string outcome_of(const ModelPublicationDescriptor& d) {
  return outcome(d.validate());
}

// Grows the descriptor with artifacts until its compact form is `bytes` long: whole artifacts
// with long paths (so that fewer than the most objects reach 2 MiB), then the last artifact's
// path longer by what remains.
void grow_to(ModelPublicationDescriptor& d, std::size_t bytes) {
  // At 600 padding bytes an entry takes more than 600 bytes, so 2,097,152 bytes are reached with
  // fewer than about 3,495 artifacts. That stays under the 4,096 that ChecksInOrder accepts, and
  // the count check cannot answer in place of the size check.
  constexpr std::size_t kPathPadding = 600;
  // The five-digit index gives whole artifacts the same path length and keeps them in ascending
  // order. Padding with 'p' costs one byte per character because nothing needs JSON escaping.
  auto artifact = [](std::size_t i, std::size_t padding) {
    return object(Role::Artifact, fmt::format("f/{:05}{}.bin", i, std::string(padding, 'p')));
  };
  d.objects.resize(2);
  // Measured with only release and manifest left, so base covers the fixed fields and those two
  // entries.
  const auto base = json::to_compact(d).size();
  d.objects.push_back(artifact(0, kPathPadding));
  // Measured on a list that already has entries, so the separating comma is included and each
  // further artifact adds exactly this much.
  const auto each = json::to_compact(d).size() - base;
  // Integer division leaves a remainder that goes into the last path. If bytes - base were 10 *
  // each + 7, there would be 10 artifacts and the last would carry 607 padding bytes. The target
  // must leave room for at least one whole artifact, or count - 1 would wrap.
  const auto count = (bytes - base) / each;
  for (std::size_t i = 1; i < count; ++i) d.objects.push_back(artifact(i, kPathPadding));
  d.objects.back() = artifact(count - 1, kPathPadding + (bytes - base) % each);
  // Checks the construction itself, because the boundary rows mean nothing unless the length is
  // exact to the byte.
  EXPECT_EQ(json::to_compact(d).size(), bytes);
}

// Each row expects the message of the first check that refuses. An artifact copied next to its
// twin expects the ordering message, which means equal neighbours already count as out of order.
// The "ok" rows pin the inclusive side of a limit, such as 67,108,864 bytes passing and 67,108,865
// failing.
TEST(ModelPublicationDescriptor, ChecksInOrder) {
  // Counts artifacts on top of release and manifest, so the accepted maximum is 4,096 + 2 = 4,098
  // objects and the next one is refused.
  auto many = [](std::size_t artifacts) {
    return [artifacts](ModelPublicationDescriptor& d) {
      d.objects.resize(2);
      for (std::size_t i = 0; i < artifacts; ++i) {
        d.objects.push_back(object(Role::Artifact, fmt::format("f/{:05}.bin", i)));
      }
    };
  };
  const std::vector<Mutation<ModelPublicationDescriptor>> cases = {
      {"valid", [](auto&) {}, "ok"},
      {"release and manifest only", [](auto& d) { d.objects.resize(2); }, "ok"},
      {"4096 artifacts", many(4096), "ok"},
      {"4097 artifacts", many(4097), "model publication must contain release and manifest objects"},
      {"one object", [](auto& d) { d.objects.resize(1); },
       "model publication must contain release and manifest objects"},
      {"protocol", [](auto& d) { d.protocol = "vexo-model-publication/2"; },
       "unsupported model publication protocol"},
      {"coordinate", [](auto& d) { d.coordinate = "acme"; }, "coordinate must begin with model:"},
      {"key id upper", [](auto& d) { d.publisher_key_id[9] = 'F'; },
       "digest is not canonical SHA-256"},
      {"media type control", [](auto& d) { d.objects[2].media_type = "a\tb"; },
       "model publication mediaType is empty, oversized, or contains controls"},
      {"artifact 64 MiB", [](auto& d) { d.objects[2].size = 67'108'864; }, "ok"},
      {"artifact 64 MiB + 1", [](auto& d) { d.objects[2].size = 67'108'865; },
       "model publication object must be 1..=67108864 bytes"},
      {"release 2 MiB + 1", [](auto& d) { d.objects[0].size = 2'097'153; },
       "model publication object must be 1..=2097152 bytes"},
      {"size zero", [](auto& d) { d.objects[1].size = 0; },
       "model publication object must be 1..=2097152 bytes"},
      {"artifact path", [](auto& d) { d.objects[2].path = "../x"; },
       "model file path is not a normalized relative path"},
      {"manifest path", [](auto& d) { d.objects[1].path = "model.json"; },
       "model manifest object path must be \"vexo-model.json\""},
      {"release path", [](auto& d) { d.objects[0].path = "release.json"; },
       "model release object path must be \"vexo-model-release.json\""},
      {"manifest first", [](auto& d) { std::swap(d.objects[0], d.objects[1]); },
       "model publication objects are not in canonical order"},
      {"artifact twice", [](auto& d) { d.objects[3] = d.objects[2]; },
       "model publication objects are not in canonical order"},
      {"artifact named as the manifest",
       [](auto& d) { d.objects[2] = object(Role::Artifact, "vexo-model.json"); },
       "model publication repeats an object path"},
      {"artifacts differing in case",
       [](auto& d) {
         // 'A' (0x41) sorts before 'a' (0x61), so this pair is in strict order and has no exact
         // repeat. Only the comparison under case folding can refuse it.
         d.objects[2] = object(Role::Artifact, "A/one.bin");
         d.objects[3] = object(Role::Artifact, "a/one.bin");
       },
       "model artifact paths collide under ASCII case folding"},
      {"artifact folding onto the manifest name",
       [](auto& d) { d.objects[2] = object(Role::Artifact, "VEXO-MODEL.JSON"); },
       "model artifact paths collide under ASCII case folding"},
      {"artifact folding onto the release name",
       [](auto& d) { d.objects[2] = object(Role::Artifact, "Vexo-Model-Release.json"); },
       "model artifact paths collide under ASCII case folding"},
      {"shared digest", [](auto& d) { d.objects[3].digest = d.objects[2].digest; }, "ok"},
      {"shared digest, two sizes",
       [](auto& d) {
         // Sharing a digest is allowed, as the row before shows, but only with one size. Here the
         // same digest is listed with 10 and with 11 bytes, which cannot both describe the same
         // content.
         d.objects[3].digest = d.objects[2].digest;
         d.objects[3].size = 11;
       },
       "one publication digest has conflicting sizes"},
      {"release digest differs", [](auto& d) { d.release_digest = sha256_digest("other"); },
       "releaseDigest does not match the model release object"},
      {"no manifest", [](auto& d) { d.objects.erase(d.objects.begin() + 1); },
       "model publication object roles are incomplete"},
      {"descriptor of 2 MiB", [](auto& d) { grow_to(d, kPublicationDescriptorMaxBytes); }, "ok"},
      {"descriptor of 2 MiB + 1", [](auto& d) { grow_to(d, kPublicationDescriptorMaxBytes + 1); },
       "model publication descriptor exceeds 2 MiB"},
      {"graph above 64 GiB",
       [](auto& d) {
         // 1,024 objects of 64 MiB make exactly 64 GiB, so 1,025 with distinct digests exceed the
         // total while each one stays within its own limit.
         d.objects.resize(2);
         for (int i = 0; i < 1025; ++i) {
           d.objects.push_back(object(Role::Artifact, fmt::format("f/{:04}", i), 67'108'864));
         }
       },
       "model publication graph exceeds 64 GiB"},
      {"graph at 64 GiB with a shared digest",
       [](auto& d) {
         d.objects.resize(2);
         for (int i = 0; i < 1025; ++i) {
           d.objects.push_back(object(Role::Artifact, fmt::format("f/{:04}", i), 67'108'864));
           // Indices 1022, 1023 and 1024 share one digest, leaving 1,023 distinct ones. Counted
           // once per digest that is 64 GiB less 64 MiB, which leaves room for the 20 bytes of
           // release and manifest; 1,024 distinct digests would already go over by those 20 bytes.
           // The "ok" therefore depends on shared content being counted once.
           d.objects.back().digest = sha256_digest(std::to_string(std::min(i, 1022)));
         }
       },
       "ok"},
  };
  for (const auto& c : cases) {
    // Built anew for each row so that one change cannot leak into the next.
    auto d = descriptor();
    c.change(d);
    EXPECT_EQ(outcome_of(d), c.expected) << c.name;
  }
}

// Two byte forms count as canonical: keys in declared order and keys in sorted order. The request
// digest has to be the same whichever of the two a descriptor was read from.
TEST(ModelPublicationDescriptor, CanonicalEncodingsAndRequestDigest) {
  const auto d = descriptor();
  const auto declared = json::to_compact(d);
  const auto sorted = json::write_compact(json::to_value(d));
  EXPECT_TRUE(declared.starts_with(R"({"protocol":"vexo-model-publication/1","kind":"model",)"));
  EXPECT_TRUE(sorted.starts_with(R"({"coordinate":)"));
  EXPECT_TRUE(has_canonical_model_publication_descriptor_encoding(d, declared));
  EXPECT_TRUE(has_canonical_model_publication_descriptor_encoding(d, sorted));
  EXPECT_FALSE(has_canonical_model_publication_descriptor_encoding(d, declared + "\n"));
  auto spaced = declared;
  // The blank goes after the first colon, where JSON permits it, so the meaning is unchanged and
  // only the bytes differ.
  spaced.insert(spaced.find(':') + 1, " ");
  EXPECT_FALSE(has_canonical_model_publication_descriptor_encoding(d, spaced));
  auto third_order = declared;
  // Swaps the first two keys, which gives an order that is neither declared nor sorted.
  third_order.replace(0, third_order.find(R"(,"coordinate")"),
                      R"({"kind":"model","protocol":"vexo-model-publication/1")");
  // Shows that the text still reads as a descriptor, so the refusal below is about key order and
  // not about broken JSON.
  ASSERT_TRUE(json::read_document<ModelPublicationDescriptor>(third_order));
  EXPECT_FALSE(has_canonical_model_publication_descriptor_encoding(d, third_order));

  auto digest = d.request_digest();
  ASSERT_TRUE(digest);
  // The explicit length of 37 is 36 visible characters plus the zero byte; without it the string
  // would end before the zero. The digest input is then this tag, the length as eight
  // little-endian bytes, and the declared-order JSON.
  std::string framed("vexo:model:publication-descriptor:v1\0", 37);
  const auto length = framing::u64_le(declared.size());
  framed.append(reinterpret_cast<const char*>(length.data()), length.size());
  framed += declared;
  EXPECT_EQ(*digest, sha256_digest(framed));
  // Starts from the sorted form, yet the digest must match the one computed over the declared
  // form, so the hashing re-encodes and does not use the bytes that were read.
  auto reread = json::read_document<ModelPublicationDescriptor>(sorted);
  ASSERT_TRUE(reread);
  EXPECT_EQ(reread->request_digest(), digest);
  // request_digest reports a validation message here, so an invalid descriptor gets an error and
  // no digest.
  auto broken = d;
  broken.protocol = "x";
  EXPECT_EQ(broken.request_digest().error().detail(), "unsupported model publication protocol");
}

// Enumerations may arrive as indices as well as names when reading from a value. Index 0 stands
// for the kind "model" and index 1 for the manifest role, which the equality with descriptor()
// confirms.
TEST(ModelPublicationDescriptor, ReadsFromAValueWithEnumerationIndices) {
  auto value = json::to_value(descriptor());
  value.set("kind", json::Value(0));
  value.find("objects")->as_array()[1].set("role", json::Value(1));
  auto read = ModelPublicationDescriptor::from_value(value);
  ASSERT_TRUE(read) << read.error().text();
  EXPECT_EQ(*read, descriptor());
  // The roles end at index 2, so 3 must be refused and not cast to an enumerator that does not
  // exist.
  value.find("objects")->as_array()[1].set("role", json::Value(3));
  EXPECT_FALSE(ModelPublicationDescriptor::from_value(value));
  // An unknown name for the kind is refused during reading, before validate() is involved.
  EXPECT_FALSE(json::read_document<ModelPublicationDescriptor>(
      R"({"protocol":"p","kind":"pkg","coordinate":"c","publisherKeyId":"k","releaseDigest":"r","objects":[]})"));
}

TEST(ModelPublisherKey, Checks) {
  const auto key = seeded_key(7);
  const ModelPublisherKey good{"acme", key_id_of(key), "ed25519", key.public_key().to_pem()};
  // The over-long PEM is a good key with 16,384 line feeds added, so it breaks the bound whatever
  // its original length. The last two rows expect one shared message, for a re-spelled PEM and for
  // a well-formed id of a different key.
  const std::vector<Mutation<ModelPublisherKey>> cases = {
      {"valid", [](auto&) {}, "ok"},
      {"publisher 129", [](auto& k) { k.publisher = std::string(129, 'a'); },
       "model publisher must be canonical lowercase ASCII"},
      {"key id", [](auto& k) { k.key_id = "sha256:x"; }, "digest is not canonical SHA-256"},
      {"alg case", [](auto& k) { k.alg = "Ed25519"; },
       "model publisher key is not bounded lowercase ed25519"},
      {"pem too long", [](auto& k) { k.public_key_pem += std::string(16'384, '\n'); },
       "model publisher key is not bounded lowercase ed25519"},
      {"pem garbage", [](auto& k) { k.public_key_pem = "x"; },
       "model publisher key PEM is invalid"},
      {"pem CRLF",
       [](auto& k) {
         std::string crlf;
         // Turns each line feed into CRLF. The expected message is the canonical one and not "PEM
         // is invalid", so the key still parses and is refused only because its text differs from
         // the canonical spelling.
         for (char c : k.public_key_pem) crlf += c == '\n' ? "\r\n" : std::string(1, c);
         k.public_key_pem = crlf;
       },
       "model publisher key is not canonical or its keyId is wrong"},
      {"key id of another key", [](auto& k) { k.key_id = key_id_of(seeded_key(8)); },
       "model publisher key is not canonical or its keyId is wrong"},
  };
  for (const auto& c : cases) {
    auto k = good;
    c.change(k);
    EXPECT_EQ(outcome(k.validate()), c.expected) << c.name;
  }
}

// Gives each test its own temporary directory holding a freshly written model and a key from a
// fixed seed.
class ModelSubmission : public ::testing::Test {
 protected:
  vexo::test_support::TempDir temp_{"vexo-model-source"};
  ed25519::PrivateKey key_ = seeded_key(7);

  // A subdirectory, so that tests can put links and moved files beside the source but outside it.
  fs::path source() const { return temp_.path() / "source"; }
  void SetUp() override { write_model(source(), small_manifest()); }
  // Returns text(), which carries the category prefix such as "model I/O failed: ", so
  // expectations cover the kind of error as well as its detail.
  std::string prepare(const fs::path& path) const {
    auto prepared = prepare_model_submission(path.string(), key_.to_pem());
    return prepared ? "ok" : prepared.error().text();
  }
  // The string is static because a reference is returned, while the manifest it is read from is a
  // temporary that ends with the initialiser.
  const std::string& first_file() const {
    static const std::string path = small_manifest().embedded_files().begin()->first;
    return path;
  }
};

TEST_F(ModelSubmission, PreparesVerifiesAndRepeatsByteForByte) {
  auto prepared = prepare_model_submission(source().string(), key_.to_pem());
  ASSERT_TRUE(prepared) << prepared.error().text();
  const auto& d = prepared->descriptor;
  const auto embedded = small_manifest().embedded_files();
  // Asserted before indexing. Only embedded files become artifact objects, next to the release and
  // the manifest.
  ASSERT_EQ(d.objects.size(), 2 + embedded.size());
  EXPECT_EQ(d.objects[0].media_type, kReleaseMediaType);
  EXPECT_EQ(d.objects[1].digest, sha256_digest(small_manifest().serialize()));
  EXPECT_EQ(d.publisher_key_id, key_id_of(key_));
  EXPECT_EQ(d.release_digest, sha256_digest(prepared->release_file));
  EXPECT_EQ(prepared->artifacts.size(), embedded.size());

  const auto objects = prepared->objects_by_digest();
  // The map is keyed by digest, so this count also requires that no two objects in the small model
  // have the same content.
  EXPECT_EQ(objects.size(), 2 + embedded.size());
  EXPECT_EQ(objects.at(embedded.begin()->second.digest), prepared->artifacts.begin()->second);
  // Verification gets only the public key, along with the descriptor and the bytes that
  // preparation produced.
  auto verified = verify_model_submission(d, objects, key_.public_key().to_pem());
  ASSERT_TRUE(verified) << verified.error().text();
  EXPECT_EQ(verified->descriptor, d);
  EXPECT_EQ(verified->release_file, prepared->release_file);

  // Repeating the preparation must give identical release bytes and the same request digest, which
  // holds because Ed25519 signatures are deterministic.
  auto again = prepare_model_submission(source().string(), key_.to_pem());
  ASSERT_TRUE(again);
  EXPECT_EQ(again->release_file, prepared->release_file);
  EXPECT_EQ(again->descriptor.request_digest(), d.request_digest());
}

TEST_F(ModelSubmission, SourceRefusals) {
  const auto manifest_path = source() / kManifestFileName;
  const auto artifact_path = source() / first_file();
  const auto manifest_bytes = small_manifest().serialize();
  // The link leads to a perfectly good source, so it is refused for being a link and not for what
  // it contains.
  fs::create_directory_symlink(source(), temp_.path() / "link");
  EXPECT_EQ(prepare(temp_.path() / "link"),
            "invalid model release: model source must be a real directory");
  EXPECT_EQ(prepare(temp_.path() / "missing"),
            "model I/O failed: model source directory is unavailable");

  struct Case {
    std::string_view name;
    std::function<void()> change;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"manifest line feed", [&] { write_file(manifest_path, manifest_bytes + "\n"); },
       "invalid model release: model manifest JSON is not canonical"},
      {"manifest pretty",
       [&] { write_file(manifest_path, json::write_pretty(*json::parse(manifest_bytes))); },
       "invalid model release: model manifest JSON is not canonical"},
      {"manifest empty", [&] { write_file(manifest_path, ""); },
       "invalid model release: model manifest must be a bounded non-empty regular file"},
      {"manifest oversized", [&] { write_file(manifest_path, std::string(2'097'153, ' ')); },
       "invalid model release: model manifest must be a bounded non-empty regular file"},
      {"manifest not JSON", [&] { write_file(manifest_path, "{"); },
       "invalid model release: model manifest is invalid JSON"},
      {"manifest missing", [&] { fs::remove(manifest_path); },
       "model I/O failed: model manifest is unavailable"},
      {"manifest a fifo",
       [&] {
         // The regular file has to go first, as mkfifo fails on an existing name. A blocking open
         // for reading would wait on a FIFO that has no writer, so with such an open this row
         // would hang.
         fs::remove(manifest_path);
         ::mkfifo(manifest_path.c_str(), 0600);
       },
       "invalid model release: model manifest must be a bounded non-empty regular file"},
      {"artifact missing", [&] { fs::remove(artifact_path); },
       "model I/O failed: declared model artifact is unavailable"},
      {"artifact link",
       [&] {
         // The content stays right and reachable through the link, so only the file being a link
         // can cause the refusal.
         fs::rename(artifact_path, temp_.path() / "bytes");
         fs::create_symlink(temp_.path() / "bytes", artifact_path);
       },
       "invalid model release: declared model artifact must be a bounded non-empty regular "
       "file"},
      {"artifact under a linked directory",
       [&] {
         // Here the link is a directory on the way to the artifact, not the artifact itself. The
         // expected error is the I/O one, unlike the row above.
         const auto parent = source() / "weights" / "cfg";
         fs::rename(parent, temp_.path() / "moved");
         fs::create_directory_symlink(temp_.path() / "moved", parent);
       },
       "model I/O failed: declared model artifact is unavailable"},
      {"artifact other bytes, same length",
       [&] {
         // Keeping the length the same gets past a size comparison, so the digest has to catch it.
         auto bytes = content_of(first_file());
         bytes[0] = 'B';
         write_file(artifact_path, bytes);
       },
       "invalid model release: model artifact \"" + first_file() +
           "\" does not match its manifest"},
  };
  for (const auto& c : cases) {
    // Rebuilds the source for each row. remove_all deletes a symbolic link without following it,
    // and "moved" is cleared so that the rename of a directory never meets an old one.
    fs::remove_all(source());
    fs::remove_all(temp_.path() / "moved");
    write_model(source(), small_manifest());
    c.change();
    EXPECT_EQ(prepare(source()), c.expected) << c.name;
  }
}

TEST_F(ModelSubmission, VerificationRefusals) {
  auto prepared = prepare_model_submission(source().string(), key_.to_pem());
  ASSERT_TRUE(prepared);
  const auto& good = prepared->descriptor;
  const auto good_objects = prepared->objects_by_digest();
  const auto pem = key_.public_key().to_pem();
  // Descriptor, bytes and trusted key are separate arguments so that each expectation can vary one
  // and keep the others good.
  auto verify = [&](const ModelPublicationDescriptor& d, const ModelObjectBytes& objects,
                    std::string_view trusted) {
    auto verified = verify_model_submission(d, objects, trusted);
    return verified ? "ok" : verified.error().text();
  };
  // The byte map must match the descriptor in both directions: one unlisted object is refused just
  // like one that is absent.
  auto extra = good_objects;
  extra.emplace(sha256_digest("stray"), share_bytes(to_bytes("stray")));
  auto missing = good_objects;
  missing.erase(good.objects.back().digest);
  auto wrong_size = good;
  wrong_size.objects.back().size += 1;
  // The last artifact is dropped from the descriptor and from the bytes together. The two then
  // cover each other, and only the comparison with the manifest can notice the gap.
  auto omitted = good;
  omitted.objects.pop_back();
  auto omitted_objects = good_objects;
  omitted_objects.erase(good.objects.back().digest);
  auto other_version = good;
  other_version.coordinate = "model:acme/tiny-llm@1.2.1";
  // Only the descriptor names key 9 here, while release and trusted key stay with key 7, so the
  // binding check answers. Passing key 9 as the trusted key with an untouched descriptor gives the
  // signer message instead.
  auto other_key = good;
  other_key.publisher_key_id = key_id_of(seeded_key(9));

  const std::string cover =
      "invalid model release: model object bytes do not exactly cover the descriptor";
  const std::string graph =
      "invalid model release: model descriptor artifact graph does not match its manifest";
  EXPECT_EQ(verify(good, good_objects, pem), "ok");
  EXPECT_EQ(verify(good, extra, pem), cover);
  EXPECT_EQ(verify(good, missing, pem), cover);
  EXPECT_EQ(verify(wrong_size, good_objects, pem),
            "invalid model release: model publication object size or digest does not match its "
            "bytes");
  EXPECT_EQ(verify(omitted, omitted_objects, pem), graph);
  EXPECT_EQ(verify(other_version, good_objects, pem), graph);
  EXPECT_EQ(verify(good, good_objects, seeded_key(9).public_key().to_pem()),
            "model verification failed: release signer does not match the trusted publisher key");
  EXPECT_EQ(verify(other_key, good_objects, pem),
            "invalid model release: model descriptor is not cross-bound to its signed release");
}

TEST(ModelSubmissionFiles, BoundedRegularRead) {
  vexo::test_support::TempDir dir("vexo-bounded");
  write_file(dir.path() / "f", "12345");
  auto read = [&](std::string_view name, std::size_t maximum) {
    // The label passed last becomes the subject of the messages. The maximum is inclusive: five
    // bytes are read with a bound of 5 and refused with 4.
    auto bytes = read_bounded_regular((dir.path() / name).string(), maximum, "thing");
    return bytes ? std::string(as_text(*bytes)) : bytes.error().text();
  };
  EXPECT_EQ(read("f", 5), "12345");
  EXPECT_EQ(read("f", 4), "invalid model release: thing must be a bounded non-empty regular file");
  EXPECT_EQ(read("none", 5), "model I/O failed: thing is unavailable");
  // A directory exists, so it gets the "regular file" refusal, whereas an absent name gets the I/O
  // error.
  fs::create_directory(dir.path() / "d");
  EXPECT_EQ(read("d", 5), "invalid model release: thing must be a bounded non-empty regular file");
}

}  // namespace
}  // namespace vexo::model
