#pragma once

// A peer's answers written in the fuzz input, for the targets whose reader sits behind an
// exchange: answers are separated by a line "%%"; each is a status line of decimal digits,
// header lines "name: value", an empty line and the body. A status that is not a number reads
// as 0, and a missing header block or body as empty, so every input is some series of answers.

#include <charconv>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vexo::fuzz {

struct Answer {
  std::uint16_t status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

// Cuts the first line off `text`, without its line feed.
inline std::string_view take_line(std::string_view& text) {
  const auto end = text.find('\n');
  const auto line = text.substr(0, end);
  text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
  return line;
}

inline Answer answer_of(std::string_view text) {
  Answer answer;
  const auto status = take_line(text);
  std::from_chars(status.data(), status.data() + status.size(), answer.status);
  while (!text.empty()) {
    const auto line = take_line(text);
    if (line.empty()) break;
    const auto colon = line.find(':');
    auto value = colon == std::string_view::npos ? std::string_view() : line.substr(colon + 1);
    if (value.starts_with(' ')) value.remove_prefix(1);
    answer.headers.emplace_back(line.substr(0, colon), value);
  }
  answer.body = text;
  return answer;
}

inline std::vector<Answer> answers_of(std::string_view text) {
  constexpr std::string_view kSeparator = "\n%%\n";
  std::vector<Answer> answers;
  while (true) {
    const auto end = text.find(kSeparator);
    answers.push_back(answer_of(text.substr(0, end)));
    if (end == std::string_view::npos) return answers;
    text.remove_prefix(end + kSeparator.size());
  }
}

}  // namespace vexo::fuzz
