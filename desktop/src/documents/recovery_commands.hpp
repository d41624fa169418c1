#pragma once

// The front end's recovery commands: each reads its arguments, lets only a registered workbench
// page of the node facade through (recovery_directory), and runs one journal operation as one
// task on the blocking pool, where waiting for the journal's lock holds no task thread.

#include <string>
#include <vector>

#include "commands/dispatch.hpp"
#include "documents/recovery_journal.hpp"

namespace vexo::desktop {

struct PutRecoveryArgs {
  RecoveryRecord record;
};

struct ReadRecoveryArgs {
  std::string key;
};

struct RemoveRecoveryArgs {
  std::string id;
  std::string expected_json;
};

asio::awaitable<commands::Outcome<void>> put_document_recovery(const PutRecoveryArgs& args,
                                                               commands::Invocation& invocation);
asio::awaitable<commands::Outcome<std::vector<RecoveryRecord>>> read_document_recovery(
    const ReadRecoveryArgs& args, commands::Invocation& invocation);
asio::awaitable<commands::Outcome<void>> remove_document_recovery(const RemoveRecoveryArgs& args,
                                                                  commands::Invocation& invocation);

}  // namespace vexo::desktop

namespace vexo::json {

template <>
struct Record<desktop::PutRecoveryArgs> {
  static constexpr std::string_view expectation = "struct PutRecoveryArgs";
  static constexpr auto fields =
      json::fields(required("record", &desktop::PutRecoveryArgs::record));
};

template <>
struct Record<desktop::ReadRecoveryArgs> {
  static constexpr std::string_view expectation = "struct ReadRecoveryArgs";
  static constexpr auto fields = json::fields(required("key", &desktop::ReadRecoveryArgs::key));
};

template <>
struct Record<desktop::RemoveRecoveryArgs> {
  using R = desktop::RemoveRecoveryArgs;
  static constexpr std::string_view expectation = "struct RemoveRecoveryArgs";
  static constexpr auto fields =
      json::fields(required("id", &R::id), required("expectedJson", &R::expected_json));
};

}  // namespace vexo::json

// The table comes after the argument records it reads.
namespace vexo::desktop {

inline constexpr auto kRecoveryCommands =
    commands::family_table<context::CommandFamily::NativeDocuments>(
        commands::body<put_document_recovery>("put_document_recovery"),
        commands::body<read_document_recovery>("read_document_recovery"),
        commands::body<remove_document_recovery>("remove_document_recovery"));

}  // namespace vexo::desktop
