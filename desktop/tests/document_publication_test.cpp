// Document exports: the format and size checks at their bounds, the proposed file name, the
// destination the dialog's answer makes, and the whole-file write in a real temporary folder.

#include "documents/export_commands.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "vexo/foundation/encoding.hpp"
#include "vexo/test_support/temp_dir.hpp"
#include "vexo/test_support/files.hpp"
#include "vexo/test_support/outcome.hpp"

namespace vexo::desktop {
namespace {

namespace fs = std::filesystem;

// The failure's text, or empty when the outcome succeeded.
using test_support::error_of;

const std::string kWrongFormat =
    "The document export is empty, oversized, or has the wrong format.";
const std::string kUnreadable = "The document export bytes could not be read.";
const std::string kBundleTooLarge = "Publication replay bundle exceeds 4 MiB.";
const std::string kNotABundle = "Choose a Vexo publication replay bundle.";


// Each row pairs a base64 text with the exact refusal it must draw; an empty error means the bytes
// are accepted.
TEST(DocumentExport, DecodeChecksFormatsAndBounds) {
  const std::string bundle =
      R"({"schema":"vexo.publication-bundle/v1","receipt":{"schema":"vexo.publication-receipt/v1"}})";
  struct Case {
    std::string format;
    std::string text;
    std::string error;  // empty: decoded
  };
  // The bundle limit is checked twice. 4 MiB needs at most 5,592,408 base64 characters, so
  // 5,592,409 is refused on length alone, while 4,194,305 spaces encode to exactly 5,592,408
  // characters and are refused only once decoded. The 64 MiB limit works alike: 89,478,488
  // characters pass the length check but decode to 67,108,866 bytes, two too many. "%PDF" fails
  // for want of the dash, and "JVBERi0" is "%PDF-" without its padding.
  const std::vector<Case> cases = {
      {"pdf", base64_encode("%PDF-1.7"), ""},
      {"pdf", base64_encode("%PDF"), kWrongFormat},
      {"docx", base64_encode(std::string("PK\x03\x04rest", 8)), ""},
      {"docx", "", kWrongFormat},
      {"json", base64_encode(" " + bundle + "\n"), ""},
      {"json", base64_encode(R"({"schema":"vexo.publication-bundle/v1","receipt":{}})"),
       kNotABundle},
      {"json", base64_encode(R"({"schema":"vexo.publication-bundle/v1","receipt":[]})"),
       kNotABundle},
      {"json", base64_encode("[1]"), kNotABundle},
      {"json", base64_encode("{"), "Invalid publication replay JSON."},
      {"json", std::string(5'592'409, 'A'), kBundleTooLarge},
      {"json", base64_encode(std::string(4'194'305, ' ')), kBundleTooLarge},
      {"PDF", base64_encode("%PDF-"), "Choose Word, PDF or a publication replay bundle."},
      {"pdf", base64_encode("%PDF-1.7") + "\n", kUnreadable},
      {"pdf", "JVBERi0", kUnreadable},
      {"pdf", std::string(89'478'489, 'A'), "This document export exceeds 64 MiB."},
      // The longest text that can encode 64 MiB is decoded; its bytes are then over the bound.
      {"pdf", std::string(89'478'488, 'A'), kWrongFormat},
  };
  for (const auto& [format, text, error] : cases) {
    auto decoded = decode_export(format, text);
    if (error.empty()) {
      // The streamed text is evaluated only when the expectation fails, so error() is never read
      // from a successful outcome.
      EXPECT_TRUE(decoded) << format << ": " << decoded.error();
    } else {
      // Prints the length rather than the text, which can run to 89 million characters.
      EXPECT_EQ(error_of(decoded), error) << format << " of " << text.size();
    }
  }
  // A bundle-length text is fine for a PDF: it is decoded and its content judged.
  EXPECT_EQ(error_of(decode_export("pdf", std::string(5'592'409, 'A'))), kUnreadable);
}

// The limit of 120 counts characters, not bytes: 119 n's and one two-byte letter survive as 121
// bytes, and the second such letter is cut.
TEST(DocumentExport, TheProposedFileName) {
  const std::string long_name(200, 'n');
  struct Case {
    std::string suggested;
    std::string format;
    std::string proposed;
  };
  // Separators, colons and control characters turn into dashes, while outer spaces, Unicode ones
  // included, and trailing dots are dropped. A name with nothing left becomes "Document", and an
  // extension already there in another case is not doubled. The literal is split after \x85
  // because the following c would otherwise be read as a hex digit.
  const std::vector<Case> cases = {
      {long_name, "pdf", std::string(120, 'n') + ".pdf"},
      {std::string(119, 'n') + "\xC3\xA9\xC3\xA9", "pdf", std::string(119, 'n') + "\xC3\xA9.pdf"},
      {"  Re/port: draft. ", "docx", "Re-port- draft.docx"},
      {"Report.PDF", "pdf", "Report.PDF"},
      {"...", "json", "Document.json"},
      {"", "pdf", "Document.pdf"},
      {"a\tb\xC2\x85"
       "c",
       "pdf", "a-b-c.pdf"},
      {"\xE2\x80\x83name\xE3\x80\x80", "pdf", "name.pdf"},
  };
  for (const auto& [suggested, format, proposed] : cases) {
    EXPECT_EQ(file_name(suggested, format), proposed) << suggested;
  }
}

TEST(DocumentExport, TheDestinationOfTheDialogsAnswer) {
  test_support::TempDir temp{"export-destination"};
  const auto dir = temp.path();
  // The temporary stream closes at the end of this statement, so the file is complete before any
  // answer is checked.
  std::ofstream(dir / "taken.docx") << "old";
  const std::string wrong = "Choose a destination ending in .docx.";
  const std::string unavailable = "The selected document destination is unavailable.";
  struct Case {
    std::string answer;
    std::string path;  // empty: refused with `error`
    std::string error;
  };
  // An answer without an extension gains .docx, so "taken" would land on taken.docx, a file the
  // user did not pick in the dialog; that is refused, whereas naming taken.docx outright is
  // accepted. File URLs are percent-decoded and may name no host or localhost. Joining an empty
  // name leaves a trailing separator and thus no file name.
  const std::vector<Case> cases = {
      {(dir / "new").string(), (dir / "new.docx").string(), ""},
      {(dir / "new.DOCX").string(), (dir / "new.DOCX").string(), ""},
      {(dir / "taken.docx").string(), (dir / "taken.docx").string(), ""},
      {"file://" + (dir / "a%20b.docx").string(), (dir / "a b.docx").string(), ""},
      {"file://localhost" + (dir / "c.docx").string(), (dir / "c.docx").string(), ""},
      {"file://server/share/c.docx", "", unavailable},
      {"https://example.com/c.docx", "", unavailable},
      {(dir / "new.pdf").string(), "", wrong},
      {(dir / "").string(), "", wrong},
      {(dir / "taken").string(), "",
       "A file named taken.docx already exists. Choose it in the save dialog to replace it."},
  };
  for (const auto& [answer, path, error] : cases) {
    auto destination = export_destination(answer, "docx");
    if (path.empty()) {
      EXPECT_EQ(error_of(destination), error) << answer;
    } else {
      ASSERT_TRUE(destination) << answer << ": " << destination.error();
      EXPECT_EQ(destination->string(), path);
    }
  }
  // Working out a destination must leave an existing file's content alone.
  EXPECT_EQ(test_support::read_file(dir / "taken.docx"), "old");
}

TEST(DocumentExport, TheWriteReplacesAFileWholeAndNeverALink) {
  test_support::TempDir temp{"export-write"};
  const auto dir = temp.path();
  std::ofstream(dir / "out.pdf") << "old";
  ASSERT_TRUE(write_export(dir / "out.pdf", as_bytes(std::string_view("%PDF-new"))));
  EXPECT_EQ(test_support::read_file(dir / "out.pdf"), "%PDF-new");

  std::ofstream(dir / "target") << "kept";
  fs::create_symlink(dir / "target", dir / "link.pdf");
  // Both the link and the file behind it must survive the refusal.
  EXPECT_EQ(error_of(write_export(dir / "link.pdf", as_bytes(std::string_view("%PDF-")))),
            "Choose a destination file rather than a symbolic link.");
  EXPECT_EQ(test_support::read_file(dir / "target"), "kept");
  EXPECT_TRUE(fs::is_symlink(dir / "link.pdf"));

  // A bare relative name has an empty parent path.
  EXPECT_EQ(error_of(write_export("out.pdf", {})), "The destination has no parent directory.");
  auto missing = write_export(dir / "none" / "out.pdf", {});
  // Only the fixed prefix is compared; the rest of the message is left open.
  EXPECT_TRUE(error_of(missing).starts_with("Could not prepare the destination: "));
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) {
    names.push_back(entry.path().filename().string());
  }
  // Directory iteration has no set order, so the names are sorted first. The exact list shows that
  // neither the successful write nor the refused ones left an extra file behind, and that the
  // folder "none" was not created.
  std::ranges::sort(names);
  EXPECT_EQ(names, (std::vector<std::string>{"link.pdf", "out.pdf", "target"}));
}

}  // namespace
}  // namespace vexo::desktop
