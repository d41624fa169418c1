#pragma once

// The front end's conversation commands: each reads its arguments, lets only a registered
// workbench page of the node facade through (the workbench-page gate under the local recovery
// texts, as recovery_directory asks it), and runs one store operation as one task on the blocking
// pool, where waiting for the store's lock holds no task thread.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "commands/dispatch.hpp"
#include "stores/conversations.hpp"

namespace vexo::desktop {

struct PutConversationArgs {
  ConversationWrite record;
  std::uint64_t expected_revision = 0;
};

struct ConversationIdentityArgs {
  std::string scope;
  std::string id;
};

struct ListConversationsArgs {
  std::string scope;
};

struct RemoveConversationArgs {
  std::string scope;
  std::string id;
  std::uint64_t expected_revision = 0;
};

asio::awaitable<commands::Outcome<ConversationRecord>> put_conversation(
    const PutConversationArgs& args, commands::Invocation& invocation);
asio::awaitable<commands::Outcome<std::optional<ConversationRecord>>> read_conversation(
    const ConversationIdentityArgs& args, commands::Invocation& invocation);
asio::awaitable<commands::Outcome<std::vector<ConversationSummary>>> list_conversations(
    const ListConversationsArgs& args, commands::Invocation& invocation);
asio::awaitable<commands::Outcome<void>> remove_conversation(const RemoveConversationArgs& args,
                                                             commands::Invocation& invocation);

}  // namespace vexo::desktop

namespace vexo::json {

template <>
struct Record<desktop::PutConversationArgs> {
  static constexpr std::string_view expectation = "struct PutConversationArgs";
  static constexpr auto fields =
      json::fields(required("record", &desktop::PutConversationArgs::record),
                   required("expectedRevision", &desktop::PutConversationArgs::expected_revision));
};

template <>
struct Record<desktop::ConversationIdentityArgs> {
  static constexpr std::string_view expectation = "struct ConversationIdentityArgs";
  static constexpr auto fields =
      json::fields(required("scope", &desktop::ConversationIdentityArgs::scope),
                   required("id", &desktop::ConversationIdentityArgs::id));
};

template <>
struct Record<desktop::ListConversationsArgs> {
  static constexpr std::string_view expectation = "struct ListConversationsArgs";
  static constexpr auto fields =
      json::fields(required("scope", &desktop::ListConversationsArgs::scope));
};

template <>
struct Record<desktop::RemoveConversationArgs> {
  using R = desktop::RemoveConversationArgs;
  static constexpr std::string_view expectation = "struct RemoveConversationArgs";
  static constexpr auto fields = json::fields(required("scope", &R::scope), required("id", &R::id),
                                              required("expectedRevision", &R::expected_revision));
};

}  // namespace vexo::json

// The table comes after the argument records it reads.
namespace vexo::desktop {

inline constexpr auto kConversationCommands =
    commands::family_table<context::CommandFamily::LocalStores>(
        commands::body<list_conversations>("list_conversations"),
        commands::body<put_conversation>("put_conversation"),
        commands::body<read_conversation>("read_conversation"),
        commands::body<remove_conversation>("remove_conversation"));

}  // namespace vexo::desktop
