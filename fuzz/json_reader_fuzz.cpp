// Feeds arbitrary bytes to the JSON reader: as a value, and as typed records of every member
// kind. Whatever is read must write back to bytes that read to the same thing; a failure must
// carry a position inside the input. And to the writer's string form, which passes over runs
// that need no escape many bytes at a time: it must be the forms of the single bytes joined.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "fuzz_check.hpp"
#include "vexo/foundation/json.hpp"

namespace json = vexo::json;
using vexo::fuzz::check;

namespace {

// Format is written as a JSON string, Dense and Texture are the two forms of Shape, and Document
// holds them all, so one input can reach every reader below.
enum class Format { Onnx, Gguf };

struct File {
  std::string path;
  std::uint64_t size = 0;
  std::optional<std::int64_t> offset;
  bool operator==(const File&) const = default;
};

// As a Shape, this is an object whose "kind" member picks the type: {"kind":"dense","length":3}
// gives a Dense of length 3 with scale left at 0.
struct Dense {
  std::uint32_t length = 0;
  float scale = 0;
  bool operator==(const Dense&) const = default;
};

struct Texture {
  std::uint16_t width = 0;
  // When present, the array has exactly two numbers, unlike the open-ended vector in Document.
  std::optional<std::array<std::uint64_t, 2>> size;
  bool operator==(const Texture&) const = default;
};

using Shape = std::variant<Dense, Texture>;

struct Document {
  std::string name;
  std::optional<Format> format;
  std::vector<File> files;
  std::map<std::string, double> metrics;
  std::optional<Shape> shape;
  json::Value extra;
  std::optional<File> lenient_file;
  bool operator==(const Document&) const = default;
};

}  // namespace

template <>
struct json::Enum<Format> {
  static constexpr std::array values = {std::pair{Format::Onnx, std::string_view{"onnx"}},
                                        std::pair{Format::Gguf, std::string_view{"gguf"}}};
};

template <>
struct json::Record<File> {
  static constexpr std::string_view expectation = "struct File";
  static constexpr auto fields =
      json::fields(required("path", &File::path), defaulted("size", &File::size),
                   optional("offset", &File::offset));
};

template <>
struct json::Record<Dense> {
  static constexpr std::string_view expectation = "struct Dense";
  static constexpr std::string_view tag_value = "dense";
  static constexpr auto fields =
      json::fields(required("length", &Dense::length), defaulted("scale", &Dense::scale));
};

template <>
struct json::Record<Texture> {
  static constexpr std::string_view expectation = "struct Texture";
  static constexpr std::string_view tag_value = "texture";
  static constexpr auto fields =
      json::fields(required("width", &Texture::width), optional("size", &Texture::size));
};

template <>
struct json::Tagged<Shape> {
  static constexpr std::string_view tag = "kind";
  static constexpr std::string_view expectation = "internally tagged enum Shape";
};

template <>
struct json::Record<Document> {
  static constexpr std::string_view expectation = "struct Document";
  // Set on Document alone: members it does not name are accepted and dropped, so the written form
  // may be shorter than the input.
  static constexpr bool deny_unknown_fields = false;
  static constexpr auto fields =
      json::fields(required("name", &Document::name), optional("format", &Document::format),
                   defaulted("files", &Document::files), defaulted("metrics", &Document::metrics),
                   optional("shape", &Document::shape), optional("extra", &Document::extra),
                   optional("lenientFile", &Document::lenient_file).null_refused());
};

namespace {

void check_failure(const json::Error& e, std::size_t size) {
  check(!e.message.empty());
  check(e.line >= 1 && e.line <= size + 1);
  check(e.column <= size);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = vexo::fuzz::text_of(data, size);

  if (auto value = json::parse(text)) {
    const std::string compact = json::write_compact(*value);
    auto again = json::parse(compact);
    // The next line dereferences again, so it relies on check not returning when its condition is
    // false.
    check(again && *again == *value);
    check(json::write_compact(*again) == compact);
    auto pretty = json::parse(json::write_pretty(*value));
    check(pretty && *pretty == *value);
  } else {
    check_failure(value.error(), size);
  }

  std::string whole;
  json::append_string(whole, text);
  std::string joined = "\"";
  // Each byte is written alone, even one inside a multi-byte character, so the writer must give a
  // byte the same form whatever its neighbours are.
  for (std::size_t i = 0; i < text.size(); ++i) {
    std::string one;
    json::append_string(one, text.substr(i, 1));
    // Drops the quotes around the single form. For a quote character the form is the four
    // characters "\"" and the middle two, \", are joined. Empty text skips the loop and leaves
    // just the two quotes.
    joined.append(one, 1, one.size() - 2);
  }
  check(whole == joined + '"');

  if (auto document = json::read_document<Document>(text)) {
    // The comparison starts from the first written form, not from the input: the map sorts its
    // metrics by key and unknown members are gone, so the input itself need not come back.
    const std::string compact = json::to_compact(*document);
    auto again = json::read_document<Document>(compact);
    check(again.has_value());
    check(json::to_compact(*again) == compact);
    // Takes the other route to a record, through a json::Value in place of text, which must accept
    // whatever the text reader accepted.
    auto from_value = json::from_value<Document>(json::to_value(*document));
    check(from_value.has_value());
  } else {
    check_failure(document.error(), size);
  }
  return 0;
}
