/*
 * Takes a document export as base64 text, checks it, asks the user where to save it and writes it
 * there. `save_document_export` drives the sequence: a blocking worker decodes and checks the
 * payload before the dialog opens, the dialog's answer is turned into a path with the right
 * extension, and a second worker places the bytes. The steps share no state and hand their results
 * along, and the first failure ends the command with a text for the user. Dismissing the dialog
 * counts as success with nothing written.
 */
#include "documents/export_commands.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>

#include <cerrno>

#include "shell/runtime.hpp"
#include "support/native_dialog.hpp"
#include "support/store_files.hpp"
#include "support/text_failure.hpp"
#include "vexo/foundation/encoding.hpp"
#include "vexo/foundation/json.hpp"
#include "vexo/foundation/system_error.hpp"
#include "vexo/foundation/text.hpp"
#include "vexo/foundation/url.hpp"
#include "vexo/foundation/utf8.hpp"

namespace vexo::desktop {
namespace {

constexpr std::string_view kWrongFormatText =
    "The document export is empty, oversized, or has the wrong format.";
constexpr std::string_view kBundleTooLargeText = "Publication replay bundle exceeds 4 MiB.";
constexpr std::string_view kUnavailableText = "The selected document destination is unavailable.";
constexpr std::size_t kMaxNameCharacters = 120;
constexpr PlacementTexts kPlacementTexts{
    .create_temporary = "Could not prepare the destination: ",
    .write_temporary = "Could not write the exported document: ",
    .flush_temporary = "Could not write the exported document: ",
    .replace = "Could not save the exported document: "};

// Null is accepted, so the result of a `find` can be passed in directly; a missing object and a
// wrong text both give false.
bool has_text_member(const json::Value* object, std::string_view key, std::string_view text) {
  if (object == nullptr || !object->is_object()) return false;
  const auto* member = object->find(key);
  return member != nullptr && member->is_string() && member->as_string() == text;
}

bool is_name_replaced(char32_t c) {
  return c <= 0x1F || (c >= 0x7F && c <= 0x9F) || std::u32string_view(U"/\\:*?\"<>|").contains(c);
}

std::string lower_ascii(std::string_view text) {
  std::string out(text);
  for (auto& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace

// Limits on the text length come before decoding, so an oversized payload is turned away without
// being expanded. The decoded size is then checked as well.
std::expected<Bytes, std::string> decode_export(std::string_view format, std::string_view text) {
  if (format != "docx" && format != "pdf" && format != "json") {
    return failure("Choose Word, PDF or a publication replay bundle.");
  }
  if (format == "json" && text.size() > kBundleMaxTextLength) return failure(kBundleTooLargeText);
  if (text.size() >= kExportTextLengthRefused) {
    return failure("This document export exceeds 64 MiB.");
  }
  auto bytes = base64_decode(text);
  if (!bytes) return failure("The document export bytes could not be read.");
  const auto view = as_text(*bytes);
  // The leading bytes must fit the format: `%PDF-` for PDF and, as a .docx is a ZIP package, a ZIP
  // header for Word. An empty PDF or Word export has no such prefix and fails here too.
  if (bytes->size() > kExportMaxBytes || (format == "pdf" && !view.starts_with("%PDF-")) ||
      (format == "docx" && !view.starts_with(std::string_view("PK\x03\x04", 4)))) {
    return failure(kWrongFormatText);
  }
  if (format == "json") {
    if (bytes->size() > kBundleMaxBytes) return failure(kBundleTooLargeText);
    auto document = json::parse(view);
    if (!document) return failure("Invalid publication replay JSON.");
    if (!has_text_member(&*document, "schema", "vexo.publication-bundle/v1") ||
        !has_text_member(document->is_object() ? document->find("receipt") : nullptr, "schema",
                         "vexo.publication-receipt/v1")) {
      return failure("Choose a Vexo publication replay bundle.");
    }
  }
  return std::move(*bytes);
}

// Builds the name proposed in the dialog. For PDF, `a/b:c` becomes `a-b-c.pdf`, `Report.PDF` stays
// as it is, and `...` is trimmed to nothing and becomes `Document.pdf`. The limit of 120 counts
// code points and not bytes, and the extension comes on top.
std::string file_name(std::string_view suggested, std::string_view format) {
  std::string name;
  std::size_t characters = 0;
  for (auto at = Utf8CodePoints(suggested).begin();
       at != Utf8CodePoints(suggested).end() && characters < kMaxNameCharacters;
       ++at, ++characters) {
    const auto rest = at.rest();
    auto decoded = decode_utf8(rest);
    if (is_name_replaced(*at)) {
      name += '-';
    } else if (decoded) {
      name += rest.substr(0, decoded->length);
    } else {
      // The UTF-8 form of U+FFFD stands in for bytes that do not decode.
      name += "\xEF\xBF\xBD";
    }
  }
  std::string_view trimmed = trim_unicode_whitespace(name);
  while (trimmed.ends_with('.')) trimmed.remove_suffix(1);
  const std::string extension = "." + std::string(format);
  if (trimmed.empty()) return "Document" + extension;
  if (lower_ascii(trimmed).ends_with(extension)) return std::string(trimmed);
  return std::string(trimmed) + extension;
}

std::expected<void, std::string> write_export(const std::filesystem::path& destination,
                                              ByteView bytes) {
  struct stat status {};
  // `lstat` looks at a link itself and not at its target. If it fails, for instance because the
  // file does not exist yet, the steps below go ahead.
  if (::lstat(destination.c_str(), &status) == 0 && S_ISLNK(status.st_mode)) {
    return failure("Choose a destination file rather than a symbolic link.");
  }
  const auto parent = destination.parent_path();
  if (parent.empty() || !destination.has_filename()) {
    return failure("The destination has no parent directory.");
  }
  files::Fd dir(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) {
    return std::unexpected("Could not prepare the destination: " + os_error_description(errno));
  }
  auto placed = place_file(dir, destination.filename().string(), bytes, 0666, Placement::Replace);
  if (!placed) return std::unexpected(placement_failure_text(placed.error(), kPlacementTexts));
  return {};
}

std::optional<std::string> dialog_answer_path(std::string_view answer) {
  if (!answer.starts_with("file:")) {
    if (answer.find("://") != std::string_view::npos || answer.empty()) return std::nullopt;
    return std::string(answer);
  }
  auto url = parse_url(answer);
  if (!url || url->scheme != "file" || url->path.empty()) return std::nullopt;
  if (!url->host.empty() && url->host != "localhost") return std::nullopt;
  std::string path;
  for (std::size_t i = 0; i < url->path.size(); ++i) {
    // Near the end `substr` returns fewer than two characters, so a trailing `%` is copied
    // literally, as is one that is not followed by two hex digits.
    auto digits = url->path.substr(i + 1, 2);
    if (url->path[i] == '%' && digits.size() == 2) {
      if (auto byte = hex_decode(digits); byte && byte->size() == 1) {
        path += static_cast<char>((*byte)[0]);
        i += 2;
        continue;
      }
    }
    path += url->path[i];
  }
  return path;
}

// Guards a name the dialog did not see. If the user typed `report` and it became `report.pdf`,
// nobody has agreed to replace an existing `report.pdf`, so they are sent back to choose it by its
// full name.
std::expected<void, std::string> refuse_unconfirmed_replacement(
    const std::filesystem::path& adjusted) {
  struct stat status {};
  if (::lstat(adjusted.c_str(), &status) != 0) return {};
  return std::unexpected(
      fmt::format("A file named {} already exists. Choose it in the save dialog to replace it.",
                  adjusted.filename().string()));
}

std::expected<std::filesystem::path, std::string> export_destination(std::string_view answer,
                                                                     std::string_view format) {
  auto chosen = dialog_answer_path(answer);
  if (!chosen) return failure(kUnavailableText);
  std::filesystem::path path(std::move(*chosen));
  const auto wrong_extension = fmt::format("Choose a destination ending in .{}.", format);
  const auto name = path.filename().string();
  if (name.empty()) return std::unexpected(wrong_extension);
  // The search starts at index 1, so the leading dot of a hidden file does not count as an
  // extension. For PDF, `report` becomes `report.pdf`, while `report.txt` keeps its name and is
  // refused below.
  if (name.find('.', 1) == std::string::npos) {
    path += "." + std::string(format);
    if (auto refused = refuse_unconfirmed_replacement(path); !refused) {
      return std::unexpected(std::move(refused.error()));
    }
  }
  // Compared in lower case, so `report.PDF` is accepted for PDF.
  if (lower_ascii(path.extension().string()) != "." + std::string(format)) {
    return std::unexpected(wrong_extension);
  }
  return path;
}

asio::awaitable<commands::Outcome<DocumentExportResult>> save_document_export(
    const SaveDocumentExportArgs& args, commands::Invocation& invocation,
    const commands::DialogCaller& caller) {
  using Result = commands::Outcome<DocumentExportResult>;
  auto app = invocation.app();
  const auto interrupted = [](std::exception_ptr failure) {
    return "Document saving was interrupted: " + shell::exception_text(failure);
  };
  // The worker gets its own copy of the arguments. Exceptions are caught inside it and become an
  // ordinary error text.
  auto decoding = shell::run_blocking(app.blocking(), [args, interrupted]() {
    try {
      return decode_export(args.format, args.data_base64);
    } catch (...) {
      return std::expected<Bytes, std::string>(
          std::unexpected(interrupted(std::current_exception())));
    }
  });
  auto bytes = co_await std::move(decoding);
  if (!bytes) co_return std::unexpected(std::move(bytes.error()));

  shell::FileDialog dialog;
  dialog.mode = shell::FileDialog::Mode::Save;
  dialog.title = "Save document";
  dialog.default_path = file_name(args.suggested_name, args.format);
  // The dialog gets a parent only if the calling window still exists after the decoding.
  if (app.window(invocation.call().window_label)) {
    dialog.parent_window = invocation.call().window_label;
  }
  dialog.caller = caller.presence();
  auto showing = show_native_file_dialog(app, std::move(dialog));
  auto answer = co_await std::move(showing);
  // No answer and an empty list are treated alike: a success result with the flag set, no path and
  // a count of 0.
  if (!answer || answer->empty()) co_return DocumentExportResult{true, std::nullopt, 0};
  if (answer->size() != 1) co_return failure(kUnavailableText);
  auto destination = export_destination(answer->front(), args.format);
  if (!destination) co_return std::unexpected(std::move(destination.error()));

  // Taken before the bytes are moved into the worker, as the result below still needs it.
  const auto count = bytes->size();
  auto writing = shell::run_blocking(
      app.blocking(), [destination = *destination, bytes = std::move(*bytes), interrupted]() {
        try {
          return write_export(destination, bytes);
        } catch (...) {
          return std::expected<void, std::string>(
              std::unexpected(interrupted(std::current_exception())));
        }
      });
  auto written = co_await std::move(writing);
  if (!written) co_return std::unexpected(std::move(written.error()));
  // The reported path is converted to valid UTF-8, so it can differ from the real one if that
  // holds other bytes.
  co_return Result(DocumentExportResult{false, lossy_utf8(destination->string()), count});
}

}  // namespace vexo::desktop
