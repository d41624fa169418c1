#pragma once

// What an HTTP/1.x request is and where it ends, for a server that holds each request whole
// before any thread of its takes it, read once as RFC 9112 reads it: where its head ends, its
// request line and header fields, the framing its head declares for the body, and a reading of a
// chunked body that says where it ends and keeps its data. A head is refused, with the status the
// RFC names and a line that says why, where it is malformed. What is read here is the request:
// nothing reads its bytes a second time.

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
  // "HTTP/" with a digit, a dot and a digit; which versions are served is read_request_head's
  // to say.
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

// A header field as its line gives it, as views into the head: the name as it was sent, and the
// value without the spaces and tabs around it.
struct Field {
  std::string_view name;
  std::string_view value;
};

// A request's head as read_request_head reads it.
struct RequestHead {
  RequestLine line;
  // 0 for HTTP/1.0; 1 for HTTP/1.1 and for a later HTTP/1.x, which is read as HTTP/1.1.
  int minor_version = 1;
  // Every header field, in the order of its lines.
  std::vector<Field> fields;
  // The bytes of the head, an empty line before its request line and the one that ends it
  // included: the body begins here.
  std::size_t size = 0;
};

// Where the head that begins `bytes` ends: just past its first empty line after the request
// line, or nullopt while it has not come. A line ends at a line feed, with or without a carriage
// return before it (RFC 9112, 2.2), so "\r\n\r\n", "\n\n" and a mix of the two end a head
// alike. One empty line before the request line is the head's and ends nothing (2.2 lets a
// server ignore it); a second one ends the head, so that bytes of empty lines alone end at once
// ("\r\n\r\n" is a head of its own, which is no request). `scanned` bytes of `bytes` were looked
// at before without an end found there: the search goes on from them.
std::optional<std::size_t> request_head_size(std::string_view bytes, std::size_t scanned = 0);

// The request line of `head`: its first line, which must be a method (a token), a target
// without control characters and an HTTP version, apart by single spaces. A line that is none, a
// target holding a byte outside ASCII (which it sends percent-encoded), a target with a fragment
// ("#"), and a target in none of the four forms (an absolute one being an http address), are
// refused (400), each with its reason.
std::expected<RequestLine, Refusal> request_line(std::string_view head);

// The head that begins `bytes`, read as RFC 9112 reads it (one empty line before its request
// line ignored, and counted in its size), or why it is refused: a request line that is none
// (400), a version other than HTTP/1.x (505), a method that is none of those RFC 9110 defines and
// PATCH (501, methods being case-sensitive); a header line that begins with white space (a
// folded line), has no colon, white space before its colon or a name that is no token, or a value
// holding a NUL; a carriage return that does not end a line; and a Host line given twice, one
// that is not a host with an optional port, or none in an HTTP/1.1 request, and an absolute
// target whose authority is not a host with an optional port (each 400). A head that has not
// ended within `bytes` is refused as cut short (400).
std::expected<RequestHead, Refusal> read_request_head(std::string_view bytes);

// Whether two field names are the same, as they are compared: without regard to ASCII case.
bool same_field_name(std::string_view a, std::string_view b);

// The value of the first field of `head` named `name` (compared without regard to ASCII case);
// nullopt when there is none.
std::optional<std::string_view> request_header(const RequestHead& head, std::string_view name);
// The values of every field of `head` named `name`, in their order.
std::vector<std::string_view> request_header_values(const RequestHead& head, std::string_view name);

// The framing `head` declares. A Transfer-Encoding (every line of it, as one list of codings
// whose empty elements count for nothing, RFC 9110, 5.6.1) frames the body as chunked, whatever a
// Content-Length says, when its one coding is "chunked" (in any case); one over HTTP/1.0, and one
// whose last coding is not chunked, leave the body's end unknown (400, RFC 9112, 6.1 and 6.3);
// one that applies chunked more than once is malformed (400, 6.1); any other coding is refused
// (501). A Content-Length of decimal digits is that length, and lines of it that disagree are
// refused (400), as is one that is no length; with neither, the request has no body.
std::expected<BodyFraming, Refusal> request_body_framing(const RequestHead& head);

