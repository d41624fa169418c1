#pragma once

// What Poppler's and qpdf's command-line tools say of a PDF file: its check, its page count,
// its page sizes, its text and a page's pixels. For tests; each answer is nullopt where the tool
// is missing or fails.

#include <unistd.h>

#include <array>
#include <cstdio>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "vexo/foundation/process.hpp"

namespace vexo::test_support {

// The tool's standard output when it exits with status 0.
inline std::optional<std::string> tool_output(const std::string& program,
                                              const std::vector<std::string>& args) {
  const std::string path = "/usr/bin/" + program;
  if (::access(path.c_str(), X_OK) != 0) return std::nullopt;
  Command command(path);
  for (const auto& arg : args) command.arg(arg);
  command.stdout_mode = Stdio::Pipe;
  command.stderr_mode = Stdio::Null;
  auto child = spawn(command);
  if (!child) return std::nullopt;
  std::string out;
  char buffer[4096];
  for (ssize_t got; (got = ::read(child->stdout_pipe.get(), buffer, sizeof buffer)) > 0;) {
    out.append(buffer, static_cast<std::size_t>(got));
  }
  auto status = child->wait();
  if (!status || !status->success()) return std::nullopt;
  return out;
}

inline bool pdf_tools_installed() {
  return ::access("/usr/bin/qpdf", X_OK) == 0 && ::access("/usr/bin/pdfinfo", X_OK) == 0 &&
         ::access("/usr/bin/pdftotext", X_OK) == 0;
}

// `qpdf --check` passes.
inline bool pdf_checks(const std::string& path) {
  return tool_output("qpdf", {"--check", path}).has_value();
}

inline std::optional<int> pdf_page_count(const std::string& path) {
  auto out = tool_output("qpdf", {"--show-npages", path});
  if (!out) return std::nullopt;
  return std::stoi(*out);
}

// Each page's "W x H" in points, as pdfinfo prints it ("816 x 1056").
inline std::vector<std::string> pdf_page_sizes(const std::string& path, int pages) {
  auto out = tool_output("pdfinfo", {"-f", "1", "-l", std::to_string(pages), path});
  std::vector<std::string> sizes;
  if (!out) return sizes;
  std::istringstream lines(*out);
  for (std::string line; std::getline(lines, line);) {
    auto at = line.find(" size: ");
    if (!line.starts_with("Page") || at == std::string::npos) continue;
    auto size = line.substr(line.find_first_not_of(' ', at + 7));
    size = size.substr(0, size.find(" pts"));
    sizes.push_back(size);
  }
  return sizes;
}

// Where a word stands on a page, in points from the page's top left, as pdftotext's boxes say.
struct WordBox {
  double x_min = 0;
  double y_min = 0;
  double x_max = 0;
  double y_max = 0;
};

// The box of the first word `word` on page `page` (1-based).
inline std::optional<WordBox> pdf_word_box(const std::string& path, int page,
                                           const std::string& word) {
  auto number = std::to_string(page);
  auto out = tool_output("pdftotext", {"-bbox", "-f", number, "-l", number, path, "-"});
  if (!out) return std::nullopt;
  auto end = out->find(">" + word + "</word>");
  if (end == std::string::npos) return std::nullopt;
  auto start = out->rfind("<word ", end);
  if (start == std::string::npos) return std::nullopt;
  const auto tag = out->substr(start, end - start);
  auto value = [&](const std::string& key) {
    auto at = tag.find(key + "=\"");
    return at == std::string::npos ? 0.0 : std::stod(tag.substr(at + key.size() + 2));
  };
  return WordBox{value("xMin"), value("yMin"), value("xMax"), value("yMax")};
}

// The text of each page, in page order.
inline std::vector<std::string> pdf_page_texts(const std::string& path, int pages) {
  std::vector<std::string> texts;
  for (int page = 1; page <= pages; ++page) {
    auto number = std::to_string(page);
    texts.push_back(tool_output("pdftotext", {"-f", number, "-l", number, path, "-"}).value_or(""));
  }
  return texts;
}

// A page drawn by pdftoppm at one pixel to the point: pixel (x, y) from the page's top left has
// its red, green and blue at rgb[3 * (y * width + x)].
struct PagePixels {
  int width = 0;
  int height = 0;
  std::string rgb;
  std::array<int, 3> at(int x, int y) const {
    const auto at = 3 * (static_cast<std::size_t>(y) * width + x);
    return {static_cast<unsigned char>(rgb[at]), static_cast<unsigned char>(rgb[at + 1]),
            static_cast<unsigned char>(rgb[at + 2])};
  }
};

// Page `page` (1-based) as pdftoppm draws it at 72 dots to the inch.
inline std::optional<PagePixels> pdf_page_pixels(const std::string& path, int page) {
  auto number = std::to_string(page);
  auto out = tool_output("pdftoppm", {"-r", "72", "-f", number, "-l", number, path});
  if (!out) return std::nullopt;
  // A binary PPM: "P6", the width, the height and the largest value, each after white space,
  // then one white space character and the pixels.
  std::istringstream header(*out);
  std::string magic;
  PagePixels pixels;
  int largest = 0;
  header >> magic >> pixels.width >> pixels.height >> largest;
  if (!header || magic != "P6" || largest != 255 || pixels.width <= 0 || pixels.height <= 0) {
    return std::nullopt;
  }
  const auto start = static_cast<std::size_t>(header.tellg()) + 1;
  const auto size = 3 * static_cast<std::size_t>(pixels.width) * pixels.height;
  if (out->size() < start + size) return std::nullopt;
  pixels.rgb = out->substr(start, size);
  return pixels;
}

}  // namespace vexo::test_support
