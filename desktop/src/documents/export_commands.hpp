#pragma once

// Document exports that the front end produces itself (a Word document, a PDF or a publication
// replay bundle) and hands over as base64: the bytes are checked against the announced format
// and their bounds before a save dialog opens, and the chosen file is replaced whole through a
// temporary sibling.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "commands/dispatch.hpp"
#include "vexo/foundation/bytes.hpp"

namespace vexo::desktop {

inline constexpr std::size_t kExportMaxBytes = 67'108'864;
inline constexpr std::size_t kBundleMaxBytes = 4'194'304;
// The longest base64 texts of those sizes (with padding).
inline constexpr std::size_t kBundleMaxTextLength = 5'592'408;
inline constexpr std::size_t kExportTextLengthRefused = 89'478'489;

std::expected<Bytes, std::string> decode_export(std::string_view format, std::string_view text);

// The name proposed in the save dialog: at most 120 characters of the suggestion, unsafe
// characters replaced by "-", trimmed, with the format's extension.
std::string file_name(std::string_view suggested, std::string_view format);

// Replaces `destination` (never a symbolic link) whole through a temporary sibling.
std::expected<void, std::string> write_export(const std::filesystem::path& destination,
                                              ByteView bytes);

// The dialog's answer made a destination of `format`: a file URL becomes its path, a name
// without an extension gains the format's, and an extension added here must not land on a file
// that the user never chose.
std::expected<std::filesystem::path, std::string> export_destination(std::string_view answer,
                                                                     std::string_view format);

// The path a save dialog answered: a "file:" URL without a host (or with "localhost") becomes
// its path, a plain path stays; any other answer is nullopt.
std::optional<std::string> dialog_answer_path(std::string_view answer);

// For a destination whose extension was changed after the dialog: the user confirmed replacing
// the name they chose, not this one, so an existing file of this name is refused.
std::expected<void, std::string> refuse_unconfirmed_replacement(
    const std::filesystem::path& adjusted);

struct DocumentExportResult {
  bool cancelled = false;
  std::optional<std::string> path;
  std::uint64_t byte_count = 0;
};

struct SaveDocumentExportArgs {
  std::string suggested_name;
  std::string format;
  std::string data_base64;
};

asio::awaitable<commands::Outcome<DocumentExportResult>> save_document_export(
    const SaveDocumentExportArgs& args, commands::Invocation& invocation,
    const commands::DialogCaller& caller);

}  // namespace vexo::desktop

namespace vexo::json {

template <>
struct Record<desktop::DocumentExportResult> {
  using R = desktop::DocumentExportResult;
  static constexpr std::string_view expectation = "struct DocumentExportResult";
  static constexpr auto fields =
      json::fields(required("cancelled", &R::cancelled), required("path", &R::path),
                   required("byteCount", &R::byte_count));
};

template <>
struct Record<desktop::SaveDocumentExportArgs> {
  using R = desktop::SaveDocumentExportArgs;
  static constexpr std::string_view expectation = "struct SaveDocumentExportArgs";
  static constexpr auto fields =
      json::fields(required("suggestedName", &R::suggested_name), required("format", &R::format),
                   required("dataBase64", &R::data_base64));
};

}  // namespace vexo::json

namespace vexo::desktop {

inline constexpr auto kExportCommands =
    commands::family_table<context::CommandFamily::NativeDocuments>(
        commands::body<save_document_export>("save_document_export"));

}  // namespace vexo::desktop
