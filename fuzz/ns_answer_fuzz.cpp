// Feeds arbitrary name-service answers to the client's readers: a long poll's event batch, the
// head and body of an answer to a public request, a signed public model resolution as served,
// the same resolution's fact under a valid signature (so that the fact reader is reached), and
// the public model advertisement of a descriptor. The input's first byte picks the reader.
// Every failure has a text; whatever is accepted passes its own checks.

#include <cstddef>
#include <cstdint>
#include <string>

#include "../libraries/model_core/tests/resolution_fixtures.hpp"
#include "../libraries/ns_core/tests/ns_test_keys.hpp"
#include "fuzz_answers.hpp"
#include "fuzz_check.hpp"
#include "vexo/model_core/public_bootstrap.hpp"
#include "vexo/ns_client/public_models.hpp"
#include "vexo/ns_client/transport.hpp"
#include "vexo/ns_core/enroll.hpp"

namespace json = vexo::json;
namespace model = vexo::model;
namespace ns = vexo::ns;
using vexo::fuzz::check;

namespace {

struct Keys {
  vexo::ed25519::PrivateKey fact_key = ns::testing::test_key(12);
  ns::AnchorSet anchors = *ns::collect_anchors({ns::testing::key_entry("facts", fact_key)});
};

const Keys& keys() {
  static const Keys k;
  return k;
}

void read_event_batch(std::string_view body) {
  // Each event kind is a JSON string of its own in the body, at least two bytes.
  if (auto batch = ns::parse_event_batch(body)) check(batch->events.size() * 2 <= body.size());
}

void read_public_answer(std::string_view text) {
  auto answer = vexo::fuzz::answer_of(text);
  vexo::http::Response response;
  response.status = answer.status;
  for (const auto& [name, value] : answer.headers)
    response.header_lines.push_back(name + ": " + value);
  response.body = std::move(answer.body);
  auto body = ns::public_json_body(response, ns::kPublicAnswerBoundBytes);
  if (!body) return check(!body.error().text().empty());
  check(*body == response.body && body->size() <= ns::kPublicAnswerBoundBytes);
}

void read_resolution(std::string_view envelope) {
  auto claim = model::verify_public_model_resolution(envelope, keys().anchors,
                                                     model::testing::kIssuedAtSeconds);
  if (!claim) return check(!claim.error().text().empty());
  check(claim->validate().has_value());
  check(json::to_compact(*claim).size() <= model::kSignedModelFactMaxBytes);
}

void read_advertisement(std::string_view bytes) {
  auto descriptor = ns::read_descriptor(bytes);
  if (!descriptor) return;
  auto entry = ns::public_bootstrap(*descriptor);
  if (!entry) return check(!entry.error().text().empty());
  auto advertisement = model::PublicModelBootstrapAdvertisement::from_value(*entry);
  if (!advertisement) return check(!advertisement.error().message.empty());
  if (advertisement->validate()) {
    check(*advertisement == model::PublicModelBootstrapAdvertisement::canonical());
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const auto rest = vexo::fuzz::text_of(data + 1, size - 1);
  switch (data[0] % 5) {
    case 0:
      read_event_batch(rest);
      break;
    case 1:
      read_public_answer(rest);
      break;
    case 2:
      read_resolution(rest);
      break;
    case 3:
      if (!rest.empty()) read_resolution(model::testing::signed_envelope(rest, keys().fact_key));
      break;
    default:
      read_advertisement(rest);
      break;
  }
  return 0;
}
