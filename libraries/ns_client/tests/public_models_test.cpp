/*
 * Drives PublicModelResolver end to end against an HTTP server in the same process, then tests the
 * stored serial state directly. The server signs its descriptor and resolution facts afresh for
 * each request, so a test can alter one field through change() and still get past the signature
 * checks to the rule it is after. Each resolve() builds a new resolver, so what carries over
 * between calls in a test is the served data and the state file under the temporary directory. The
 * second fixture skips the network and feeds hand-written state files to accept().
 */
#include "vexo/ns_client/public_models.hpp"

#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <mutex>

#include "../../model_core/tests/resolution_fixtures.hpp"
#include "../../ns_core/tests/ns_test_keys.hpp"
#include "vexo/foundation/encoding.hpp"
#include "vexo/foundation/url.hpp"
#include "vexo/test_support/serving.hpp"
#include "vexo/test_support/temp_dir.hpp"

namespace vexo::ns {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::key_entry;
using testing::signed_descriptor;
using testing::test_key;

using model::PublicModelResolutionClaim;
using model::ResolvedModel;
using model::testing::kIssuedAtSeconds;
using model::testing::resolution_claim;
using model::testing::signed_envelope;

// Must equal the coordinate in the resolution_claim fixture, because the resolver refuses a fact
// that answers for another coordinate.
constexpr std::string_view kCoordinate = "model:acme/tiny-llm@1.2.0";

json::Value canonical_advertisement() {
  return json::to_value(model::PublicModelBootstrapAdvertisement::canonical());
}

// A name service on loopback serving a signed descriptor and signed resolution facts.
class StandInNameService {
 public:
  // Both handlers are registered and the port is bound before the background thread starts, so no
  // request can meet a half-built server. The handlers capture this and run on server threads,
  // which is why they lock the mutex.
  StandInNameService() {
    descriptor_.protocol = "vexo-ns/1";
    descriptor_.ns_id = "ns.test";
    // The root key signs the descriptor and is the one clients pin. The facts key signs resolution
    // facts and is accepted only because this list carries it.
    descriptor_.signing_keys = {key_entry("root", root_key), key_entry("facts", fact_key)};
    descriptor_.services["models"] =
        json::Value(json::Object{{"publicBootstrap", canonical_advertisement()}});
    fact_ = resolution_claim(publisher_key);
    server_.Get("/.well-known/vexo-ns", [this](const httplib::Request&, httplib::Response& res) {
      std::lock_guard lock(mutex_);
      // Signing happens per request, so a descriptor altered by change() still has a valid
      // signature. A body set by serve_descriptor_body goes out as it is, unsigned by this class.
      res.set_content(descriptor_body_
                          ? *descriptor_body_
                          : json::to_compact(signed_descriptor(descriptor_, "root", root_key)),
                      "application/json");
    });
    server_.Get(std::string(kPublicResolvePath),
                [this](const httplib::Request& req, httplib::Response& res) {
                  std::lock_guard lock(mutex_);
                  // The target is kept as it came over the wire, before decoding, so a test can
                  // check the client's percent-encoding.
                  targets_.push_back(req.target);
                  res.set_content(signed_envelope(fact_, fact_key), "application/json");
                });
    // The system picks a free port, so tests running side by side do not collide.
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = test_support::serve_in_background(server_);
  }
  ~StandInNameService() {
    // The server must stop before the join, which otherwise waits for a serving loop that never
    // returns. Both must finish before the members used by the handlers are destroyed.
    server_.stop();
    thread_.join();
  }

  std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // The pin comes from the root key, so only a descriptor signed by that key satisfies it.
  std::string pin() const { return key_fingerprint(root_key.public_key().bytes()); }

  template <class F>
  void change(F&& f) {
    // The callback runs with the mutex held, and the mutex is not recursive: calling targets(),
    // fact() or change() on this object from inside it would deadlock. Changes stay in force for
    // later requests.
    std::lock_guard lock(mutex_);
    f(descriptor_, fact_);
  }
  // Replaces the signed descriptor for the rest of the object's life; there is no way back to the
  // signed one.
  void serve_descriptor_body(std::string body) {
    std::lock_guard lock(mutex_);
    descriptor_body_ = std::move(body);
  }
  std::vector<std::string> targets() {
    std::lock_guard lock(mutex_);
    return targets_;
  }
  PublicModelResolutionClaim fact() {
    std::lock_guard lock(mutex_);
    return fact_;
  }

