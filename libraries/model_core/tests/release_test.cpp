/*
 * Checks that a signed release binds one exact manifest and one exact set of files, and that any
 * departure is refused with a fixed message. sign_small turns the small manifest into release
 * bytes, and the tests then alter the envelope, the JSON text, the file graph or the files on disk
 * before verifying again. Two golden values pin the signature and the encoded release under a
 * published test key. Fixed seeds make signatures repeatable, so the tables can state exact
 * results.
 */
#include "vexo/model_core/release.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "trust_fixtures.hpp"
#include "vexo/foundation/framing.hpp"

namespace vexo::model {
namespace {

using namespace testing;

// Ed25519 is deterministic: the same manifest and key always give these bytes.
constexpr std::string_view kGoldenSignature =
    "x0qS/0jem92Laqgg6c/hPDBx4hUXJ2kF125Msc2t4W24LptsfpPgHDhuqrso2Xjwq1t9w+zp8j7tdb5WAn19DQ==";
// Hash of the whole encoded release, so it also pins key order and the signer block, which the
// signature alone would not show.
constexpr std::string_view kGoldenReleaseDigest =
    "sha256:29ccc6cc725262a0be80d00b78c90f52cbea4fd36529d17e74478034c35e8a31";

// Keeps the exact signed manifest bytes and the encoded release beside the parsed envelope, so a
// test can alter either the text or the fields.
struct Signed {
  std::string manifest;
  std::string release;
  ModelReleaseEnvelope envelope;
};

// The release is the compact encoding of the envelope because verification accepts that spelling
// only; the pretty form is refused further down.
Signed sign_small(const ed25519::PrivateKey& key) {
  Signed out;
  out.manifest = small_manifest().serialize();
  auto envelope = sign_model_release(out.manifest, key.to_pem());
  EXPECT_TRUE(envelope) << envelope.error().text();
  out.envelope = *envelope;
  out.release = json::to_compact(*envelope);
  return out;
}

std::string verify_text(std::string_view release, std::string_view manifest) {
  auto verified = verify_model_release_manifest(release, manifest);
  return verified ? "ok" : verified.error().text();
}

// Signs the compact claim behind a prefix the caller chooses. With the genuine 39-byte prefix this
// repeats real signing; with an empty or altered one it gives a sound Ed25519 signature over the
// wrong message.
std::string resign(const ModelReleaseClaim& claim, const ed25519::PrivateKey& key,
                   std::string_view tag_and_length) {
  std::string message(tag_and_length);
  message += json::to_compact(claim);
  return base64_encode(ByteView(key.sign(as_bytes(message))));
}

TEST(ModelRelease, SignsDeterministicallyAndVerifies) {
  const auto key = seeded_key(7);
  const auto first = sign_small(key);
  const auto second = sign_small(key);
  EXPECT_EQ(first.release, second.release);
  // The result pairs the parsed envelope with the parsed manifest, so callers need not parse the
  // verified bytes again.
  auto verified = verify_model_release_manifest(first.release, first.manifest);
  ASSERT_TRUE(verified) << verified.error().text();
  EXPECT_EQ(verified->first, first.envelope);
  EXPECT_EQ(verified->second, small_manifest());

  const auto& claim = first.envelope.claim;
  EXPECT_EQ(claim.coordinate, "model:acme/tiny-llm@1.2.0");
  EXPECT_EQ(claim.manifest_digest, sha256_digest(first.manifest));
  EXPECT_EQ(claim.files.size(), small_manifest().all_files().size());
  EXPECT_EQ(first.envelope.signer.key_id, key_id_of(key));
  EXPECT_EQ(first.envelope.signer.public_key_pem, key.public_key().to_pem());
  // An Ed25519 signature has 64 bytes, and base64 writes ceil(64 / 3) = 22 groups of four
  // characters, which makes 88 including padding.
  EXPECT_EQ(first.envelope.signature_base64.size(), 88u);
}

// The RFC 8032 test key pins the signed bytes: tag, zero byte, little-endian length, claim.
TEST(ModelRelease, GoldenBytesUnderTheRfc8032Key) {
  const auto signed_model = sign_small(rfc8032_key());
  const auto& signer = signed_model.envelope.signer;
  // The key id is the hash of the raw public key bytes, not of the PEM text.
  EXPECT_EQ(signer.key_id, sha256_digest(as_text(*hex_decode(kRfc8032PublicKey))));
  EXPECT_EQ(
      signer.public_key_pem,
      "-----BEGIN PUBLIC KEY-----\nMCowBQYDK2VwAyEA11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURo=\n"
      "-----END PUBLIC KEY-----\n");

  auto payload = signature_payload(signed_model.envelope.claim);
  ASSERT_TRUE(payload);
  const auto claim_json = json::to_compact(signed_model.envelope.claim);
  // The 39 bytes ahead of the claim are 30 tag characters, a zero byte and an eight-byte length.
  ASSERT_EQ(payload->size(), 39 + claim_json.size());
  EXPECT_EQ(as_text(*payload).substr(0, 31),
            std::string_view("vexo:model:registry-release:v1\0", 31));
  EXPECT_EQ(ByteView(*payload).subspan(31, 8).size(), 8u);
  // The length counts the claim JSON alone, lowest byte first: a claim of 300 bytes would be
  // written as 2C 01 and six zero bytes.
  const auto length = framing::u64_le(claim_json.size());
  EXPECT_TRUE(std::equal(length.begin(), length.end(), payload->begin() + 31));
  EXPECT_EQ(as_text(*payload).substr(39), claim_json);
  // Any change to the manifest encoding, the claim or the framing alters this value, so a mismatch
  // means that releases signed earlier would no longer be reproduced.
  EXPECT_EQ(signed_model.envelope.signature_base64, kGoldenSignature);
  EXPECT_EQ(sha256_digest(signed_model.release), kGoldenReleaseDigest);
}

// Each row changes a copy of the envelope and encodes it compactly again, so the refusal comes
// from the changed field and never from the JSON spelling. The expected texts also fix the order
// of the steps: shape of the claim, then binding to the manifest, then the signer and the
// signature.
TEST(ModelRelease, RefusesEveryTamperedField) {
  const auto key = seeded_key(7);
  const auto other = seeded_key(8);
  const auto good = sign_small(key);
  // Cuts the genuine prefix off a real payload. It includes the claim length, so it fits only
  // claims whose encoding has the same length as the original.
  const std::string tag_and_length = [&] {
    auto payload = *signature_payload(good.envelope.claim);
    return std::string(as_text(payload).substr(0, 39));
  }();

  // Changing a claim field also spoils the signature, yet such rows expect this message, which
  // shows that the manifest is compared before the signature is checked.
  const std::string not_bound =
      "model verification failed: release claim does not bind the exact manifest";
  const std::string bad_signature = "model verification failed: publisher signature is invalid";
  struct Case {
    std::string_view name;
    std::function<void(ModelReleaseEnvelope&)> change;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"protocol", [](auto& e) { e.claim.protocol = "vexo-model-release/2"; },
       "invalid model release: unsupported release protocol"},
      {"coordinate version", [](auto& e) { e.claim.coordinate = "model:acme/tiny-llm@1.2.1"; },
       not_bound},
      {"coordinate shape", [](auto& e) { e.claim.coordinate = "acme/tiny-llm@1.2.0"; },
       "invalid model release: coordinate must begin with model:"},
      {"manifest digest upper",
       [](auto& e) {
         // Uppercases the "sha256:" prefix as well as the hex digits. The digest is refused for
         // its form before it is compared with the manifest.
         for (auto& c : e.claim.manifest_digest) c = static_cast<char>(std::toupper(c));
       },
       "invalid model release: digest is not canonical SHA-256"},
      {"manifest digest other", [](auto& e) { e.claim.manifest_digest = sha256_digest("x"); },
       not_bound},
      {"files empty", [](auto& e) { e.claim.files.clear(); },
       "invalid model release: release file list is empty or oversized"},
      {"files reversed", [](auto& e) { std::reverse(e.claim.files.begin(), e.claim.files.end()); },
       "invalid model release: release files are not uniquely sorted by path"},
      {"file missing", [](auto& e) { e.claim.files.pop_back(); }, not_bound},
      {"file size", [](auto& e) { e.claim.files[0].size += 1; }, not_bound},
      {"file digest", [](auto& e) { e.claim.files[0].digest = sha256_digest("y"); }, not_bound},
      {"file oversized", [](auto& e) { e.claim.files[0].size = kRegistryFileMaxBytes + 1; },
       "invalid model release: model files must be non-empty and no larger than 68719476736 "
       "bytes"},
      {"algorithm case", [](auto& e) { e.signer.algorithm = "Ed25519"; }, not_bound},
      {"key id upper",
       [](auto& e) {
         // The id is compared as exact text with the one derived from the embedded key, so a case
         // change is reported as a mismatch and not as a malformed digest.
         for (auto& c : e.signer.key_id) c = static_cast<char>(std::toupper(c));
       },
       "model verification failed: release signer key id does not match its embedded key"},
      {"key pem", [](auto& e) { e.signer.public_key_pem = "not a key"; },
       "model verification failed: embedded publisher key is invalid"},
      {"signer swapped",
       [&](auto& e) {
         // PEM and id are replaced together and agree with each other, so the key id check passes
         // and only the signature reveals the swap.
         e.signer.public_key_pem = other.public_key().to_pem();
         e.signer.key_id = key_id_of(other);
       },
       bad_signature},
      {"signature unpadded", [](auto& e) { e.signature_base64.resize(86); },
       "model verification failed: signature encoding is invalid"},
      {"signature url-safe",
       [](auto& e) {
         // 64 bytes give 86 unpadded characters, and the added "==" restores the length of 88.
         // What remains different is the alphabet, '-' and '_' for '+' and '/', so the row needs a
         // signature that contains one of the latter.
         e.signature_base64 = base64url_encode(*base64_decode(e.signature_base64)) + "==";
       },
       "model verification failed: signature encoding is invalid"},
      {"signature 63 bytes",
       [](auto& e) { e.signature_base64 = base64_encode(std::string(63, 'a')); },
       "model verification failed: signature shape is invalid"},
      {"signature 65 bytes",
       [](auto& e) { e.signature_base64 = base64_encode(std::string(65, 'a')); },
       "model verification failed: signature shape is invalid"},
      {"signature byte",
       [](auto& e) {
         // Flips one bit and encodes again, leaving well-formed base64 of 64 bytes. The encoding
         // and shape checks pass, so the cryptographic check must refuse it.
         auto bytes = *base64_decode(e.signature_base64);
         bytes[5] ^= std::byte{1};
         e.signature_base64 = base64_encode(ByteView(bytes));
       },
       bad_signature},
      {"signed without domain", [&](auto& e) { e.signature_base64 = resign(e.claim, key, ""); },
       bad_signature},
      {"signed under another tag",
       [&](auto& e) {
         auto other_tag = tag_and_length;
         // Swaps the ten characters "vexo:model" for ten others, keeping the zero byte and the
         // length field in place. Only the tag differs, so the refusal shows that the tag is part
         // of what is signed.
         other_tag.replace(0, 10, "vexo:mode1");
         e.signature_base64 = resign(e.claim, key, other_tag);
       },
       bad_signature},
      {"resigned claim, other key",
       [&](auto& e) {
         e.claim.protocol = "vexo-model-release/1";
         // Key 8 signs the right message while the signer block still names key 7, so the
         // signature does not fit the embedded key.
         e.signature_base64 = resign(e.claim, other, tag_and_length);
       },
       bad_signature},
  };
  for (const auto& c : cases) {
    auto envelope = good.envelope;
    // Applied to a copy, so good stays intact for later rows and for the final check.
    c.change(envelope);
    EXPECT_EQ(verify_text(json::to_compact(envelope), good.manifest), c.expected) << c.name;
  }
  // The same signature stays valid when nothing changed.
  EXPECT_EQ(verify_text(good.release, good.manifest), "ok");
}

// The altered releases here carry the same signed content in another spelling, or come with bytes
// that do not belong to them. Canonical means equal to the compact encoding byte for byte, so even
// one trailing line feed is refused.
TEST(ModelRelease, RefusesNonCanonicalOrForeignBytes) {
  const auto good = sign_small(seeded_key(7));
  const std::string not_canonical = "invalid model release: release JSON is not canonical";
  auto reordered_signer = good.release;
  const auto at = reordered_signer.find("\"signer\":{");
  ASSERT_NE(at, std::string::npos);
  const auto& s = good.envelope.signer;
  const auto original = json::to_compact(s);
  // Rebuilds the signer object with keyId ahead of algorithm. The PEM goes through the JSON writer
  // because its line feeds need escaping, while the id and the algorithm name can be inserted as
  // they are.
  const auto swapped = R"({"keyId":")" + s.key_id + R"(","algorithm":")" + s.algorithm +
                       R"(","publicKeyPem":)" + json::to_compact(json::Value(s.public_key_pem)) +
                       "}";
  reordered_signer.replace(reordered_signer.find(original), original.size(), swapped);
  // A valid, canonical manifest that differs in its summary only, so the refusal has to come from
  // the claim's binding.
  auto other_manifest = small_manifest();
  other_manifest.summary = "Another summary";
  const std::string max_manifest(kReleaseDocumentMaxBytes + 1, ' ');

  // The fields are name, release, manifest and expected text. In "empty manifest first" the
  // release "{" is broken too, yet the manifest's size is reported, so both sizes are checked
  // before either text is parsed. The positional form expects "not canonical" and not "invalid
  // JSON", which means the reader takes arrays and the comparison of bytes turns them away.
  const std::vector<std::tuple<std::string_view, std::string, std::string, std::string>> cases = {
      {"trailing line feed", good.release + "\n", good.manifest, not_canonical},
      {"pretty", json::to_pretty(good.envelope), good.manifest, not_canonical},
      {"signer key order", reordered_signer, good.manifest, not_canonical},
      {"positional",
       "[" + json::to_compact(good.envelope.claim) + "," + json::to_compact(s) + "," +
           json::to_compact(json::Value(good.envelope.signature_base64)) + "]",
       good.manifest, not_canonical},
      {"extra key", good.release.substr(0, good.release.size() - 1) + R"(,"x":1})", good.manifest,
       "invalid model release: release is invalid JSON"},
      {"empty release", "", good.manifest,
       "invalid model release: release bytes are empty or oversized"},
      {"oversized release", std::string(kReleaseDocumentMaxBytes + 1, ' '), good.manifest,
       "invalid model release: release bytes are empty or oversized"},
      {"empty manifest first", "{", "",
       "invalid model release: manifest bytes are empty or oversized"},
      {"manifest line feed", good.release, good.manifest + "\n",
       "invalid model release: manifest JSON is not canonical"},
      {"manifest not JSON", good.release, "{", "invalid model release: manifest is invalid JSON"},
      {"other manifest", good.release, other_manifest.serialize(),
       "model verification failed: release claim does not bind the exact manifest"},
  };
  for (const auto& [name, release, manifest, expected] : cases) {
    EXPECT_EQ(verify_text(release, manifest), expected) << name;
  }
  // A release of exactly the bound passes the size step and fails later.
  EXPECT_EQ(verify_text(std::string(kReleaseDocumentMaxBytes, ' '), good.manifest),
            "invalid model release: release is invalid JSON");
}

