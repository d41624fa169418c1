#include "app/console_path.hpp"

#include <fmt/format.h>

namespace vexo::desktop {
namespace {

// The white space a shell parts words at, and the carriage return and form feeds a paste may
// carry. Unicode's other spaces (a no-break space) may end a file's name, and are kept.
bool is_blank(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}

// Inside double quotes a backslash escapes only these; before any other character it stands.
bool escapable_in_double_quotes(char c) {
  return c == '"' || c == '\\' || c == '$' || c == '`';
}

// The path being read: its text, where its last character that counts ends (one that is not
// white space outside quotes, so that trailing white space can be dropped), and whether white
// space outside quotes stands between two parts of it.
class PathBeingRead {
 public:
  // A character that counts: anything quoted or escaped, or not white space.
  void add(char c) {
    if (blank_pending_) blank_inside_ = true;
    blank_pending_ = false;
    text_.push_back(c);
    counted_ = text_.size();
  }
  // White space outside quotes: kept if more of the path follows it, dropped at either end.
  void add_blank(char c) {
    if (counted_ == 0 && !quoted_) return;
    blank_pending_ = true;
    text_.push_back(c);
  }
  // A pair of quotes, empty or not, makes a path of what they hold.
  void quoted() {
    add_nothing();
    quoted_ = true;
  }
  bool quoted_any() const { return quoted_; }
  bool blank_inside() const { return blank_inside_; }
  bool empty_but_quoted() const { return counted_ == 0 && quoted_; }

  // A character written after a backslash.
  void add_escaped(char c) {
    if (text_.empty() && c == '~') plain_tilde_ = true;
    add(c);
  }

  WrittenPath take() {
    text_.resize(counted_);
    return {std::move(text_), plain_tilde_};
  }

 private:
  // Quotes around nothing still count as a part: the white space before them is inside.
  void add_nothing() {
    if (blank_pending_) blank_inside_ = true;
    blank_pending_ = false;
  }

  std::string text_;
  std::size_t counted_ = 0;
  bool blank_pending_ = false;
  bool blank_inside_ = false;
  bool quoted_ = false;
  bool plain_tilde_ = false;
};

}  // namespace

std::expected<WrittenPath, std::string> written_path(std::string_view line) {
  PathBeingRead path;
  std::size_t at = 0;
  while (at < line.size()) {
    const char c = line[at++];
    if (c == '\\') {
      if (at == line.size()) {
        return std::unexpected(std::string("the line ends in a backslash that escapes nothing"));
      }
      path.add_escaped(line[at++]);
    } else if (c == '\'' || c == '"') {
      const auto closing = [&]() -> std::size_t {
        for (auto end = at; end < line.size(); ++end) {
          if (line[end] == c) return end;
          // A backslash inside double quotes may escape the quote itself.
          if (c == '"' && line[end] == '\\' && end + 1 < line.size()) ++end;
        }
        return std::string_view::npos;
      }();
      if (closing == std::string_view::npos) {
        return std::unexpected(fmt::format("the quote {} is not closed", c));
      }
      for (auto inside = at; inside < closing; ++inside) {
        if (c == '"' && line[inside] == '\\' && escapable_in_double_quotes(line[inside + 1])) {
          ++inside;
        }
        path.add(line[inside]);
      }
      path.quoted();
      at = closing + 1;
    } else if (is_blank(c)) {
      path.add_blank(c);
    } else {
      path.add(c);
    }
  }
  // Without quotes a line is one path, spaces and all; with them it is read as a shell reads it.
  if (path.quoted_any() && path.blank_inside()) {
    return std::unexpected(
        std::string("the line holds more than one path: white space outside quotes parts them"));
  }
  if (path.empty_but_quoted()) return std::unexpected(std::string("the quotes hold no path"));
  return path.take();
}

}  // namespace vexo::desktop