  // The three keys differ, so a mix-up of roles shows as a failure. They are set at construction
  // and not changed afterwards, so tests read them without the lock.
  ed25519::PrivateKey root_key = test_key(11);
  ed25519::PrivateKey fact_key = test_key(12);
  ed25519::PrivateKey publisher_key = test_key(13);

 private:
  std::mutex mutex_;
  Descriptor descriptor_;
  PublicModelResolutionClaim fact_;
  // While empty, the descriptor handler signs and serves descriptor_ instead.
  std::optional<std::string> descriptor_body_;
  std::vector<std::string> targets_;
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
};

class Resolver : public ::testing::Test {
 protected:
  vexo::test_support::TempDir temp_{"vexo-resolver"};

  void SetUp() override { root_ = temp_.path(); }

  // The time is given in seconds and multiplied by 1000 for the clock, which stands still unless
  // moved, so expiry does not depend on how long a test runs.
  ClientResult<PublicModelResolver> make(std::string origin, std::string pin,
                                         std::int64_t now = kIssuedAtSeconds) {
    return PublicModelResolver::create(
        {std::move(origin), std::move(pin), (root_ / "state").string()},
        std::make_unique<HttpTransport>(5000),
        std::make_unique<ManualClock>(static_cast<std::uint64_t>(now) * 1000));
  }
  // Builds a new resolver on the same state directory each time, so a serial recorded by one call
  // can reach the next only through the file.
  ClientResult<ResolvedModel> resolve(std::string_view coordinate = kCoordinate,
                                      std::int64_t now = kIssuedAtSeconds) {
    // The added slash makes each call also check that the origin is normalized: the stored state
    // is compared with the origin without it.
    auto resolver = make(service_.origin() + "/", service_.pin(), now);
    if (!resolver) return std::unexpected(resolver.error());
    return resolver->resolve_exact(coordinate);
  }
  // Success becomes a plain string too, so a table can list accepted and refused cases in one
  // column.
  std::string error_of(const ClientResult<ResolvedModel>& result) {
    return result ? "resolved" : result.error().text();
  }
  fs::path state_file() const { return root_ / "state" / kSerialStateFile; }
  // A missing file reads as an empty string.
  std::string stored() const {
    std::ifstream file(state_file());
    return {std::istreambuf_iterator<char>(file), {}};
  }
  // Gives the exact bytes expected in the state file for this server's origin and pin.
  std::string state_text(std::uint64_t epoch, std::uint64_t serial) {
    return json::to_compact(
        SerialState{service_.origin(), service_.pin(), "ns.test", epoch, serial});
  }

