// Feeds arbitrary bytes, as the update endpoint's answer body, to the updater's reader of the
// release record, for an installation of 0.73.1 on this platform. A record that reads writes
// back, compact and indented, to bytes that read to the same record. A release is offered only
// for a version newer than the running one, and carries that version's own text, the record's
// notes and a date within its bound, an HTTPS address that reads to itself again, and the
// signature that the record's signature text reads to; a failure says why.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.hpp"
#include "updater/release_record.hpp"

namespace json = vexo::json;
namespace updater = vexo::desktop::updater;
using vexo::fuzz::check;

namespace {

const vexo::SemanticVersion& running() {
  static const auto version = *vexo::SemanticVersion::parse("0.73.1");
  return version;
}

bool same(const updater::MinisignSignature& a, const updater::MinisignSignature& b) {
  return a.key_id == b.key_id && a.signature == b.signature &&
         a.trusted_comment == b.trusted_comment && a.global_signature == b.global_signature;
}

void check_release(const updater::ReleaseRecord& record, const updater::Release& release) {
  check(vexo::compare_precedence(release.version, running()) > 0);
  check(release.version.to_string() == record.version);
  check(release.notes == record.notes && release.date == record.date);
  check(release.date.size() <= updater::kMaxReleaseDateBytes);
  auto url = updater::https_url(release.url);
  check(url && url->href() == release.url);
  const auto& artifact = record.platforms.at(std::string(updater::kPlatform));
  auto signature = updater::decode_signature(artifact.signature);
  check(signature && same(*signature, release.signature));
  check(release.signature.trusted_comment.find('\n') == std::string::npos);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body = vexo::fuzz::text_of(data, size);
  auto release = updater::read_release(body, running(), updater::kPlatform);
  auto record = json::read_document<updater::ReleaseRecord>(body);
  if (!record) {
    check(!release && release.error().starts_with("the release record is not valid: "));
    return 0;
  }
  for (const auto& again :
       {json::read_document<updater::ReleaseRecord>(json::to_compact(*record)),
        json::read_document<updater::ReleaseRecord>(json::to_pretty(*record))}) {
    check(again && *again == *record);
  }
  auto from_record = updater::release_from(*record, running(), updater::kPlatform);
  check(release.has_value() == from_record.has_value());
  if (!release) {
    check(!release.error().empty() && release.error() == from_record.error());
    return 0;
  }
  auto version = vexo::SemanticVersion::parse(record->version);
  check(version.has_value());
  if (!*release) {
    check(!*from_record && vexo::compare_precedence(*version, running()) <= 0);
    return 0;
  }
  check(*from_record && (*from_record)->url == (*release)->url);
  check_release(*record, **release);
  return 0;
}
