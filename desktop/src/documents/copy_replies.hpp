#pragma once

// Reading the runtime host's copy replies, for the two files of the copy commands.

#include <string_view>

#include "documents/runtime_documents.hpp"
#include "vexo/foundation/json.hpp"

namespace vexo::desktop::copy_replies {

template <class T>
DocumentOutcome<T> refused(std::string_view text) {
  return std::unexpected(document_refusal(text));
}

// The member `key` of an object, or null.
inline const json::Value& member_or_null(const json::Value& value, std::string_view key) {
  static const json::Value null;
  const auto* found = value.is_object() ? value.find(key) : nullptr;
  return found ? *found : null;
}

inline bool text_is(const json::Value& value, std::string_view expected) {
  return value.is_string() && value.as_string() == expected;
}

}  // namespace vexo::desktop::copy_replies