  fs::path root_;
  StandInNameService service_;
};

TEST_F(Resolver, OriginAndPinChecks) {
  const std::string pin = service_.pin();
  const std::string https =
      "NS client configuration error: public model bootstrap requires "
      "HTTPS (literal loopback HTTP is test-only)";
  const std::string fixed =
      "NS client configuration error: public NS URL must be a fixed origin "
      "without path or credentials";
  const std::string invalid = "NS client configuration error: public NS origin is invalid";
  // Accepted origins come back normalized: case is folded, a default port and a final slash are
  // dropped, and 0x7f.1 becomes 127.0.0.1. The name localhost is refused over HTTP although it
  // usually means loopback, because only a literal address counts. An empty query or fragment is
  // refused like a full one.
  const std::vector<std::pair<std::string, std::string>> origins = {
      {"http://127.0.0.1:8080", "ok http://127.0.0.1:8080"},
      {"http://127.9.8.7", "ok http://127.9.8.7"},
      {"http://[::1]:9/", "ok http://[::1]:9"},
      {"http://0x7f.1", "ok http://127.0.0.1"},
      {"HTTPS://NS.Example:443/", "ok https://ns.example"},
      {"https://ns.example:8443", "ok https://ns.example:8443"},
      {"http://localhost:8080", https},
      {"http://10.0.0.1", https},
      {"ftp://ns.example", https},
      {"https://ns.example/path", fixed},
      {"https://ns.example/?", fixed},
      {"https://ns.example/#", fixed},
      {"https://user@ns.example", fixed},
      {"https://:pw@ns.example", fixed},
      {"mailto:ns@example.com", fixed},
      {"ns.example", "NS client configuration error: public NS origin is not an absolute URL"},
      {"https://[::1", "NS client configuration error: public NS origin is not an absolute URL"},
      {" https://ns.example", invalid},
      {"https://ns.example\n", invalid},
      {"", invalid},
      {"https://" + std::string(2041, 'a'), invalid},
  };
  for (const auto& [origin, expected] : origins) {
    auto resolver = make(origin, pin);
    EXPECT_EQ(resolver ? "ok " + resolver->origin() : resolver.error().text(), expected) << origin;
  }
  // With the 8 characters of the scheme this origin is 2048 long and passes. The last table entry
  // has one more letter, 2049 in all, and is refused.
  EXPECT_TRUE(make("https://" + std::string(2040, 'a'), pin));

  const std::string encoding = "NS client configuration error: public NS pin encoding is invalid";
  // Each range of the URL-safe alphabet at both its ends, and the same pin in the standard
  // alphabet's "+" where the URL-safe one has "-".
  const std::string alphabet = "ed25519:AZaz09-_" + std::string(35, 'A');
  std::string standard = alphabet;
  // Only this character changes and the length stays at 43, so the refusal can come only from the
  // alphabet.
  standard[standard.find('-')] = '+';
  // Unpadded base64 needs 43 characters for 32 bytes, hence the cases with 42 and 44. The prefix
  // is matched with case, and a bare prefix with nothing after it gets the prefix error, not the
  // encoding one.
  const std::vector<std::pair<std::string, std::string>> pins = {
      {"ed25519:" + std::string(43, 'A'), "ok"},
      {alphabet, "ok"},
      {standard, encoding},
      {"ed25519:" + std::string(42, 'A'), encoding},
      {"ed25519:" + std::string(44, 'A'), encoding},
      {"ed25519:" + std::string(42, 'A') + "+", encoding},
      {"ed25519:" + std::string(42, 'A') + "/", encoding},
      {"ed25519:", "NS client configuration error: public NS pin must be ed25519"},
      {"sha256:" + std::string(43, 'A'),
       "NS client configuration error: public NS pin must be ed25519"},
      {"ED25519:" + std::string(43, 'A'),
       "NS client configuration error: public NS pin must be ed25519"},
  };
  for (const auto& [candidate, expected] : pins) {
    auto resolver = make("https://ns.example", candidate);
    EXPECT_EQ(resolver ? "ok" : resolver.error().text(), expected) << candidate;
  }
}

TEST_F(Resolver, ResolvesEndToEndAndRecordsTheSerial) {
  auto resolved = resolve();
  ASSERT_TRUE(resolved) << resolved.error().text();
  EXPECT_EQ(*resolved, service_.fact().resolved_model());
  // The publisher's key id is the SHA-256 digest of the raw public key bytes.
  EXPECT_EQ(resolved->publisher_key.key_id,
            vexo::sha256_digest(ByteView(service_.publisher_key.public_key().bytes())));
  // The colon, slash and at sign of the coordinate must be escaped, as %3A, %2F and %40, while the
  // hyphen and dots stay as they are.
  EXPECT_EQ(service_.targets().at(0),
            "/ns/v1/public/models/resolve?coordinate=model%3Aacme%2Ftiny-llm%401.2.0");

  // The whole text is compared because the member order and the absence of spaces matter: a state
  // file in another layout is refused when read back.
  EXPECT_EQ(stored(), R"({"origin":")" + service_.origin() + R"(","pinnedFingerprint":")" +
                          service_.pin() + R"(","nsId":"ns.test","serialEpoch":1,"serial":1})");
  struct stat status {};
  ::stat(state_file().c_str(), &status);
  // Only the owner may read or write the file, and only the owner may enter its directory.
  EXPECT_EQ(status.st_mode & 0777, 0600u);
  ::stat((root_ / "state").c_str(), &status);
  EXPECT_EQ(status.st_mode & 0777, 0700u);
}

