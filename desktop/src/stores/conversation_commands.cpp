#include "stores/conversation_commands.hpp"

#include "support/store_turns.hpp"
#include "support/workbench_gate.hpp"

namespace vexo::desktop {
namespace {

// The gate on the task (the workbench-page gate under the local recovery texts, as the recovery
// journal asks it), then `operation` on a store of the application data directory as one
// blocking-pool task in the store's turn. The operation runs once and may move what it captured
// into the store.
template <class Operation>
asio::awaitable<std::invoke_result_t<Operation&, ConversationStore&>> in_store(
    commands::Invocation& invocation, Operation operation) {
  auto directory =
      workbench_data_directory(invocation.app(), invocation.call(), kRecoveryGateTexts);
  if (!directory) co_return std::unexpected(std::move(directory.error()));
  auto store = *directory / kConversationStoreDirectory;
  auto task = in_store_turn(invocation.app(), invocation.call(), store, kConversationStoreName,
                            [store, operation = std::move(operation)]() mutable {
                              ConversationStore opened(store);
                              return operation(opened);
                            });
  co_return co_await std::move(task);
}

}  // namespace

asio::awaitable<commands::Outcome<ConversationRecord>> put_conversation(
    const PutConversationArgs& args, commands::Invocation& invocation) {
  // The write is copied once, into the task, and moved from there into the journal.
  auto put = in_store(invocation, [args](ConversationStore& store) mutable {
    return store.put(std::move(args.record), args.expected_revision);
  });
  co_return co_await std::move(put);
}

asio::awaitable<commands::Outcome<std::optional<ConversationRecord>>> read_conversation(
    const ConversationIdentityArgs& args, commands::Invocation& invocation) {
  auto read = in_store(
      invocation, [args](ConversationStore& store) { return store.read(args.scope, args.id); });
  co_return co_await std::move(read);
}

asio::awaitable<commands::Outcome<std::vector<ConversationSummary>>> list_conversations(
    const ListConversationsArgs& args, commands::Invocation& invocation) {
  auto list =
      in_store(invocation, [args](ConversationStore& store) { return store.list(args.scope); });
  co_return co_await std::move(list);
}

asio::awaitable<commands::Outcome<void>> remove_conversation(const RemoveConversationArgs& args,
                                                             commands::Invocation& invocation) {
  auto remove = in_store(invocation, [args](ConversationStore& store) {
    return store.remove(args.scope, args.id, args.expected_revision);
  });
  co_return co_await std::move(remove);
}

}  // namespace vexo::desktop
