#pragma once

// One-page PDFs made with libqpdf, as a platform's PDF capture hands them over. For tests and
// benchmarks that link libqpdf.

#include <fmt/format.h>

#include <initializer_list>
#include <qpdf/Buffer.hh>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFPageDocumentHelper.hh>
#include <qpdf/QPDFPageObjectHelper.hh>
#include <qpdf/QPDFWriter.hh>
#include <span>
#include <string>
#include <string_view>

namespace vexo::test_support {

// A text on a page: its left edge and its baseline, in points from the page's top left corner.
struct PlacedText {
  double x = 0;
  double baseline = 0;
  std::string_view text;
};

// A page of `width` by `height` points that shows each text in 12-point Helvetica.
inline std::string placed_text_page(double width, double height,
                                    std::span<const PlacedText> texts) {
  QPDF pdf;
  pdf.emptyPDF();
  auto font = pdf.makeIndirectObject(QPDFObjectHandle::parse(
      "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding /WinAnsiEncoding >>"));
  auto fonts = QPDFObjectHandle::newDictionary();
  fonts.replaceKey("/F1", font);
  auto resources = QPDFObjectHandle::newDictionary();
  resources.replaceKey("/Font", fonts);
  auto page = QPDFObjectHandle::newDictionary();
  page.replaceKey("/Type", QPDFObjectHandle::newName("/Page"));
  page.replaceKey("/MediaBox",
                  QPDFObjectHandle::newArray(QPDFObjectHandle::Rectangle(0, 0, width, height)));
  page.replaceKey("/Resources", resources);
  std::string content;
  for (const auto& placed : texts) {
    content += fmt::format("BT /F1 12 Tf {} {} Td ({}) Tj ET\n", placed.x, height - placed.baseline,
                           placed.text);
  }
  page.replaceKey("/Contents", pdf.newStream(content));
  QPDFPageDocumentHelper(pdf).addPage(QPDFPageObjectHelper(pdf.makeIndirectObject(page)), false);
  QPDFWriter writer(pdf);
  writer.setOutputMemory();
  writer.write();
  auto buffer = writer.getBufferSharedPointer();
  return std::string(reinterpret_cast<const char*>(buffer->getBuffer()), buffer->getSize());
}

inline std::string placed_text_page(double width, double height,
                                    std::initializer_list<PlacedText> texts) {
  return placed_text_page(width, height, std::span(texts.begin(), texts.size()));
}

// A page of `width` by `height` points that shows `text` near its top left corner.
inline std::string text_page(double width, double height, std::string_view text) {
  return placed_text_page(width, height, {{10, 30, text}});
}

}  // namespace vexo::test_support
