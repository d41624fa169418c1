#pragma once

// What an HTTP/1.x request is and where it ends, for a server that holds each request whole
// before any thread of its takes it: its request line, the framing its head declares for the
// body, and an incremental scan of a chunked body that says where it ends. Nothing is decoded; the
// bytes stay as they came, for the parser that serves the request. Lines are taken as a parser that
// splits at a line feed and keeps only lines ending in a carriage return and a line feed takes
// them, so that both read the same header lines.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vexo::http {

// How the body after a request's head is framed.
struct BodyFraming {
  enum class Kind { None, Length, Chunked };
  Kind kind = Kind::None;
  // The body's length, for Kind::Length.
  std::uint64_t length = 0;
};

// Why a request is refused before it is served: the status to answer, and a line that says why.
struct Refusal {
  std::uint16_t status = 400;
  std::string reason;
};

// The request line that begins a head, as views into it.
struct RequestLine {
  // How the target names what is asked for: a path ("/a?b"), an http address
  // ("http://host:port/a?b"), the server as a whole ("*", for OPTIONS) or a place to tunnel to
  // ("host:port", for CONNECT).
  enum class Form { Origin, Absolute, Asterisk, Authority };
  std::string_view method;
  std::string_view target;
  // "HTTP/" with a digit, a dot and a digit; which versions are served is the server's to say.
  std::string_view version;
  Form form = Form::Origin;
  // For Form::Absolute, what follows "http://" up to the path: it stands for the Host.
  std::string_view authority;
  // The path and query: the target in origin form; after the authority in absolute form, where
  // it may be empty or begin with "?"; empty in the other forms.
  std::string_view path;

  // The target as a path, as the absolute form stands for it; empty for the forms without one.
  std::string origin_target() const;
};

// The request line of `head`: its first line, which must end in a carriage return and a line
// feed and be a method (a token), a target without control characters and an HTTP version,
// apart by single spaces. A line that is none, and a target in none of the four forms (an
// absolute one being an http address), are refused (400), each with its reason.
std::expected<RequestLine, Refusal> request_line(std::string_view head);

// The value of the first header line of `head` named `name` (compared without regard to ASCII
// case), without the spaces and tabs around it; nullopt when there is none. `head` is the request
// line and the header lines, with or without the blank line that ends them.
std::optional<std::string_view> request_header(std::string_view head, std::string_view name);
// The values of every header line of `head` named `name`, in their order, taken as
// request_header takes the first.
std::vector<std::string_view> request_header_values(std::string_view head, std::string_view name);

// The framing `head` declares: "Transfer-Encoding: chunked" (its first such line, in any case)
// is chunked, whatever a Content-Length says; any other transfer coding is refused (501); a
// Content-Length of decimal digits is that length, and lines of it that disagree are refused
// (400), as is one that is no length; with neither, the request has no body.
std::expected<BodyFraming, Refusal> request_body_framing(std::string_view head);

// Scans a chunked body as it arrives, piece after piece, and says where it ends: after the chunk
// of size zero, its trailer lines and the blank line that ends them. The chunks' data may come to
// at most `data_cap` bytes, their size lines and the trailers to at most `framing_cap`.
class ChunkedBodyScan {
 public:
  enum class State { More, Ended, Malformed, TooLarge };

  ChunkedBodyScan(std::size_t data_cap, std::size_t framing_cap)
      : data_cap_(data_cap), framing_cap_(framing_cap) {}

  // Takes the next bytes of the body; once Ended, those after the body's end are not taken
  // (scanned() says where it ended). Malformed and TooLarge are final, as Ended is.
  State scan(std::string_view bytes);
  // The bytes of the body taken so far: once Ended, the body's whole length.
  std::size_t scanned() const { return scanned_; }

 private:
  enum class Step { SizeLine, Data, DataEnd, Trailer, Done };

  State line_byte(char c);
  State fail(State state) {
    state_ = state;
    return state;
  }

  std::size_t data_cap_;
  std::size_t framing_cap_;
  Step step_ = Step::SizeLine;
  State state_ = State::More;
  std::size_t scanned_ = 0;
  std::size_t data_ = 0;
  std::size_t framing_ = 0;
  // The line being read (a size line or a trailer), up to its line feed.
  std::string line_;
  // What is left of the chunk being read.
  std::uint64_t chunk_left_ = 0;
};

}  // namespace vexo::http
