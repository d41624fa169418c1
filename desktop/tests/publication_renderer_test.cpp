// The renderer check against packaging records and renderer files written by the test (the
// renderer is never run): the record's rules, both bounds at N and N+1, and the digest.

#include "sidecars/renderer_check.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "vexo/foundation/digest.hpp"
#include "vexo/test_support/temp_dir.hpp"

namespace vexo::desktop {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kInput = "input-identity";

class RendererTest : public ::testing::Test {
 protected:
  // Writes the renderer file that every test starts with. No record is written here, so each test
  // that calls check() must write one first.
  RendererTest() {
    fs::create_directories(bin());
    std::ofstream(bin() / "vexo-typst", std::ios::binary) << kRenderer;
  }
  fs::path root() const { return temp_.path(); }
  fs::path bin() const { return temp_.path() / "bin"; }
  void write_record(const std::string& text) const {
    std::ofstream(bin() / "vexo-publication.json", std::ios::binary) << text;
  }
  // Builds a record that is valid by default; each argument replaces one field. The digest brings
  // its own quotation marks, so a case can pass a bare number and test a value that is not a
  // string.
  static std::string record(std::string name = "vexo-typst",
                            std::string version = std::string(kRendererVersion),
                            std::string input = std::string(kInput),
                            std::string digest = "\"" + sha256_hex(kRenderer) + "\"") {
    return R"({"name":")" + name + R"(","schema":"vexo.publication-packaging/v1","inputSha256":")" +
           input + R"(","version":")" + version + R"(","sha256":)" + digest + "}";
  }
  // Folds the three possible results into one string: the renderer's path, "none" if no renderer
  // was selected, or the error text.
  std::string check() const {
    auto selected = selected_renderer(root(), std::string(kInput));
    if (!selected) return selected.error();
    return *selected ? (*selected)->string() : "none";
  }

  static constexpr std::string_view kRenderer = "renderer program";
  test_support::TempDir temp_{"renderer"};
};

TEST_F(RendererTest, WithoutAnInputIdentityNothingIsRead) {
  // The directory does not exist, so the success shows that it was never looked at; "no renderer"
  // is a valid answer here, not an error.
  auto selected = selected_renderer(root() / "missing", std::nullopt);
  ASSERT_TRUE(selected);
  EXPECT_FALSE(*selected);
}

TEST_F(RendererTest, TheRecordsRules) {
  const std::string hash = sha256_hex(kRenderer);
  std::string upper = hash;
  // The cast to unsigned char is needed because toupper is undefined for negative values other
  // than EOF.
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  struct Case {
    std::string record;
    std::string answer;
  };
  // The order of checks shows in the answers: "[]" is valid JSON but has no name, so it fails at
  // the filename. A wrong version and a wrong input share one text, the input is compared with
  // case, and so is the hash. The .exe name is acceptable as a filename and fails only because no
  // such file exists.
  const std::vector<Case> cases = {
      {record(), (bin() / "vexo-typst").string()},
      {record("vexo-typst "), "Invalid publication renderer filename"},
      {record("../vexo-typst"), "Invalid publication renderer filename"},
      {"[]", "Invalid publication renderer filename"},
      {record("vexo-typst", "typst 0.15.1 (9dfd3a09)"),
       "Publication renderer input identity mismatch"},
      {record("vexo-typst", std::string(kRendererVersion), "INPUT-IDENTITY"),
       "Publication renderer input identity mismatch"},
      {record("vexo-typst", std::string(kRendererVersion), std::string(kInput), "1"),
       "Missing publication renderer hash"},
      {record("vexo-typst", std::string(kRendererVersion), std::string(kInput),
              "\"" + upper + "\""),
       "Publication renderer hash mismatch"},
      {record("vexo-typst.exe"), "Publication renderer: No such file or directory"},
      {"{", "EOF while parsing an object at line 1 column 1"},
  };
  for (const auto& [text, answer] : cases) {
    write_record(text);
    EXPECT_EQ(check(), answer) << text;
  }
  // Done after the loop, as every row needs a record. The text now names the metadata, whereas the
  // missing renderer above named the renderer.
  fs::remove(bin() / "vexo-publication.json");
  EXPECT_EQ(check(), "Publication packaging metadata: No such file or directory");
}

TEST_F(RendererTest, BothBoundsAtTheirLimit) {
  const std::string valid = record();
  // JSON allows white space after the value, so padding with spaces changes the size and nothing
  // else: exactly the bound passes.
  write_record(valid + std::string(kPackagingRecordMaxBytes - valid.size(), ' '));
  EXPECT_EQ(check(), (bin() / "vexo-typst").string());
  write_record(valid + std::string(kPackagingRecordMaxBytes + 1 - valid.size(), ' '));
  EXPECT_EQ(check(), "Publication packaging metadata exceeds its bound");

  // Sparse renderers: the largest is digested, one byte more is refused.
  const auto renderer = bin() / "vexo-typst";
  // Growing a file with truncate fills it with zeros without writing them, so the test needs
  // little disk space.
  ASSERT_EQ(::truncate(renderer.c_str(), static_cast<off_t>(kRendererMaxBytes)), 0);
  write_record(record("vexo-typst", std::string(kRendererVersion), std::string(kInput),
                      "\"0000000000000000000000000000000000000000000000000000000000000000\""));
  // Getting as far as the hash comparison proves that a renderer of exactly the largest size
  // passed the bound.
  EXPECT_EQ(check(), "Publication renderer hash mismatch");
  ASSERT_EQ(::truncate(renderer.c_str(), static_cast<off_t>(kRendererMaxBytes + 1)), 0);
  // The record is the same as before, so the one extra byte is the reason for the new answer.
  EXPECT_EQ(check(), "Publication renderer exceeds its bound");
}

}  // namespace
}  // namespace vexo::desktop