// Signing applies the same size, JSON and canonical checks to the manifest as verification does,
// so it does not issue a release for bytes that would later be refused.
TEST(ModelRelease, SigningRefusals) {
  const auto key = seeded_key(7).to_pem();
  const auto manifest = small_manifest().serialize();
  auto signing = [&](std::string_view bytes, std::string_view pem) {
    auto envelope = sign_model_release(bytes, pem);
    return envelope ? "ok" : envelope.error().text();
  };
  EXPECT_EQ(signing("", key), "invalid model release: manifest bytes are empty or oversized");
  EXPECT_EQ(signing("[", key), "invalid model release: manifest is invalid JSON");
  EXPECT_EQ(signing(manifest + " ", key), "invalid model release: manifest JSON is not canonical");
  // A well-formed PEM, but of the public key, must not be taken for a signing key.
  EXPECT_EQ(signing(manifest, seeded_key(7).public_key().to_pem()),
            "invalid model release: publisher private key is invalid");
  auto invalid_manifest = small_manifest();
  // The capital in "Acme" breaks the publisher rule. serialize() still writes it out, so the
  // refusal comes from signing.
  invalid_manifest.coordinate = "model:Acme/tiny@1.0.0";
  EXPECT_EQ(signing(invalid_manifest.serialize(), key),
            "invalid model release: publisher must be canonical lowercase ASCII");
  // Signing checks the rules before the canonical form.
  EXPECT_EQ(signing(invalid_manifest.serialize() + " ", key),
            "invalid model release: publisher must be canonical lowercase ASCII");
}

