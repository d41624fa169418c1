#pragma once

// Print Studio's PDF: the front end lays a print packet out as pages in the workbench window's
// webview and names each page's rectangle; the platform lays the page out once, as the window
// does, and renders all of it that the rectangles cover as one long PDF sheet, which is cut in
// memory into one PDF page per rectangle, and that file replaces the destination whole.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vexo/foundation/json.hpp"

namespace vexo::desktop {

// One page of the packet, in the webview's CSS pixels.
struct ExportPrintPdfPageRect {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
  bool operator==(const ExportPrintPdfPageRect&) const = default;
};

struct ExportPrintPdfResult {
  bool cancelled = false;
  std::optional<std::string> path;
  std::uint64_t byte_count = 0;
};

inline constexpr std::size_t kMaxPrintPages = 512;
inline constexpr double kMaxPageOriginPixels = 1'000'000;
inline constexpr double kMaxPageSidePixels = 20'000;
// A captured page larger than this is not read back.
inline constexpr std::size_t kMaxCapturedPageBytes = 67'108'864;
inline constexpr std::string_view kDefaultPrintFileName = "Vexo print packet.pdf";

// "/", ":", "\" and NUL become "-", white space runs become one space (none at the ends), and a
// name that does not end in ".pdf" (in any letter case) gains it. May be empty.
std::string sanitize_pdf_file_name(std::string_view suggested);

// At most 512 rectangles, each finite, its origin within 0..1,000,000 and its sides above 0
// and at most 20,000; an accepted rectangle is widened to whole pixels (origin floored, sides
// rounded up).
std::expected<std::vector<ExportPrintPdfPageRect>, std::string> sanitize_page_rects(
    std::span<const ExportPrintPdfPageRect> rects);

// The save dialog's answer as a PDF destination: its last component keeps an exact "pdf"
// extension, any other gains or gets "pdf" in its place; a name changed so must not land on an
// existing file that the user never confirmed.
std::expected<std::filesystem::path, std::string> print_destination(std::string_view answer);

// The part of the layout that the rectangles cover: from the layout's top left corner to the
// farthest right and bottom edges of any of them.
ExportPrintPdfPageRect layout_extent(std::span<const ExportPrintPdfPageRect> rects);

// One PDF cut from `layout`, a one-page PDF of the layout whose top left corner is the layout's
// and whose width stands for `layout_width` CSS pixels: page i has the media box [0 0 w h] of
// rectangle i (each side at least 1) and shows what lies in that rectangle at one point to the
// CSS pixel. The pages share the layout's content; it is stored once.
std::expected<std::string, std::string> cut_pdf_pages(
    std::string_view layout, double layout_width, std::span<const ExportPrintPdfPageRect> rects);

// Replaces `destination` whole through a temporary sibling; a failure leaves it as it was.
std::expected<void, std::string> write_pdf(const std::filesystem::path& destination,
                                           std::string_view bytes);

// The cut written to `destination`.
std::expected<void, std::string> cut_pdf_pages_to_path(
    std::string_view layout, double layout_width, std::span<const ExportPrintPdfPageRect> rects,
    const std::filesystem::path& destination);

}  // namespace vexo::desktop

namespace vexo::json {

// An object of the four members (others ignored), or an array of four numbers in this order.
template <>
struct Record<desktop::ExportPrintPdfPageRect> {
  using R = desktop::ExportPrintPdfPageRect;
  static constexpr std::string_view expectation = "struct ExportPrintPdfPageRect";
  static constexpr bool deny_unknown_fields = false;
  static constexpr auto fields =
      json::fields(required("x", &R::x), required("y", &R::y), required("width", &R::width),
                   required("height", &R::height));
};

template <>
struct Record<desktop::ExportPrintPdfResult> {
  using R = desktop::ExportPrintPdfResult;
  static constexpr std::string_view expectation = "struct ExportPrintPdfResult";
  static constexpr auto fields =
      json::fields(required("cancelled", &R::cancelled), required("path", &R::path),
                   required("byteCount", &R::byte_count));
};

}  // namespace vexo::json
