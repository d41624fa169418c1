// A path as a person writes it on a console line: typed, pasted, or dropped from a file manager
// onto the terminal.

#include "app/console_path.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace vexo::desktop {
namespace {

TEST(ConsolePath, ALineIsOnePathAsAShellOrADropWritesIt) {
  struct Case {
    std::string_view line;
    std::string_view path;
  };
  for (const auto& [line, path] : std::vector<Case>{
           {"~/ws", "~/ws"},
           // Spaces inside a path written without quotes are the path's, as ever.
           {"~/my ws", "~/my ws"},
           {"\"~/my ws\"", "~/my ws"},
           {"'~/my ws'", "~/my ws"},
           {"~/my\\ ws", "~/my ws"},
           // White space around the path, as a paste or a drop leaves it, is no part of it.
           {"~/ws ", "~/ws"},
           {" \t~/ws\t \r", "~/ws"},
           {"'/home/ann/my ws' ", "/home/ann/my ws"},
           // Quoted or escaped, white space at either end is the path's.
           {"'~/ws '", "~/ws "},
           {"~/ws\\ ", "~/ws "},
           {"\\ ws", " ws"},
           // A drop of a name with a quote in it, as a terminal quotes it.
           {"'/home/ann/it'\\''s here'", "/home/ann/it's here"},
           {"/home/ann/it\\'s", "/home/ann/it's"},
           {"\"/home/ann/it's\"", "/home/ann/it's"},
           // Quoted parts join the text around them.
           {"~/\"my ws\"/sub", "~/my ws/sub"},
           {"''/tmp", "/tmp"},
           // In double quotes a backslash escapes only ", \, $ and `; in single quotes nothing.
           {R"("/a\"b\\c\$d\`e\f")", R"(/a"b\c$d`e\f)"},
           {R"('/a\b\\c')", R"(/a\b\\c)"},
           {R"(/a\b\\c)", R"(/ab\c)"},
           // No globbing, no variables, no tilde beyond its place: the characters stand.
           {"/tmp/*.txt", "/tmp/*.txt"},
           {"$HOME/ws", "$HOME/ws"},
           {"\"$HOME\"", "$HOME"},
           {"/a\xc2\xa0", "/a\xc2\xa0"},
           // A line of white space only names nothing: it cancels, as an empty one does.
           {"", ""},
           {"   \t", ""},
       }) {
    SCOPED_TRACE(line);
    const auto written = written_path(line);
    ASSERT_TRUE(written) << written.error();
    EXPECT_EQ(written->text, path);
  }
}

TEST(ConsolePath, ABackslashBeforeAFirstTildeMakesItPlain) {
  struct Case {
    std::string_view line;
    std::string_view path;
    bool plain_tilde;
  };
  for (const auto& [line, path, plain_tilde] : std::vector<Case>{
           {"\\~", "~", true},
           {"\\~/ws", "~/ws", true},
           {" \\~/my ws ", "~/my ws", true},
           {"''\\~/ws", "~/ws", true},
           // Bare or quoted, a "~" may stand for the home folder: that is for the caller.
           {"~", "~", false},
           {"~/ws", "~/ws", false},
           {"'~/my ws'", "~/my ws", false},
           {"\"~/my ws\"", "~/my ws", false},
           {"'~'", "~", false},
           // In quotes a backslash before "~" stands, and only a first "~" counts.
           {"\"\\~\"", "\\~", false},
           {"'\\~'", "\\~", false},
           {"~\\~", "~~", false},
           {"/a/\\~", "/a/~", false},
       }) {
    SCOPED_TRACE(line);
    const auto written = written_path(line);
    ASSERT_TRUE(written) << written.error();
    EXPECT_EQ(written->text, path);
    EXPECT_EQ(written->plain_tilde, plain_tilde);
  }
}

TEST(ConsolePath, ALineThatNamesNoOnePathSaysWhy) {
  struct Case {
    std::string_view line;
    std::string_view why;
  };
  constexpr std::string_view kTwo =
      "the line holds more than one path: white space outside quotes parts them";
  for (const auto& [line, why] : std::vector<Case>{
           {"\"~/my ws", "the quote \" is not closed"},
           {"'~/my ws", "the quote ' is not closed"},
           {"/home/ann/it's", "the quote ' is not closed"},
           {R"("/a\")", "the quote \" is not closed"},
           {"'/a'\"", "the quote \" is not closed"},
           {"~/ws\\", "the line ends in a backslash that escapes nothing"},
           {"''", "the quotes hold no path"},
           {"\"\"  ", "the quotes hold no path"},
           {"'/a' '/b'", kTwo},
           {"'/a' /b", kTwo},
           {"/a '/b'", kTwo},
           {"'' /b", kTwo},
           {"~/my ws/'x'", kTwo},
       }) {
    SCOPED_TRACE(line);
    const auto written = written_path(line);
    ASSERT_FALSE(written) << written->text;
    EXPECT_EQ(written.error(), why);
  }
}

}  // namespace
}  // namespace vexo::desktop
