/*
 * Tests safe_archive_path on bare texts and parse_metadata on documents written to a temporary
 * directory. The helpers metadata and entry assemble JSON text, and parse_message turns a parse
 * into a single string, empty for an accepted document, so that a table row is just a document and
 * its expected message. Expected messages are compared in full, so rewording an error or changing
 * the order of the checks shows up here.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <fstream>

#include "vexo/extension_native/capsule.hpp"
#include "vexo/test_support/temp_dir.hpp"

namespace vexo::extension {
namespace {

// A metadata document for `runtime` with extra members and the given entrypoints object.
std::string metadata(
    std::string_view runtime, std::string_view extra,
    std::string_view entrypoints = R"({"run":{"module":"pkg.mod","callable":"main"}})") {
  // Doubled braces are literal ones for fmt. The comma before `extra` is added here, so callers
  // pass members without a leading or trailing comma. The layout also fixes the columns in parse
  // errors: with "pythonAbi":"c" first, the closing quote of "extra" stands at column 87, which
  // one row below expects.
  return fmt::format(
      R"({{"schemaVersion":1,"runtime":"{}","platform":"linux-x86_64"{}{},"entrypoints":{}}})",
      runtime, extra.empty() ? "" : ",", extra, entrypoints);
}

std::string entry(std::string_view name, std::string_view module, std::string_view callable,
                  bool effectful = false) {
  // Gives an object with one member, such as
  // {"run":{"module":"m","callable":"f","effectful":false}}. fmt prints a bool as true or false,
  // which is valid JSON. The texts are inserted without escaping, so a quote or backslash in them
  // would break the document.
  return fmt::format(R"({{"{}":{{"module":"{}","callable":"{}","effectful":{}}}}})", name, module,
                     callable, effectful);
}

// Empty when parse_metadata accepts the document, else its message.
std::string parse_message(std::string_view document) {
  // A new directory for each call keeps one document from affecting the next.
  test_support::TempDir dir("vexo-native-test");
  // The stream is a temporary that is destroyed at the end of this statement, so the text is
  // flushed and the file closed before parse_metadata asks for its size.
  std::ofstream(dir.path() / "vexo-native.json") << document;
  auto result = parse_metadata(dir.path());
  if (result) return "";
  // These checks do not end the function, so the message is still returned and compared when the
  // code or details are wrong.
  EXPECT_EQ(result.error().code, ExtensionErrorCode::ArtifactInvalid);
  EXPECT_TRUE(result.error().details.empty());
  return result.error().message;
}

TEST(SafeArchivePath, AcceptsRelativeNamesAndRefusesEscapes) {
  // These cover a "." and an empty component past the first, a trailing slash, and "...", which is
  // a plain name and not a parent reference.
  for (std::string_view good : {"bin/run", "a/./b", "a//b/", "...", "a"}) {
    auto path = safe_archive_path(good);
    ASSERT_TRUE(path) << good;
    // Guards against normalizing: "a//b/" must come back with the same bytes.
    EXPECT_EQ(path->string(), good);
  }
  struct Case {
    // Owns its bytes so that a row can hold an embedded NUL; std::string("a\0b", 3) needs the
    // explicit length because a plain literal would end at the NUL.
    std::string text;
    std::string_view message;
  };
  // The rows cover the two refusals: bad characters first, then paths that could leave the root.
  // The bytes C2 85 are the UTF-8 form of U+0085, a C1 control, so a check of single bytes below
  // 0x20 would not catch it.
  const Case cases[] = {
      {"", "native capsule path is invalid"},
      {"a\\b", "native capsule path is invalid"},
      {std::string("a\0b", 3), "native capsule path is invalid"},
      {"a\nb", "native capsule path is invalid"},
      {"bin/\x1b[2J", "native capsule path is invalid"},
      {"a\x7f", "native capsule path is invalid"},
      {"a\xc2\x9bJ", "native capsule path is invalid"},  // CSI, the C1 form of ESC [
      {"a\xc2\x85", "native capsule path is invalid"},
      {"/a", "native capsule path escapes its root"},
      {"./a", "native capsule path escapes its root"},
      {".", "native capsule path escapes its root"},
      {"a/..", "native capsule path escapes its root"},
      {"a/../b", "native capsule path escapes its root"},
  };
  for (const auto& c : cases) {
    auto path = safe_archive_path(c.text);
    // Has to stop the test on failure, since error() may only be read when there is no value.
    ASSERT_FALSE(path) << c.text;
    EXPECT_EQ(path.error().message, c.message) << c.text;
  }
}

TEST(NativeMetadata, ReadsTheRecord) {
  test_support::TempDir dir("vexo-native-test");
  // The closing brace of the object built by entry is cut off so that a second member can follow.
  // The result holds b as an object and a as the array ["m","g"], which exercises both written
  // forms of an entrypoint in one document.
  std::ofstream(dir.path() / "vexo-native.json")
      << metadata("rust",
                  R"("targetAbi":"x86_64-linux-gnu","runner":"run","library":null,)"
                  R"("fileAliases":{"lib/b.so":"lib/a.so"})",
                  entry("b", "m", "f", true).substr(0, entry("b", "m", "f", true).size() - 1) +
                      R"(,"a":["m","g"]})");
  auto result = parse_metadata(dir.path());
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_EQ(result->runtime, "rust");
  EXPECT_EQ(result->runner, "run");
  // An explicit null counts as absent. Were it a set value, the rust row would refuse the document
  // for naming a library.
  EXPECT_FALSE(result->library);
  // Neither library file was created, which shows that parse_metadata checks aliases as text only.
  EXPECT_EQ(result->file_aliases.at("lib/b.so"), "lib/a.so");
  // The two-element array leaves out effectful, which falls back to false.
  EXPECT_EQ(result->entrypoints.at("a"), (PythonEntrypoint{"m", "g", false}));
  EXPECT_TRUE(result->entrypoints.at("b").effectful);
}

TEST(NativeMetadata, RulesInTheirOrder) {
  // Fits both rust and ruby, so the rows that use it reach the entrypoint checks.
  const std::string runner_row = R"("targetAbi":"t","runner":"run")";
  struct Case {
    // Owned text, because metadata returns a temporary string that a view would outlive.
    std::string document;
    std::string_view message;  // empty: valid
  };
  // Several rows break two rules at once to pin which is reported. Schema version 0 with an empty
  // platform reports the version, and an empty targetAbi with runner "/abs" reports the runtime
  // row, not the path. The last rows fail while decoding, before validate runs: 4294967296 is one
  // more than a u32 can hold, and the array has nine elements because its entrypoints are missing.
  const Case cases[] = {
      {metadata("python", R"("pythonAbi":"cp312")"), ""},
      {metadata("python", R"("pythonAbi":"cp312","targetAbi":"")"), ""},
      {R"({"schemaVersion":2,"runtime":"python","platform":"p","entrypoints":{}})",
       "native capsule metadata is unsupported"},
      {R"({"schemaVersion":0,"runtime":"python","platform":"","entrypoints":{}})",
       "native capsule metadata is unsupported"},
      {R"({"schemaVersion":1,"runtime":"python","pythonAbi":"c","platform":"","entrypoints":{"a":["m","f"]}})",
       "native capsule metadata requires target identity and entrypoints"},
      {metadata("python", R"("pythonAbi":"c")", "{}"),
       "native capsule metadata requires target identity and entrypoints"},
      {metadata("Python", R"("pythonAbi":"c")"), "native capsule runtime metadata is unsupported"},
      {metadata("python", R"("pythonAbi":"c","runner":"run")"),
       "native capsule runtime metadata is unsupported"},
      {metadata("python", R"("pythonAbi":"c","library":"l.so")"),
       "native capsule runtime metadata is unsupported"},
      {metadata("python", R"("pythonAbi":"")"), "native capsule runtime metadata is unsupported"},
      {metadata("cabi", R"("targetAbi":"t","library":"l.so","runner":"r")"),
       "native capsule runtime metadata is unsupported"},
      {metadata("cabi", R"("targetAbi":"t","library":"../lib.so")"),
       "native capsule path escapes its root"},
      {metadata("cabi", R"("targetAbi":"t","library":"lib\u0000.so")"),
       "native capsule path is invalid"},
      {metadata("rust", R"("targetAbi":"t","runner":"bin/run")"),
       "native runner must be a root-level capsule file"},
      {metadata("rust", R"("targetAbi":"t","runner":"run/")"), ""},
      {metadata("ruby", R"("targetAbi":"t","runner":"bin/run")", entry("run", "Foo::Bar", "main")),
       ""},
      {metadata("jvm", R"("targetAbi":"t","runner":"bin/run")"), ""},
      {metadata("rust", R"("targetAbi":"","runner":"/abs")"),
       "native capsule runtime metadata is unsupported"},
      {metadata("rust", runner_row, entry("run-fast", "m", "f")), ""},
      {metadata("rust", runner_row, entry("_x", "m", "f")), ""},
      {metadata("rust", runner_row, entry("1run", "m", "f")),
       "native entrypoint `1run` is invalid"},
      {metadata("rust", runner_row, entry("", "m", "f")), "native entrypoint `` is invalid"},
      {metadata("rust", runner_row, entry("run.fast", "m", "f")),
       "native entrypoint `run.fast` is invalid"},
      {metadata("python", R"("pythonAbi":"cp312")", entry("run", "pkg.Zlib", "ZipAll")), ""},
      {metadata("rust", runner_row, entry("run", "", "f")), "Python module cannot be empty"},
      {metadata("rust", runner_row, entry("run", "pkg..mod", "f")),
       "Python module segment `` is invalid"},
      {metadata("rust", runner_row, entry("run", "pkg.mod.", "f")),
       "Python module segment `` is invalid"},
      {metadata("rust", runner_row, entry("run", "pkg.2mod", "f")),
       "Python module segment `2mod` is invalid"},
      {metadata("rust", runner_row, entry("run", "pkg.mod", "do-it")),
       "Python callable `do-it` is invalid"},
      {metadata("ruby", runner_row, entry("run", "foo", "f")), "Ruby module `foo` is invalid"},
      {metadata("ruby", runner_row, entry("run", "Foo::", "f")), "Ruby module `Foo::` is invalid"},
      {metadata("ruby", runner_row, entry("run", "::Foo", "f")), "Ruby module `::Foo` is invalid"},
      {metadata("ruby", runner_row, entry("run", "Time::TimeZone", "Zone")), ""},
      {metadata("ruby", runner_row, entry("run", "Foo", "valid?")), ""},
      {metadata("ruby", runner_row, entry("run", "Foo", "save!")), ""},
      {metadata("ruby", runner_row, entry("run", "Foo", "x?!")), ""},
      {metadata("ruby", runner_row, entry("run", "Foo", "?")), "Ruby callable `?` is invalid"},
      {metadata("ruby", runner_row, entry("run", "Foo", "a?b")), "Ruby callable `a?b` is invalid"},
      {metadata("cabi", R"("targetAbi":"t","library":"l.so")", entry("run", "m", "f", true)),
       "vexo:native/cabi@1 admits pure entrypoints only"},
      // The effectful entry sorts after the bad name, so the name decides.
      {metadata("cabi", R"("targetAbi":"t","library":"l.so")",
                R"({"b":{"module":"m","callable":"f","effectful":true},"a.":["m","f"]})"),
       "native entrypoint `a.` is invalid"},
      {metadata("rust", R"("targetAbi":"t","runner":"run","fileAliases":{"a":"b","b":"c"})"),
       "native capsule file aliases must point directly to a distinct regular file"},
      {metadata("rust", R"("targetAbi":"t","runner":"run","fileAliases":{"x":"x/"})"),
       "native capsule file aliases must point directly to a distinct regular file"},
      {metadata("rust", R"("targetAbi":"t","runner":"run","fileAliases":{"a/b":"a/./b"})"),
       "native capsule file aliases must point directly to a distinct regular file"},
      {metadata("rust", R"("targetAbi":"t","runner":"run","fileAliases":{"vexo-native.json":"a"})"),
       "native capsule file aliases must point directly to a distinct regular file"},
      {metadata("rust", R"("targetAbi":"t","runner":"run","fileAliases":{"a":"../b"})"),
       "native capsule path escapes its root"},
      {metadata("python", R"("pythonAbi":"c","extra":1)"),
       "parse native metadata: unknown field `extra`, expected one of `schemaVersion`, "
       "`runtime`, `pythonAbi`, `targetAbi`, `platform`, `runner`, `library`, "
       "`resolutionDigest`, `fileAliases`, `entrypoints` at line 1 column 87"},
      {R"({"schemaVersion":-1})",
       "parse native metadata: invalid value: integer `-1`, expected u32 at line 1 column 19"},
      {R"({"schemaVersion":4294967296})",
       "parse native metadata: invalid value: integer `4294967296`, expected u32 at line 1 "
       "column 27"},
      {R"({"schemaVersion":1,"runtime":"python","platform":"p"})",
       "parse native metadata: missing field `entrypoints` at line 1 column 53"},
      {R"([1,"python","c","","p",null,null,null,{}])",
       "parse native metadata: invalid length 9, expected struct NativeCapsuleMetadata with 10 "
       "elements at line 1 column 41"},
  };
  // Rows are independent, and a failing one prints its document without hiding the rows after it.
  for (const auto& c : cases) EXPECT_EQ(parse_message(c.document), c.message) << c.document;
}

TEST(NativeMetadata, FileMustBeASmallRegularFile) {
  test_support::TempDir dir("vexo-native-test");
  // The directory is still empty, so the status query itself fails and its system error text ends
  // up in the message.
  auto missing = parse_metadata(dir.path());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message,
            "read vexo-native.json: No such file or directory (os error 2)");

  // A directory passes the status query but is not a regular file; it gets the same message as a
  // file that is too large.
  std::filesystem::create_directory(dir.path() / "vexo-native.json");
  EXPECT_EQ(parse_metadata(dir.path()).error().message, "native capsule metadata size is invalid");
  std::filesystem::remove(dir.path() / "vexo-native.json");

  // Padded with spaces after the document: exactly 1 MiB passes, one byte more does not.
  std::string document = metadata("python", R"("pythonAbi":"c")");
  // JSON allows white space after the document, so the padding changes the size and nothing else.
  // This relies on the text being shorter than the limit, as resize would otherwise cut it.
  document.resize(kNativeMetadataMaxBytes, ' ');
  EXPECT_EQ(parse_message(document), "");
  // One byte over the limit is refused from the reported file size, before the file is opened,
  // hence the size message and not a read error.
  document.push_back(' ');
  EXPECT_EQ(parse_message(document), "native capsule metadata size is invalid");
}

}  // namespace
}  // namespace vexo::extension
