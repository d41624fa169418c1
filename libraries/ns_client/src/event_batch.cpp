/*
 * Turns the JSON body of a long poll into an EventBatch. The body is decoded into two private
 * record types whose tables tolerate unknown members, then the cursor and the event kinds are
 * moved into the public type.
 */
#include <optional>
#include <string>
#include <vector>

#include "vexo/foundation/json.hpp"
#include "vexo/ns_client/transport.hpp"

namespace vexo::ns {
namespace {

struct RawEvent {
  std::optional<std::string> kind;
};

struct RawBatch {
  std::optional<std::string> cursor;
  std::vector<RawEvent> events;
};

}  // namespace
}  // namespace vexo::ns

namespace vexo::json {

template <>
struct Record<ns::RawEvent> {
  static constexpr std::string_view expectation = "struct RawEvent";
  static constexpr bool deny_unknown_fields = false;
  static constexpr auto fields = json::fields(optional("kind", &ns::RawEvent::kind));
};

template <>
struct Record<ns::RawBatch> {
  static constexpr std::string_view expectation = "struct RawBatch";
  static constexpr bool deny_unknown_fields = false;
  static constexpr auto fields = json::fields(optional("cursor", &ns::RawBatch::cursor),
                                              defaulted("events", &ns::RawBatch::events));
};

}  // namespace vexo::json

namespace vexo::ns {

std::optional<EventBatch> parse_event_batch(std::string_view body) {
  auto batch = json::read_document<RawBatch>(body);
  // poll_events hands this none on just as it does for an elapsed wait.
  if (!batch) return std::nullopt;
  EventBatch result;
  result.cursor = std::move(batch->cursor);
  for (auto& event : batch->events) {
    // Events without a kind drop out and the rest keep their order: kinds a, none, b give a, b.
    if (event.kind) result.events.push_back(std::move(*event.kind));
  }
  return result;
}

}  // namespace vexo::ns