// Epoch and serial are compared as a pair, epoch first. Against a stored (2, 5), an offered (3, 1)
// is newer despite its lower serial, and (1, 99) is older despite its higher one.
TEST_F(Resolver, SerialsNeverGoBack) {
  const std::string regression =
      "bundle serial regression: cached (epoch 2, serial 5), offered (epoch ";
  // The last field tells whether the file should now hold the offered pair. An equal pair resolves
  // but leaves the file as it was.
  const std::vector<std::tuple<std::uint64_t, std::uint64_t, std::string, bool>> cases = {
      {2, 5, "resolved", false},
      {2, 6, "resolved", true},
      {3, 1, "resolved", true},
      {2, 4, regression + "2, serial 4)", false},
      {1, 99, regression + "1, serial 99)", false},
  };
  for (const auto& [epoch, serial, expected, rewritten] : cases) {
    // The state is planted before any resolver has run, so the directory has to be made here on
    // the first pass; later passes find it in place.
    std::filesystem::create_directories(root_ / "state");
    ::chmod((root_ / "state").c_str(), 0700);
    // Every case starts again from (2, 5), whatever the last one wrote. The mode is then set to
    // 0600 because a state file with wider permissions is refused.
    std::ofstream(state_file()) << state_text(2, 5);
    ::chmod(state_file().c_str(), 0600);
    service_.change([&](Descriptor&, PublicModelResolutionClaim& fact) {
      fact.catalog_serial_epoch = epoch;
      fact.catalog_serial = serial;
    });
    EXPECT_EQ(error_of(resolve()), expected) << epoch << "," << serial;
    EXPECT_EQ(stored(), rewritten ? state_text(epoch, serial) : state_text(2, 5));
  }
}

// The changes build on each other, so each step repairs what the one before it broke and leaves a
// single reason for refusal.
TEST_F(Resolver, FactMustAnswerTheQuestionWhileFresh) {
  const std::string mismatch =
      "NS protocol error: public model fact does not match its pinned descriptor and exact "
      "request";
  service_.change([](Descriptor&, PublicModelResolutionClaim& fact) {
    // Both coordinates change together, so the fact agrees with itself and is wrong only as an
    // answer to what was asked.
    fact.request.coordinate = "model:acme/tiny-llm@1.2.1";
    fact.resolved.coordinate = fact.request.coordinate;
  });
  EXPECT_EQ(error_of(resolve()), mismatch);
  service_.change([](Descriptor&, PublicModelResolutionClaim& fact) {
    fact.request.coordinate = fact.resolved.coordinate = std::string(kCoordinate);
    fact.ns_id = "ns.other";
  });
  EXPECT_EQ(error_of(resolve()), mismatch);
  service_.change([](Descriptor&, PublicModelResolutionClaim& fact) { fact.ns_id = "ns.test"; });
  // The fact is now correct again; only the client's clock moves, to 601 seconds after the time of
  // issue.
  EXPECT_EQ(error_of(resolve(kCoordinate, kIssuedAtSeconds + 601)),
            "NS models error: model blocked by NS policy: public model resolution has expired");
  // The labels are unique but out of order, which is enough for a refusal. The clock is back at
  // the time of issue, so expiry cannot be the cause.
  service_.change([](Descriptor&, PublicModelResolutionClaim& fact) {
    fact.resolved.review_labels = {"b", "a"};
  });
  EXPECT_EQ(error_of(resolve()),
            "NS models error: invalid model release: model review labels are not unique and "
            "sorted");
  // None of the four refused facts left a serial behind, so a fact has to pass its checks before
  // it can affect later ones.
  EXPECT_FALSE(fs::exists(state_file()));
}

