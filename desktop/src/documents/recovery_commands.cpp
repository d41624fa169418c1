#include "documents/recovery_commands.hpp"

#include "shell/runtime.hpp"
#include "support/store_turns.hpp"

namespace vexo::desktop {

std::expected<std::filesystem::path, std::string> recovery_directory(const shell::App& app,
                                                                     const shell::IpcCall& call) {
  return workbench_data_directory(app, call, kRecoveryGateTexts);
}

namespace {

// The gate on the task, then `operation` on the journal's store as one blocking-pool task in the
// store's turn; a task that fails by itself (an exception) is named with `unfinished`. The
// operation runs once and may move what it captured into the store.
template <class Operation>
asio::awaitable<std::invoke_result_t<Operation&, const RecoveryStore&>> in_store(
    commands::Invocation& invocation, std::string_view unfinished, Operation operation) {
  using Outcome = std::invoke_result_t<Operation&, const RecoveryStore&>;
  auto directory = recovery_directory(invocation.app(), invocation.call());
  if (!directory) co_return std::unexpected(std::move(directory.error()));
  auto store_directory = *directory / kRecoveryDirectoryName;
  auto task =
      in_store_turn(invocation.app(), invocation.call(), store_directory, kRecoveryStoreName,
                    [directory = store_directory, unfinished,
                     operation = std::move(operation)]() mutable -> Outcome {
                      try {
                        const RecoveryStore store(directory);
                        return operation(store);
                      } catch (...) {
                        return std::unexpected(std::string(unfinished) +
                                               shell::exception_text(std::current_exception()));
                      }
                    });
  co_return co_await std::move(task);
}

}  // namespace

asio::awaitable<commands::Outcome<void>> put_document_recovery(const PutRecoveryArgs& args,
                                                               commands::Invocation& invocation) {
  // The draft is copied once, into the task, and moved from there into the journal.
  auto put = in_store(invocation, "Local recovery could not finish saving: ",
                      [record = args.record](const RecoveryStore& store) mutable {
                        return store.put(std::move(record));
                      });
  co_return co_await std::move(put);
}

asio::awaitable<commands::Outcome<std::vector<RecoveryRecord>>> read_document_recovery(
    const ReadRecoveryArgs& args, commands::Invocation& invocation) {
  auto read = in_store(invocation, "Local recovery could not finish reading: ",
                       [args](const RecoveryStore& store) { return store.read(args.key); });
  co_return co_await std::move(read);
}

asio::awaitable<commands::Outcome<void>> remove_document_recovery(
    const RemoveRecoveryArgs& args, commands::Invocation& invocation) {
  auto remove = in_store(
      invocation, "Local recovery could not finish clearing: ", [args](const RecoveryStore& store) {
        return store.remove(args.id, args.expected_json);
      });
  co_return co_await std::move(remove);
}

}  // namespace vexo::desktop
