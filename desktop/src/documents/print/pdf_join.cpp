/*
 * Turns one captured PDF page that shows a whole print layout into a document with a page for each
 * requested rectangle, and writes it to disk. Rectangles are in CSS pixels from the layout's top
 * left, while PDF space counts upwards from the bottom left, so placing a page includes a vertical
 * flip of the origin. The layout is copied once as a form, and each page draws that same form
 * shifted, with its page box cutting off the rest. Names, rectangles and destinations are checked
 * by separate functions that the caller runs before cutting. No state is kept between calls, and
 * failures come back as text.
 */
#include "documents/print/pdf_join.hpp"

#include <fcntl.h>
#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <exception>
#include <memory>
#include <qpdf/Buffer.hh>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFMatrix.hh>
#include <qpdf/QPDFPageDocumentHelper.hh>
#include <qpdf/QPDFPageObjectHelper.hh>
#include <qpdf/QPDFWriter.hh>

#include "documents/export_commands.hpp"
#include "support/store_files.hpp"
#include "vexo/foundation/system_error.hpp"
#include "vexo/foundation/text.hpp"

namespace vexo::desktop {
namespace {

// Ignores case, so "Plan.PDF" needs no second extension. The casts matter because std::tolower is
// undefined for negative char values, which bytes of UTF-8 text can be.
bool ends_with_pdf(std::string_view name) {
  if (name.size() < 4) return false;
  auto tail = name.substr(name.size() - 4);
  return tail[0] == '.' && std::tolower(static_cast<unsigned char>(tail[1])) == 'p' &&
         std::tolower(static_cast<unsigned char>(tail[2])) == 'd' &&
         std::tolower(static_cast<unsigned char>(tail[3])) == 'f';
}

// An origin may be 0 but a side may not, and both have upper limits. NaN and infinity are refused
// here, before any rounding or matrix arithmetic.
bool rect_in_bounds(const ExportPrintPdfPageRect& rect) {
  const auto side = [](double value) {
    return std::isfinite(value) && value > 0 && value <= kMaxPageSidePixels;
  };
  const auto origin = [](double value) {
    return std::isfinite(value) && value >= 0 && value <= kMaxPageOriginPixels;
  };
  return origin(rect.x) && origin(rect.y) && side(rect.width) && side(rect.height);
}

std::string qpdf_text(const std::exception& failure) {
  return failure.what();
}

// The rectangle that the form shows on the page: its bounding box under its own matrix.
QPDFObjectHandle::Rectangle visible_box(QPDFObjectHandle form) {
  // Without a valid matrix the box is used as it stands. With one, the transformed box is what
  // counts: a quarter turn makes a 600 by 800 box 800 by 600.
  auto dict = form.getDict();
  auto box = dict.getKey("/BBox").getArrayAsRectangle();
  auto matrix = dict.getKey("/Matrix");
  if (!matrix.isMatrix()) return box;
  return QPDFMatrix(matrix.getArrayAsMatrix()).transformRectangle(box);
}

std::unexpected<std::string> unreadable(std::string_view reason) {
  return std::unexpected(fmt::format("failed to read captured PDF: {}", reason));
}

// Adds the page of `rect`: the layout, shared as the form `layout` whose visible box is
// `shown` and whose points stand for `pixels_per_point` CSS pixels each, placed so that the
// rectangle's top left corner is the page's.
void add_page(QPDF& cut, QPDFObjectHandle layout, const QPDFObjectHandle::Rectangle& shown,
              double pixels_per_point, const ExportPrintPdfPageRect& rect) {
  const double width = std::max(rect.width, 1.0);
  const double height = std::max(rect.height, 1.0);
  // Layout pixel (px, py), counted from its top left, lands on (px - x, height - (py - y)).
  QPDFMatrix place;
  // The step written last applies to a point first: move the layout's top left to the origin,
  // scale to pixels, then move the rectangle into place. With 2 pixels per point, a shown box of
  // 300 by 400 and a rectangle at y 400 of height 400, the point (0, 200) goes to (0, -200), (0,
  // -400) and finally (0, 400), the page's top left.
  place.translate(-rect.x, height + rect.y);
  place.scale(pixels_per_point, pixels_per_point);
  place.translate(-shown.llx, -shown.ury);
  auto content = fmt::format("q {} cm /Fx0 Do Q\n", place.unparse());

  auto resources = QPDFObjectHandle::newDictionary();
  auto xobjects = QPDFObjectHandle::newDictionary();
  xobjects.replaceKey("/Fx0", layout);
  resources.replaceKey("/XObject", xobjects);
  auto page = QPDFObjectHandle::newDictionary();
  page.replaceKey("/Type", QPDFObjectHandle::newName("/Page"));
  // One CSS pixel becomes one point of page size. The form still draws the whole layout, and this
  // box hides what lies outside the rectangle.
  page.replaceKey("/MediaBox",
                  QPDFObjectHandle::newArray(QPDFObjectHandle::Rectangle(0, 0, width, height)));
  page.replaceKey("/Resources", resources);
  page.replaceKey("/Contents", cut.newStream(content));
  // False appends the page at the end, so the pages follow the order of the rectangles.
  QPDFPageDocumentHelper(cut).addPage(QPDFPageObjectHelper(cut.makeIndirectObject(page)), false);
}

}  // namespace

// For example, " Plan:  A/B " becomes "Plan- A-B.pdf". A suggestion of nothing but white space
// stays empty and gains no extension, which leaves a fallback name to the caller.
std::string sanitize_pdf_file_name(std::string_view suggested) {
  std::string replaced;
  for (char c : suggested) {
    replaced += (c == '/' || c == ':' || c == '\\' || c == '\0') ? '-' : c;
  }
  // White space runs, Unicode's included, become single spaces between the pieces.
  std::string joined;
  std::string_view rest = replaced;
  bool space_pending = false;
  while (!rest.empty()) {
    // A byte that does not decode as UTF-8 is copied unchanged and skipped singly, so the loop
    // advances on malformed text too.
    auto decoded = decode_utf8(rest);
    const std::size_t length = decoded ? decoded->length : 1;
    if (decoded && is_white_space(decoded->code_point)) {
      // White space is remembered, not written. Leading space is dropped as nothing precedes it,
      // and trailing space because no piece follows.
      space_pending = !joined.empty();
    } else {
      if (space_pending) joined += ' ';
      space_pending = false;
      joined += rest.substr(0, length);
    }
    rest.remove_prefix(length);
  }
  if (!joined.empty() && !ends_with_pdf(joined)) joined += ".pdf";
  return joined;
}

std::expected<std::vector<ExportPrintPdfPageRect>, std::string> sanitize_page_rects(
    std::span<const ExportPrintPdfPageRect> rects) {
  if (rects.size() > kMaxPrintPages) {
    return std::unexpected(
        std::string("Native PDF export supports at most 512 pages. Split this print packet."));
  }
  std::vector<ExportPrintPdfPageRect> normalised;
  normalised.reserve(rects.size());
  for (std::size_t i = 0; i < rects.size(); ++i) {
    const auto& rect = rects[i];
    if (!rect_in_bounds(rect)) {
      return std::unexpected(fmt::format(
          "Page {} exceeds native PDF capture bounds. Use a smaller page or split the print "
          "packet.",
          i + 1));
    }
    // Origins round down and sizes up to whole pixels: x 10.6 with width 100.2 becomes 10 and 101.
    // A side above 0 thus ends up at least 1.
    normalised.push_back(
        {std::floor(rect.x), std::floor(rect.y), std::ceil(rect.width), std::ceil(rect.height)});
  }
  if (normalised.empty()) {
    return std::unexpected(std::string("No printable pages were available for native PDF export."));
  }
  return normalised;
}

std::expected<std::filesystem::path, std::string> print_destination(std::string_view answer) {
  auto chosen = dialog_answer_path(answer);
  if (!chosen) {
    return std::unexpected("could not resolve PDF destination: the answer is not a file path: " +
                           lossy_utf8(answer));
  }
  std::filesystem::path path(std::move(*chosen));
  const auto name = path.filename().string();
  if (name.empty() || name == "." || name == "..") {
    return std::unexpected(std::string("could not resolve PDF destination: it names no file"));
  }
  // A dot in first place starts a hidden name and not an extension, so ".plan" becomes ".plan.pdf"
  // while "plan.txt" becomes "plan.pdf".
  const auto dot = name.rfind('.');
  const bool has_extension = dot != std::string::npos && dot > 0;
  if (has_extension && name.substr(dot + 1) == "pdf") return path;
  path.replace_filename((has_extension ? name.substr(0, dot) : name) + ".pdf");
  // Reached when the name differs from the one chosen, even if just by case, as "plan.PDF" turning
  // into "plan.pdf". The dialog's confirmation does not cover the new name.
  if (auto refused = refuse_unconfirmed_replacement(path); !refused) {
    return std::unexpected(std::move(refused.error()));
  }
  return path;
}

// The size that holds all rectangles, measured from the layout's origin: 800 by 1000 at y 0 and
// 800 by 600 at y 1000 give 800 by 1600.
ExportPrintPdfPageRect layout_extent(std::span<const ExportPrintPdfPageRect> rects) {
  ExportPrintPdfPageRect extent;
  for (const auto& rect : rects) {
    extent.width = std::max(extent.width, rect.x + rect.width);
    extent.height = std::max(extent.height, rect.y + rect.height);
  }
  return extent;
}

// `layout_width` is the width in CSS pixels that the capture represents. A layout of 800 pixels
// captured 600 points wide gives about 1.33 pixels per point, and the same factor serves the
// height.
std::expected<std::string, std::string> cut_pdf_pages(
    std::string_view layout, double layout_width, std::span<const ExportPrintPdfPageRect> rects) {
  // The captured document stays open until the cut is written: its streams are copied only
  // then.
  QPDF captured;
  QPDF cut;
  try {
    cut.emptyPDF();
    captured.setSuppressWarnings(true);
    captured.processMemoryFile("captured layout", layout.data(), layout.size());
    auto pages = QPDFPageDocumentHelper(captured).getAllPages();
    if (pages.empty()) return unreadable("it contains no pages");
    auto form = pages.front().getFormXObjectForPage();
    const auto shown = visible_box(form);
    // Written as a negation so that NaN is refused as well. The width is the divisor of the scale
    // below, so it must be above zero.
    if (!(shown.urx - shown.llx > 0) || !(shown.ury - shown.lly > 0)) {
      return unreadable("its page is empty");
    }
    // The capture's width stands for the layout's width, whatever the platform's scale.
    const double pixels_per_point = layout_width / (shown.urx - shown.llx);
    // Copied once, outside the loop. The pages refer to this one object, so the output does not
    // grow by a full layout for each page.
    auto shared = cut.copyForeignObject(form);
    for (const auto& rect : rects) add_page(cut, shared, shown, pixels_per_point, rect);
  } catch (const std::exception& failure) {
    return unreadable(qpdf_text(failure));
  }
  // A separate block, so that failures while writing are told apart from an unreadable capture.
  try {
    QPDFWriter writer(cut);
    writer.setOutputMemory();
    writer.write();
    auto buffer = writer.getBufferSharedPointer();
    return std::string(reinterpret_cast<const char*>(buffer->getBuffer()), buffer->getSize());
  } catch (const std::exception& failure) {
    return std::unexpected("failed to write PDF: " + qpdf_text(failure));
  }
}

std::expected<void, std::string> write_pdf(const std::filesystem::path& destination,
                                           std::string_view bytes) {
  auto parent = destination.parent_path();
  // A bare file name has an empty parent, which open() would reject; it means the current
  // directory.
  if (parent.empty()) parent = ".";
  files::Fd dir(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return std::unexpected("failed to write PDF: " + os_error_description(errno));
  auto placed =
      place_file(dir, destination.filename().string(), as_bytes(bytes), 0666, Placement::Replace);
  if (!placed) return std::unexpected(with_cause("failed to write PDF: ", placed.error().error));
  return {};
}

// The cut is finished in memory before the destination is touched, so a capture that cannot be
// read leaves an existing file as it was.
std::expected<void, std::string> cut_pdf_pages_to_path(
    std::string_view layout, double layout_width, std::span<const ExportPrintPdfPageRect> rects,
    const std::filesystem::path& destination) {
  auto cut = cut_pdf_pages(layout, layout_width, rects);
  if (!cut) return std::unexpected(std::move(cut.error()));
  return write_pdf(destination, *cut);
}

}  // namespace vexo::desktop