// The graph must hold the embedded files exactly, with none missing, none added and each matching
// its signed digest and size. The signer must also be the key that the caller trusts, not merely
// the one embedded in the release.
TEST(ModelMaterial, GraphMustHoldExactlyTheSignedFiles) {
  const auto key = seeded_key(7);
  const auto good = sign_small(key);
  const auto trusted = key.public_key().to_pem();
  const auto graph = graph_of(small_manifest());
  ASSERT_FALSE(graph.empty());

  // Release and manifest stay good throughout; only the graph and the trusted key vary.
  auto material = [&](const ModelGraph& g, std::string_view pem) {
    auto verified = verify_model_material(good.release, good.manifest, g, pem);
    return verified ? "ok" : verified.error().text();
  };
  EXPECT_EQ(material(graph, trusted), "ok");
  auto verified = verify_model_material(good.release, good.manifest, graph, trusted);
  ASSERT_TRUE(verified);
  EXPECT_EQ(verified->artifacts.begin()->second, graph.begin()->second);  // shared, not copied
  EXPECT_EQ(verified->publisher_key_pem, trusted);

  auto missing = graph;
  missing.erase(missing.begin());
  auto extra = graph;
  extra.emplace("weights/model-q4.gguf", share_bytes(to_bytes("registry-backed")));
  auto tampered = graph;
  // Copies the bytes before changing them. Copies of the graph share their buffers, so editing in
  // place would also alter graph and the other variants.
  auto bytes = *tampered.begin()->second;
  // One flipped bit keeps the size, so this variant can be caught by its digest only.
  bytes[0] ^= std::byte{1};
  tampered.begin()->second = share_bytes(bytes);
  auto shorter = graph;
  // Starts from the bytes already flipped above, so this variant is wrong in both size and
  // content.
  bytes.pop_back();
  shorter.begin()->second = share_bytes(bytes);
  const std::string prefix = "model verification failed: ";
  EXPECT_EQ(material(missing, trusted), prefix + "model graph is missing a declared file");
  EXPECT_EQ(material(extra, trusted), prefix + "model graph contains undeclared files");
  EXPECT_EQ(material(tampered, trusted),
            prefix + "model file does not match its signed digest and size");
  EXPECT_EQ(material(shorter, trusted),
            prefix + "model file does not match its signed digest and size");
  // A valid key other than the signer's and a text that is no key at all get different messages,
  // so a wrong trust setting can be told from an unreadable one.
  EXPECT_EQ(material(graph, seeded_key(8).public_key().to_pem()),
            prefix + "release signer does not match the trusted publisher key");
  EXPECT_EQ(material(graph, "garbage"), prefix + "trusted publisher key is invalid");
}

