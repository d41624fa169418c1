/*
 * Pins the template rules to exact results: which coordinates, versions, paths, slugs and digests
 * are accepted, and the wording of refusals. Tables of inputs run through one rule at a time, and
 * a mismatch prints the input or its expected form. Refusals are compared as whole strings, so
 * rewording a message in the rules breaks these tests. Several inputs carry more than one fault,
 * which also fixes the order in which the rules check.
 */
#include "vexo/ns_templates/rules.hpp"

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <utility>

namespace vexo::ns_templates {
namespace {

// Error text puts this before the message, so the tables below list only the part that differs.
constexpr std::string_view kInvalid = "invalid template data: ";

// A success becomes "ok", which cannot equal an expected refusal because those start with
// kInvalid. An input accepted by mistake therefore shows as a readable mismatch, and error() is
// read only on failure.
std::string failure_of(const Status& status) {
  return status ? std::string("ok") : status.error().text();
}

TEST(TemplateCoordinate, ParsesAndPrintsBack) {
  for (std::string_view text : {"template:acme/starter@1.0.0", "template:0a.b_c-d/9x@0.0.0"}) {
    auto parsed = TemplateCoordinate::parse(text);
    // ASSERT leaves the test here on failure, since the next line dereferences the result. The
    // streamed error is evaluated only when the assertion fails.
    ASSERT_TRUE(parsed) << parsed.error().text();
    EXPECT_EQ(parsed->text(), text);
  }
  auto parsed = TemplateCoordinate::parse("template:acme/starter@1.0.0");
  // Compares the parts, because a parser that cut the text in the wrong place could still print it
  // back whole. The extra parentheses keep the commas inside the braces from splitting the macro's
  // arguments.
  EXPECT_EQ(*parsed, (TemplateCoordinate{"acme", "starter", "1.0.0"}));
}

TEST(TemplateCoordinate, RefusesEachFaultWithItsText) {
  const std::string p128(128, 'p');
  const struct {
    // Owning strings, because some inputs are concatenated from p128 and a view would outlive the
    // temporary.
    std::string text;
    std::string message;
  } cases[] = {
      {"template:acme/starter", "template coordinate must contain @version"},
      {"Template:acme/starter@1.0.0", "template coordinate must begin with template:"},
      {"template:", "template coordinate must begin with template:"},
      {"templat", "template coordinate must begin with template:"},
      {"template:acme@1.0.0", "template coordinate must be template:publisher/name@version"},
      {"template:/starter@1.0.0", "template coordinate must be template:publisher/name@version"},
      {"template:acme/@1.0.0", "template coordinate must be template:publisher/name@version"},
      {"template:a/b/c@1.0.0", "template coordinate must be template:publisher/name@version"},
      {"template:Acme/starter@1.0.0",
       "template publisher must be 1..=128 canonical lowercase ASCII characters"},
      {"template:-acme/starter@1.0.0",
       "template publisher must be 1..=128 canonical lowercase ASCII characters"},
      {"template:" + p128 + "p/starter@1.0.0",
       "template publisher must be 1..=128 canonical lowercase ASCII characters"},
      {"template:acme/starter@1.0.0@2",
       "template name must be 1..=128 canonical lowercase ASCII characters"},
      {"template:acme/starter@", "template major version must be canonical unsigned decimal"},
  };
  for (const auto& c : cases) {
    auto parsed = TemplateCoordinate::parse(c.text);
    ASSERT_FALSE(parsed) << c.text;
    EXPECT_EQ(parsed.error().text(), std::string(kInvalid) + c.message) << c.text;
  }
  // 128 characters pass while the table's 129 fail, so the limit is inclusive.
  EXPECT_TRUE(TemplateCoordinate::parse("template:" + p128 + "/starter@1.0.0"));
}

// Each component must fit 64 bits: 18446744073709551615 is the largest such value and one more is
// refused. A missing component counts as a bad number, so "1.0" blames the patch part. Only a
// fourth component gives the count message, even an empty one as in "1.0.0.".
TEST(TemplateVersion, AcceptsCanonicalAndNamesTheFailingPart) {
  EXPECT_TRUE(validate_version("0.0.0"));
  EXPECT_TRUE(validate_version("18446744073709551615.0.0"));
  const struct {
    std::string_view text;
    std::string_view message;
  } cases[] = {
      {"01.0.0", "template major version must be canonical unsigned decimal"},
      {"18446744073709551616.0.0", "template major version must be canonical unsigned decimal"},
      {"+1.0.0", "template major version must be canonical unsigned decimal"},
      {"1.0", "template patch version must be canonical unsigned decimal"},
      {"1.x.0", "template minor version must be canonical unsigned decimal"},
      {"1.0.0-beta", "template patch version must be canonical unsigned decimal"},
      {"1.0.0.0", "template version must have exactly three components"},
      {"1.0.0.", "template version must have exactly three components"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(failure_of(validate_version(c.text)), std::string(kInvalid) + std::string(c.message))
        << c.text;
  }
}

TEST(TemplatePath, AcceptsPortablePaths) {
  // The longest segment allowed; 256 characters are refused in the next test.
  const std::string segment255(255, 's');
  // Near misses of the reserved names. Device names and ".git" match as whole words, so "com10",
  // "console" and ".github" pass, and "vexo-template.json" is refused at the root but allowed
  // below a directory.
  for (std::string path : {std::string("README.md"), std::string("src/main.typ"), std::string("~"),
                           std::string("docs/vexo-template.json"), segment255,
                           std::string(".github/ci.yml"), std::string("com10.txt"),
                           std::string("com0"), std::string("console.txt"), std::string(".gitx")}) {
    EXPECT_TRUE(validate_template_path(path)) << path;
  }
}

// Two checks with separate messages: first the path as a whole, then its segments. 513 letters
// also exceed the segment limit but get the first message, so the whole-path check must stay
// ahead.
TEST(TemplatePath, RefusesWithTheWholePathQuoted) {
  const auto stage1 = [](std::string_view p) {
    return std::string(kInvalid) + "template path " + quoted(p) +
           " is not a safe portable relative path";
  };
  const auto stage2 = [](std::string_view p) {
    return std::string(kInvalid) + "template path " + quoted(p) +
           " contains a non-portable segment";
  };
  for (std::string path :
       {std::string(""), std::string(513, 'a'), std::string("/a"), std::string("a/"),
        std::string("VEXO-TEMPLATE.json"), std::string("vexo-template-release.json"),
        std::string("a b"), std::string("a\\b"), std::string("caf\xc3\xa9")}) {
    EXPECT_EQ(failure_of(validate_template_path(path)), stage1(path)) << path;
  }
  // These pass the whole-path check and fail on one segment. The device name is what stands before
  // the first dot, in either case: "nul.tar.gz" is refused as "nul", where cutting at the last dot
  // would leave "nul.tar".
  for (std::string path : {std::string("a//b"), std::string("a/./b"), std::string("a/../b"),
                           std::string("a./b"), std::string("CON"), std::string("docs/nul.tar.gz"),
                           std::string("Lpt9.txt"), std::string(".GIT/config"),
                           std::string("x/.svn"), std::string(".hg"), std::string(256, 's')}) {
    EXPECT_EQ(failure_of(validate_template_path(path)), stage2(path)) << path;
  }
  // Written out literally because the loops build their expected text with quoted() too, so a
  // change there would move both sides together.
  EXPECT_EQ(stage2("a//b"),
            std::string(kInvalid) + "template path \"a//b\" contains a non-portable segment");
}

TEST(TemplateSlug, SingleHyphensBetweenLowerCaseWords) {
  for (std::string_view slug : {"energy", "oil-and-gas", "a1-b2"}) {
    EXPECT_TRUE(canonical_template_metadata_slug(slug)) << slug;
  }
  // A named string outlives the loop, so the view of it in the list stays valid. Its letters are
  // all allowed, so only its length can refuse it.
  const std::string long_slug(129, 'a');
  for (std::string_view slug :
       {std::string_view(""), std::string_view("-a"), std::string_view("a-"),
        std::string_view("a--b"), std::string_view("Energy"), std::string_view("a_b"),
        std::string_view(long_slug)}) {
    EXPECT_FALSE(canonical_template_metadata_slug(slug)) << slug;
  }
}

TEST(TemplateDigest, EmptyInputAndCanonicalForm) {
  const auto empty = sha256_digest(std::string_view());
  EXPECT_EQ(empty, "sha256:e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_TRUE(is_canonical_digest(empty));
  // One hex letter in upper case is enough to lose the canonical form.
  EXPECT_FALSE(is_canonical_digest(
      "sha256:E3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"));
  // Drops the seven characters of "sha256:"; bare hex is not a digest here.
  EXPECT_FALSE(is_canonical_digest(empty.substr(7)));
}

TEST(TemplateText, QuotedFormAndDisplay) {
  EXPECT_EQ(quoted("a\"b\\c\t\r\n"), R"("a\"b\\c\t\r\n")");
  // The length is given explicitly because a view built from the pointer alone would stop at the
  // leading NUL. NUL has a short escape, while other control characters use lower-case hex without
  // leading zeros.
  EXPECT_EQ(quoted(std::string_view("\0\x01\x7f", 3)), R"("\0\u{1}\u{7f}")");
  // Well-formed UTF-8 passes through unescaped; the lone lead byte in the table below is escaped
  // by its value.
  EXPECT_EQ(quoted("caf\xc3\xa9"), "\"caf\xc3\xa9\"");
  // Both ends of both control ranges (C0; DEL with C1), and the characters just outside them.
  for (const auto& [value, shown] :
       std::initializer_list<std::pair<std::string_view, std::string_view>>{
           {"\x1f", R"("\u{1f}")"},
           {"Starter Kit", R"("Starter Kit")"},
           {"~", R"("~")"},
           {"\x7f", R"("\u{7f}")"},
           {"\xc2\x80", R"("\u{80}")"},
           {"\xc2\x9f", R"("\u{9f}")"},
           {"\xc2\xa0", "\"\xc2\xa0\""},
           {"\xc2", R"("\u{c2}")"},  // ill-formed: its byte
       }) {
    EXPECT_EQ(quoted(value), shown) << shown;
  }
  // Every kind has its own prefix, spelled out here instead of using kInvalid so that the prefix
  // itself is tested.
  EXPECT_EQ(
      TemplateError(TemplateError::InvalidData, "template coordinate must contain @version").text(),
      "invalid template data: template coordinate must contain @version");
  EXPECT_EQ(TemplateError(TemplateError::PolicyBlocked, "x").text(),
            "template blocked by NS policy: x");
  EXPECT_EQ(TemplateError(TemplateError::NotFound, "x").text(), "template not found: x");
  EXPECT_EQ(TemplateError(TemplateError::Io, "x").text(), "template I/O failed: x");
  EXPECT_EQ(TemplateError(TemplateError::Encoding, "x").text(), "template encoding failed: x");
}

}  // namespace
}  // namespace vexo::ns_templates