TEST_F(Resolver, DescriptorRefusals) {
  using Fact = PublicModelResolutionClaim;
  service_.change([](Descriptor& d, Fact&) { d.services.erase("models"); });
  EXPECT_EQ(error_of(resolve()),
            "NS client configuration error: pinned descriptor does not advertise models");
  // A value that is not an object is reported like a missing entry.
  service_.change([](Descriptor& d, Fact&) { d.services["models"] = json::Value("x"); });
  EXPECT_EQ(error_of(resolve()),
            "NS client configuration error: pinned descriptor does not advertise models");
  service_.change([](Descriptor& d, Fact&) { d.services["models"] = json::Value(json::Object{}); });
  EXPECT_EQ(error_of(resolve()),
            "NS client configuration error: pinned descriptor is not a public model provider");
  service_.change([](Descriptor& d, Fact&) {
    d.services["models"] = json::Value(json::Object{{"publicBootstrap", json::Value(5)}});
  });
  EXPECT_EQ(error_of(resolve()),
            "NS protocol error: public model advertisement: invalid type: integer `5`, expected "
            "struct PublicModelBootstrapAdvertisement");
  service_.change([](Descriptor& d, Fact&) {
    auto loaders = canonical_advertisement();
    // The advertisement is still well formed but no longer equal to the canonical one, so it gets
    // past decoding and fails the comparison.
    loaders.set("executableLoaders", json::Value(true));
    d.services["models"] = json::Value(json::Object{{"publicBootstrap", loaders}});
  });
  EXPECT_EQ(error_of(resolve()),
            "NS models error: invalid model release: public model bootstrap advertisement is not "
            "canonical");

  // The valid advertisement has to be put back first, since the earlier change is still being
  // served. The signature goes on naming root while the key list no longer does.
  service_.change([](Descriptor& d, Fact&) {
    d.services["models"] =
        json::Value(json::Object{{"publicBootstrap", canonical_advertisement()}});
    d.signing_keys[0].key_id = "renamed";
  });
  EXPECT_EQ(error_of(resolve()), "signature key id `root` is not anchored");

  // The fact key's fingerprint is a well-formed pin, so create() accepts it. The mismatch shows
  // only when the descriptor, signed by the root key, arrives.
  auto other_pin = make(service_.origin(), key_fingerprint(service_.fact_key.public_key().bytes()));
  ASSERT_TRUE(other_pin);
  EXPECT_EQ(other_pin->resolve_exact(kCoordinate).error().kind(), ClientError::Kind::Ns);

  service_.serve_descriptor_body("{\"protocol\":");
  // Only the start is compared, leaving the JSON parser's own wording free to vary.
  EXPECT_TRUE(error_of(resolve()).starts_with("NS protocol error: public NS descriptor: "));
  EXPECT_FALSE(fs::exists(state_file()));
}

TEST_F(Resolver, FactSignedByAnUnlistedKeyIsRefused) {
  // The descriptor stays valid, since root is still listed and signs it. Only the fact's signature
  // now has no matching key.
  service_.change([this](Descriptor& d, PublicModelResolutionClaim&) {
    d.signing_keys = {key_entry("root", service_.root_key)};
  });
  EXPECT_EQ(error_of(resolve()),
            "NS models error: model verification failed: signature key id `facts` is not "
            "anchored");
  EXPECT_EQ(error_of(resolve("acme/tiny-llm@1.2.0")),
            "NS models error: invalid model release: coordinate must begin with model:");
  // The single target is from the first call. The malformed coordinate was refused without a
  // resolve request being sent.
  EXPECT_TRUE(service_.targets().size() == 1);
}

// Calls accept() with a fixed origin and identity, so only the stored file and the offered epoch,
// serial and pin vary.
class SerialStateTest : public ::testing::Test {
 protected:
  vexo::test_support::TempDir temp_{"vexo-serial"};

  void SetUp() override {
    root_ = temp_.path();
    // The state object takes over the opened directory, which exists only once the temporary path
    // is known; hence the optional member.
    state_.emplace(std::move(*PublicStateDirectory::open(root_.string(), "public model state")));
  }

  std::string accept(std::uint64_t epoch, std::uint64_t serial, std::string_view pin = kPin) {
    auto result = state_->accept("https://ns.example", pin, "ns.test", epoch, serial);
    return result ? "accepted" : result.error().text();
  }
  void store(std::string_view content) {
    // Opening the stream truncates the old file. The mode is set afterwards because one wider than
    // 0600 would be refused before the content is looked at.
    std::ofstream(root_ / kSerialStateFile) << content;
    ::chmod((root_ / kSerialStateFile).c_str(), 0600);
  }
  std::string stored() const {
    std::ifstream file(root_ / kSerialStateFile);
    return {std::istreambuf_iterator<char>(file), {}};
  }
  // Tells a replaced file from an untouched one even where the bytes are equal, because a new file
  // put in its place has another inode.
  ino_t inode() const {
    struct stat status {};
    ::stat((root_ / kSerialStateFile).c_str(), &status);
    return status.st_ino;
  }
  static std::string state_text(std::uint64_t epoch, std::uint64_t serial,
                                std::string_view pin = kPin) {
    return json::to_compact(
        SerialState{"https://ns.example", std::string(pin), "ns.test", epoch, serial});
  }