// Reads a chunked body as it arrives, piece after piece (RFC 9112, 7.1): it says where the body
// ends (after the chunk of size zero, its trailer lines and the empty line that ends them) and
// keeps the chunks' data, without their framing; trailer fields are checked as header lines are
// and dropped (7.1.2). A size line is the size, which may be written with leading zeros, and
// its extensions as 7.1.1 writes them (each a ";" and a name, perhaps with "=" and a token or a
// quoted string as its value, with spaces and tabs between them), and nothing else. A size line and
// the end of a chunk's data end in a CRLF: a line feed alone, or a carriage return followed by
// anything else, ends neither, for a reader that takes them as line ends would find other chunks in
// the body than a peer that does not (and a request smuggled in them). Trailer lines are field
// lines, and end as a head's do: at a line feed, with or without a carriage return before it. The
// chunks' data may come to at most `data_cap` bytes; a size line, without its CRLF, to at most
// `line_cap` bytes; the size lines, the ends of the chunks' data and the trailers together to at
// most `framing_cap`.
class ChunkedBodyScan {
 public:
  // More: the body goes on; Ended: it has ended; the others are why it is refused: a line that is
  // none of what it must be (Malformed, with why()), data past its cap (TooLarge), a size line
  // past its cap (LineTooLong), and framing past its cap (FramingTooLarge).
  enum class State { More, Ended, Malformed, TooLarge, LineTooLong, FramingTooLarge };

  ChunkedBodyScan(std::size_t data_cap, std::size_t framing_cap, std::size_t line_cap)
      : data_cap_(data_cap), framing_cap_(framing_cap), line_cap_(line_cap) {}

  // Takes the next bytes of the body; once Ended, those after the body's end are not taken
  // (scanned() says where it ended). Every state but More is final.
  State scan(std::string_view bytes);
  // The bytes of the body taken so far: once Ended, the body's whole length as it was sent.
  std::size_t scanned() const { return scanned_; }
  // The chunks' data taken so far, in order.
  const std::string& data() const { return data_; }
  std::string take_data() { return std::move(data_); }
  // Once the state is Malformed, why, in one line that may be sent to the client as it is:
  // "a chunk line of the request's body does not end in CRLF" (a size line ended by a line feed
  // alone, or holding a carriage return that a line feed does not follow), "a chunk's data in the
  // request's body is not followed by CRLF", "a chunk extension of the request's body is not a
  // name with an optional token or quoted value" (what follows a ";" after the size), or "the
  // request's chunked body is malformed" (a size that is no hexadecimal digits, or followed by
  // what is no extension; a trailer that is no field line). Empty in every other state.
  std::string_view why() const { return why_; }

 private:
  enum class Step { SizeLine, SizeLineFeed, Data, DataEnd, DataEndFeed, Trailer };

  void framing_byte(char c);
  void size_line_byte(char c);
  void trailer_byte(char c);
  void size_line();
  void trailer_line();
  // Ends the scan in `state`, or as Malformed for the reason `why`.
  void fail(State state) { state_ = state; }
  void malformed(std::string_view why);

  std::size_t data_cap_;
  std::size_t framing_cap_;
  std::size_t line_cap_;
  Step step_ = Step::SizeLine;
  State state_ = State::More;
  std::size_t scanned_ = 0;
  std::size_t framing_ = 0;
  std::string data_;
  // The line being read (a size line without its CRLF, or a trailer), up to its end.
  std::string line_;
  // What is left of the chunk being read.
  std::uint64_t chunk_left_ = 0;
  // Why the body is malformed, once it is.
  std::string_view why_;
};

}  // namespace vexo::http