// The same rules applied to a directory: verify_model_files gets the parsed manifest and a path,
// with no release or key involved.
TEST(ModelMaterial, FilesOnDiskAreStreamedAgainstTheManifest) {
  const auto manifest = small_manifest();
  const auto embedded = manifest.embedded_files();
  const auto& [first_path, first_file] = *embedded.begin();
  const std::string original = content_of(first_path);
  // The rows build on this length; if fixture and manifest disagreed, "a byte short" and "bytes
  // appended" would not mean what they say.
  ASSERT_EQ(original.size(), first_file.size);
  std::string flipped = original;
  // Changes the last byte, which a reader that stopped early would miss.
  flipped.back() = static_cast<char>(flipped.back() ^ 1);
  const std::string mismatch = "model file does not match its signed digest and size";
  struct Case {
    std::string_view name;
    std::optional<std::string> content;  // none: the file is removed
    std::string detail;                  // empty: verified
  };
  // The appended row keeps the signed bytes as an exact prefix, so hashing only the declared
  // number of bytes would wrongly accept it. The flipped row has the right size, and the short one
  // ends before it.
  const std::vector<Case> cases = {
      {"as signed", original, ""},
      {"the signed size, other bytes", flipped, mismatch},
      {"bytes appended", original + "x", mismatch},
      {"a byte short", original.substr(0, original.size() - 1), mismatch},
      {"other bytes of another size", "other bytes", mismatch},
      {"missing", std::nullopt, "model graph is missing a declared file"},
  };
  for (const auto& [name, content, detail] : cases) {
    // Attaches the row's name to failures in the loop body, which otherwise would not show the
    // row.
    SCOPED_TRACE(name);
    vexo::test_support::TempDir dir("vexo-model-files");
    // Writes a complete model in a new directory, so the first embedded file is the single
    // difference in each row.
    write_model(dir.path(), manifest);
    const auto first = dir.path() / first_path;
    if (content) {
      write_file(first, *content);
    } else {
      std::filesystem::remove(first);
    }
    auto status = verify_model_files(manifest, dir.string());
    // An empty detail marks the row that must verify. The others compare detail(), which leaves
    // out the category prefix that text() adds.
    if (detail.empty()) {
      EXPECT_TRUE(status) << status.error().text();
    } else {
      ASSERT_FALSE(status);
      EXPECT_EQ(status.error().detail(), detail);
    }
  }
}

}  // namespace
}  // namespace vexo::model
