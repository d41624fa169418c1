#pragma once

// Print Studio's commands: the PDF export of the calling window's pages through a save dialog,
// the platform's print dialog, and the smoke export that a workbench window runs by itself
// while VEXO_SHELL_SMOKE_PDF_EXPORT_PATH is set.

#include <asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commands/dispatch.hpp"
#include "documents/print/pdf_join.hpp"
#include "shell/shell.hpp"

namespace vexo::desktop {

inline constexpr std::string_view kSmokeExportVariable = "VEXO_SHELL_SMOKE_PDF_EXPORT_PATH";
inline constexpr auto kSmokeSettleTime = std::chrono::milliseconds(750);
inline constexpr std::string_view kPrintLogTarget = "vexo_desktop_lib::commands";
inline constexpr std::string_view kSmokeLogTarget = "vexo_desktop_lib";

struct ExportPrintStudioPdfArgs {
  std::optional<std::string> suggested_file_name;
  std::optional<std::vector<ExportPrintPdfPageRect>> page_rects;
};

// The window's page laid out once, as the window lays it out, and rendered as one long
// one-page PDF that holds at least `extent` (a width and height from the layout's top left
// corner), with the width of the layout that it stands for.
asio::awaitable<std::expected<shell::PdfPicture, std::string>> capture_webview_pdf_layout(
    shell::App app, std::string label, ExportPrintPdfPageRect extent);

// Captures the layout once, cuts it into one page per rectangle and writes the PDF; the byte
// count of the file.
asio::awaitable<std::expected<std::uint64_t, std::string>> export_webview_pdf_to_path(
    shell::App app, std::string label, std::vector<ExportPrintPdfPageRect> rects,
    std::filesystem::path destination);

asio::awaitable<commands::Outcome<ExportPrintPdfResult>> export_print_studio_pdf(
    const ExportPrintStudioPdfArgs& args, commands::Invocation& invocation,
    const commands::DialogCaller& caller);

commands::Outcome<void> print_print_studio(const commands::NoArguments&,
                                           commands::Invocation& invocation);

// The script that lays the two fixture pages into the page.
std::string pdf_smoke_fixture_script();
// The smoke export's two pages: US Letter at 96 pixels to the inch, one under the other.
std::vector<ExportPrintPdfPageRect> pdf_smoke_page_rects();

// The page-load handler of a workbench window that exports the fixture to `destination` after
// the window's first finished load, once.
std::function<void(std::string_view)> pdf_smoke_export_handler(shell::App app, std::string label,
                                                               std::filesystem::path destination);
// The handler while VEXO_SHELL_SMOKE_PDF_EXPORT_PATH is set, else none.
std::function<void(std::string_view)> pdf_smoke_export_hook(shell::App app, std::string label);

}  // namespace vexo::desktop

namespace vexo::json {

template <>
struct Record<desktop::ExportPrintStudioPdfArgs> {
  using R = desktop::ExportPrintStudioPdfArgs;
  static constexpr std::string_view expectation = "struct ExportPrintStudioPdfArgs";
  static constexpr auto fields =
      json::fields(optional("suggestedFileName", &R::suggested_file_name),
                   optional("pageRects", &R::page_rects));
};

}  // namespace vexo::json

namespace vexo::desktop {

inline constexpr auto kPrintStudioCommands =
    commands::family_table<context::CommandFamily::NativeDocuments>(
        commands::body<export_print_studio_pdf>("export_print_studio_pdf"),
        commands::body<print_print_studio>("print_print_studio"));

}  // namespace vexo::desktop