  static constexpr std::string_view kPin = "ed25519:AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA";
  fs::path root_;
  std::optional<PublicModelSerialStateDir> state_;
};

TEST_F(SerialStateTest, RegressionEqualHigher) {
  const std::string regression_2_4 =
      "bundle serial regression: cached (epoch 2, serial 5), offered (epoch 2, serial 4)";
  const std::string regression_1_99 =
      "bundle serial regression: cached (epoch 2, serial 5), offered (epoch 1, serial 99)";
  const std::vector<std::tuple<std::uint64_t, std::uint64_t, std::string, bool>> cases = {
      {2, 5, "accepted", false},     {2, 6, "accepted", true},        {3, 1, "accepted", true},
      {2, 4, regression_2_4, false}, {1, 99, regression_1_99, false},
  };
  for (const auto& [epoch, serial, expected, rewritten] : cases) {
    store(state_text(2, 5));
    // Taken after store(), so only what accept() does can change it.
    const auto before = inode();
    EXPECT_EQ(accept(epoch, serial), expected) << epoch << "," << serial;
    EXPECT_EQ(stored(), rewritten ? state_text(epoch, serial) : state_text(2, 5));
    // An equal pair is accepted without any write, and a regression leaves the very same file in
    // place.
    EXPECT_EQ(inode() != before, rewritten);
  }
}

TEST_F(SerialStateTest, FirstAcceptanceBindsTheState) {
  EXPECT_EQ(accept(1, 1), "accepted");
  EXPECT_EQ(stored(), state_text(1, 1));
  // The offered (5, 5) is higher than the stored (1, 1), yet the other pin is refused: a newer
  // serial does not rebind the state.
  EXPECT_EQ(accept(5, 5, "ed25519:BBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBB"),
            "NS client configuration error: public model state is bound to another origin, "
            "pin, or NS identity");
  EXPECT_EQ(stored(), state_text(1, 1));
}

// The file must match its compact form byte for byte, so an extra space, swapped members or a
// final newline count as invalid although they are legal JSON. A zero epoch and an empty origin
// are invalid too. These files hold the pin x, which is not the offered one, so the form is
// checked before the binding.
TEST_F(SerialStateTest, InvalidStoredStates) {
  const std::string invalid = "NS client I/O error: public model serial state is invalid";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"origin": "https://ns.example","pinnedFingerprint":"x","nsId":"ns.test","serialEpoch":1,"serial":1})",
       invalid},
      {R"({"pinnedFingerprint":"x","origin":"https://ns.example","nsId":"ns.test","serialEpoch":1,"serial":1})",
       invalid},
      {R"({"origin":"https://ns.example","pinnedFingerprint":"x","nsId":"ns.test","serialEpoch":0,"serial":1})",
       invalid},
      {R"({"origin":"","pinnedFingerprint":"x","nsId":"ns.test","serialEpoch":1,"serial":1})",
       invalid},
      {R"(["https://ns.example","x","ns.test",1,1])", invalid},
      {state_text(1, 1) + "\n", invalid},
      {R"({"origin":"https://ns.example","pinnedFingerprint":"x","nsId":"ns.test","serialEpoch":1,"serial":1,"x":1})",
       ""},
      {"not json", ""},
      {std::string(8193, ' '), "NS client I/O error: public model serial state exceeds its bound"},
  };
  for (const auto& [content, expected] : cases) {
    store(content);
    const auto result = accept(9, 9);
    // An empty expectation marks content that fails in decoding, where only the start of the
    // message is fixed.
    if (expected.empty()) {
      EXPECT_TRUE(result.starts_with("NS client I/O error: decode public model serial state: "))
          << result;
    } else {
      EXPECT_EQ(result, expected) << content;
    }
    // A refused file is kept as it was, even though (9, 9) would be higher than any serial in it.
    EXPECT_EQ(stored(), content);
  }

  // This state is well formed and differs only in its pin, so it reaches the binding check that
  // the cases above stop short of.
  store(state_text(1, 1, "ed25519:CCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCC"));
  EXPECT_EQ(accept(9, 9),
            "NS client configuration error: public model state is bound to another origin, "
            "pin, or NS identity");
}

}  // namespace
}  // namespace vexo::ns
