#pragma once

// One-page PDFs made with libqpdf, as a platform's PDF capture hands them over. For tests and
// benchmarks that link libqpdf.

#include <fmt/format.h>

#include <qpdf/Buffer.hh>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFPageDocumentHelper.hh>
#include <qpdf/QPDFPageObjectHelper.hh>
#include <qpdf/QPDFWriter.hh>
#include <string>
#include <string_view>

namespace vexo::test_support {

// A page of `width` by `height` points that shows `text` near its top left corner in Helvetica.
inline std::string text_page(double width, double height, std::string_view text) {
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
  page.replaceKey("/Contents", pdf.newStream(fmt::format("BT /F1 12 Tf 10 {} Td ({}) Tj ET",
                                                         height - 30, text)));
  QPDFPageDocumentHelper(pdf).addPage(QPDFPageObjectHelper(pdf.makeIndirectObject(page)), false);
  QPDFWriter writer(pdf);
  writer.setOutputMemory();
  writer.write();
  auto buffer = writer.getBufferSharedPointer();
  return std::string(reinterpret_cast<const char*>(buffer->getBuffer()), buffer->getSize());
}

}  // namespace vexo::test_support
