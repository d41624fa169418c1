/*
 * Launches and stops the desktop's two child processes, the runtime host and the node facade, and
 * talks to the host over hand-written loopback HTTP. spawn_all gathers the launch inputs, starts
 * the host on a reserved port and polls its /healthz, then starts the facade and learns its
 * address from a prefixed line on its standard output. Detached threads copy the children's output
 * to log files or to a BootLogTail, whose entries are added to launch errors. The resulting
 * SidecarState owns both children and stops them in reverse order under one mutex: the facade, the
 * open documents, then the host.
 */
#include "sidecars.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <netdb.h>
#include <netinet/in.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstdlib>
#include <set>
#include <system_error>
#include <thread>

#include "app_paths.hpp"
#include "vexo/foundation/encoding.hpp"
#include "vexo/foundation/files.hpp"
#include "vexo/foundation/json.hpp"
#include "vexo/foundation/random.hpp"
#include "vexo/foundation/text.hpp"

namespace vexo::desktop {

struct ListeningPayload {
  std::string addr;
};

struct OpenDesktopDocument {
  std::string document_id;
};

// The host's answer to GET /desktop/v1/documents; close_open_documents sends one close request for
// each entry.
struct OpenDesktopDocumentsResponse {
  std::vector<OpenDesktopDocument> documents;
};

struct CloseDocumentRequest {
  std::string document_id;
};

}  // namespace vexo::desktop

namespace vexo::json {

template <>
struct Record<desktop::ListeningPayload> {
  static constexpr std::string_view expectation = "struct ListeningPayload";
  // Unknown fields are accepted, so the facade can announce more than its address without failing
  // the launch.
  static constexpr bool deny_unknown_fields = false;
  static constexpr auto fields =
      std::make_tuple(required("addr", &desktop::ListeningPayload::addr));
};

template <>
struct Record<desktop::OpenDesktopDocument> {
  static constexpr std::string_view expectation = "struct OpenDesktopDocument";
  static constexpr bool deny_unknown_fields = false;
  static constexpr auto fields =
      std::make_tuple(required("documentId", &desktop::OpenDesktopDocument::document_id));
};

template <>
struct Record<desktop::OpenDesktopDocumentsResponse> {
  static constexpr std::string_view expectation = "struct OpenDesktopDocumentsResponse";
  static constexpr bool deny_unknown_fields = false;
  static constexpr auto fields =
      std::make_tuple(required("documents", &desktop::OpenDesktopDocumentsResponse::documents));
};

template <>
struct Record<desktop::CloseDocumentRequest> {
  static constexpr std::string_view expectation = "struct CloseDocumentRequest";
  static constexpr auto fields =
      std::make_tuple(required("documentId", &desktop::CloseDocumentRequest::document_id));
};

}  // namespace vexo::json

namespace vexo::desktop {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::string_view kListeningPrefix = "desktop_api_listening:";
// Both a message and a marker: announce_phase sends this text and wait_for_listening_line compares
// against it to recognise a closed output. Using another text in one of the two places would break
// that match.
constexpr std::string_view kStdoutClosed = "stdout closed before listening line";
constexpr std::string_view kNodeLabel = "node facade";
constexpr std::size_t kReadBufferBytes = 8192;
// A child that never ends a line still yields bounded lines.
constexpr std::size_t kMaxCapturedLineBytes = 16 * 1024;
// Random bytes per secret. In hexadecimal they become 64 characters, which clears the 32-byte
// minimum for a signing key.
constexpr std::size_t kSecretBytes = 32;
constexpr std::size_t kMinSigningKeyBytes = 32;
constexpr std::size_t kMinSigningKeyDistinct = 8;
// Counted in bytes, not characters: a path of 4096 bytes is accepted and one of 4097 is refused.
constexpr std::size_t kMaxConfigPathBytes = 4096;
constexpr std::size_t kNodeIdFileMaxBytes = 4096;
constexpr std::size_t kHealthReplyMaxBytes = 64 * 1024;
// Total tries per document, the first included, so there are at most two pauses between them.
constexpr int kCloseAttempts = 3;
constexpr Millis kHealthPollInterval = 100ms;
// Bounds the connection and each single read of a health check. health_attempt allows four times
// this, one second, for the exchange after connecting.
constexpr Millis kHealthSocketTimeout = 250ms;
// The longest wait for a message before the child's exit status is looked at again.
constexpr Millis kListeningPollInterval = 100ms;
// How long a launch whose child exited waits for the child's last output to be captured.
constexpr Millis kExitedOutputWait = 250ms;
// "Connection: close" is needed because read_until_close takes the closing of the connection as
// the end of the reply; a connection kept open would run into the time limit instead.
constexpr std::string_view kHealthRequest =
    "GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";

// ---- Environment and text rules -------------------------------------------------------------

struct EnvText {
  // Together with `utf8`, lets a caller tell an unset variable from one that is set to unusable
  // bytes; `value` holds the raw bytes in the latter case.
  bool present = false;
  bool utf8 = false;
  std::string value;
};

EnvText read_env(const char* name) {
  const char* value = std::getenv(name);
  if (!value) return {};
  // Copied at once, since the pointer from getenv refers to the environment itself and may be
  // invalidated by a later change to it. The UTF-8 check runs before the copy is moved into the
  // result.
  std::string text(value);
  bool utf8 = is_valid_utf8(text);
  return {true, utf8, std::move(text)};
}

// Usable identity or token: set, UTF-8 and not blank.
std::optional<std::string> usable_env(const char* name) {
  // An unset, non-UTF-8 or blank variable gives nullopt, which lets callers move on to the next
  // name. The value comes back without surrounding white space.
  auto env = read_env(name);
  if (!env.present || !env.utf8) return std::nullopt;
  auto trimmed = trim_unicode_whitespace(env.value);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

// Code points of valid UTF-8.
std::vector<char32_t> code_points(std::string_view text) {
  std::vector<char32_t> points;
  for (std::size_t i = 0; i < text.size();) {
    auto lead = static_cast<unsigned char>(text[i]);
    // The lead byte gives the length and its low bits start the value. For the bytes C3 A9 the
    // length is 2, the start is 3, and (3 << 6) | 0x29 gives 0xE9.
    int length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    char32_t point = length == 1   ? lead
                     : length == 2 ? lead & 0x1F
                     : length == 3 ? lead & 0x0F
                                   : lead & 0x07;
    // The size check keeps a sequence cut off at the end of the text from being read past its end.
    for (int k = 1; k < length && i + k < text.size(); ++k)
      point = (point << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
    points.push_back(point);
    i += static_cast<std::size_t>(length);
  }
  return points;
}

// The code points with Unicode's White_Space property. Zero-width characters such as U+200B are
// not among them and count as ordinary text.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// The rule for configuration paths from the environment: absolute, within the size limit and
// without control characters. It expects valid UTF-8 and does not look at the file system, so a
// path that passes may still not exist.
bool follows_config_path_rule(std::string_view path) {
  if (path.size() > kMaxConfigPathBytes || path.empty() || path.front() != '/') return false;
  // Checked by code point because continuation bytes overlap the control range. The letter with
  // the bytes C3 80 is U+00C0 and passes, while a test on single bytes would take 0x80 for a
  // control character.
  auto points = code_points(path);
  return std::none_of(points.begin(), points.end(),
                      [](char32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); });
}

// Whole seconds are written as such: 10000 ms becomes "10s" and 250 ms stays "250ms".
std::string limit_text(Millis limit) {
  if (limit.count() % 1000 == 0) return fmt::format("{}s", limit.count() / 1000);
  return fmt::format("{}ms", limit.count());
}

// Gives the number alone because the messages that use it write "seconds" themselves: 5000 ms
// becomes "5" and 1500 ms becomes "1.5".
std::string seconds_text(Millis limit) {
  if (limit.count() % 1000 == 0) return fmt::format("{}", limit.count() / 1000);
  return fmt::format("{}", static_cast<double>(limit.count()) / 1000.0);
}

std::string trimmed(std::string_view text) {
  return std::string(trim_unicode_whitespace(text));
}

std::expected<Bytes, std::string> entropy(std::size_t count) {
  auto bytes = random_bytes(count);
  if (!bytes) return std::unexpected(os_error_text(bytes.error()));
  return std::move(*bytes);
}

// SipHash-1-3 with a zero key, as a 64-bit number.
std::optional<std::uint64_t> siphash13(ByteView input) {
  EVP_MAC* mac = EVP_MAC_fetch(nullptr, "SIPHASH", nullptr);
  if (!mac) return std::nullopt;
  EVP_MAC_CTX* context = EVP_MAC_CTX_new(mac);
  // The context holds its own reference to the algorithm, so this one can be released before the
  // context is used.
  EVP_MAC_free(mac);
  if (!context) return std::nullopt;
  // OpenSSL's SipHash defaults to a 16-byte result with 2 and 4 rounds. The size and both round
  // counts must therefore be set for an 8-byte SipHash-1-3; the parameters point at these locals,
  // which live until the function returns.
  std::size_t size = 8;
  unsigned int c_rounds = 1;
  unsigned int d_rounds = 3;
  OSSL_PARAM params[] = {OSSL_PARAM_construct_size_t(OSSL_MAC_PARAM_SIZE, &size),
                         OSSL_PARAM_construct_uint(OSSL_MAC_PARAM_C_ROUNDS, &c_rounds),
                         OSSL_PARAM_construct_uint(OSSL_MAC_PARAM_D_ROUNDS, &d_rounds),
                         OSSL_PARAM_construct_end()};
  const unsigned char key[16] = {};
  unsigned char out[8];
  std::size_t out_length = 0;
  bool ok = EVP_MAC_init(context, key, sizeof key, params) == 1 &&
            EVP_MAC_update(context, reinterpret_cast<const unsigned char*>(input.data()),
                           input.size()) == 1 &&
            EVP_MAC_final(context, out, &out_length, sizeof out) == 1 && out_length == 8;
  EVP_MAC_CTX_free(context);
  if (!ok) return std::nullopt;
  std::uint64_t value = 0;
  // Reads the result as a little-endian number by starting at the last byte: out[0] ends up in the
  // lowest eight bits.
  for (int i = 7; i >= 0; --i) value = (value << 8) | out[i];
  return value;
}

// Makes an identity from the hash of the current time, the process id and the data directory. The
// inputs differ from call to call, so the identity is stable only because resolve_node_identity
// writes it to disk.
std::string generated_node_id(const fs::path& app_data_dir) {
  Bytes input;
  auto append_le = [&](std::uint64_t value, int bytes) {
    // Writes the lowest byte first. Bytes beyond the eighth are plain zeros, because shifting a
    // 64-bit value by 64 or more is undefined.
    for (int i = 0; i < bytes; ++i)
      input.push_back(i < 8 ? static_cast<std::byte>(value >> (8 * i)) : std::byte{0});
  };
  auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  // A clock set before 1970 gives a negative count, which is raised to zero here rather than
  // wrapping to a huge number in the unsigned conversion.
  auto nanos = std::max<std::int64_t>(
      0, std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count());
  append_le(static_cast<std::uint64_t>(nanos), 16);  // a 128-bit little-endian count
  append_le(static_cast<std::uint32_t>(::getpid()), 4);
  auto display = app_data_dir.string();
  auto display_bytes = as_bytes(display);
  input.insert(input.end(), display_bytes.begin(), display_bytes.end());
  // Closes the path with a byte that does not occur in UTF-8 text.
  input.push_back(std::byte{0xFF});
  auto hash = siphash13(input);
  // When OpenSSL cannot provide the hash, for example because no loaded provider has SipHash,
  // eight random bytes take its place.
  if (!hash) {
    auto fallback = entropy(8);
    std::uint64_t value = 0;
    if (fallback)
      for (auto byte : *fallback) value = (value << 8) | static_cast<std::uint8_t>(byte);
    hash = value;
  }
  // The number is not padded, so the identity has between 1 and 16 hexadecimal digits: 0x1f gives
  // "desktop-1f".
  return fmt::format("desktop-{:x}", *hash);
}

// ---- Output capture -------------------------------------------------------------------------

// Splits a child stream into lines of bounded length.
class LineReader {
 public:
  // Takes ownership of the descriptor, which closes together with the reader.
  explicit LineReader(UniqueFd fd) : fd_(std::move(fd)) {}

  // The next line without its trailing carriage returns; nullopt at the end of the stream or
  // at a read failure (then `failure` holds its text).
  std::optional<std::string> next_line() {
    while (true) {
      // A view into buffer_, valid only until fill changes the buffer. Each return below copies
      // its line out first.
      std::string_view pending = std::string_view(buffer_).substr(start_);
      if (auto newline = pending.find('\n'); newline != std::string_view::npos) {
        start_ += newline + 1;
        return strip(pending.substr(0, newline));
      }
      // Reached only when no newline is buffered. The first 16384 bytes then go out as a line of
      // their own and the rest stays for the next call. As the newline is looked for first, a line
      // that ends within the latest chunk can be longer than this by less than that chunk.
      if (pending.size() >= kMaxCapturedLineBytes) {
        start_ += kMaxCapturedLineBytes;
        return std::string(pending.substr(0, kMaxCapturedLineBytes));
      }
      // Text after the last newline is still handed out once as a line. start_ then stands at the
      // end of the buffer, so the next call finds nothing pending and returns nullopt.
      if (ended_) {
        if (pending.empty()) return std::nullopt;
        start_ = buffer_.size();
        return strip(pending);
      }
      fill();
    }
  }

  // Bytes already taken from the descriptor but not yet returned as lines. Whoever goes on reading
  // the descriptor directly must handle these first or they are lost. The view ends with the next
  // next_line call that reads.
  std::string_view buffered() const { return std::string_view(buffer_).substr(start_); }
  int fd() const { return fd_.get(); }
  const std::optional<std::string>& failure() const { return failure_; }

 private:
  static std::string strip(std::string_view line) {
    while (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    return std::string(line);
  }

  // Drops the consumed part, then blocks until one read delivers something. Dropping it first
  // keeps the buffer from growing with the whole stream.
  void fill() {
    buffer_.erase(0, start_);
    start_ = 0;
    char chunk[kReadBufferBytes];
    while (true) {
      ssize_t n = ::read(fd_.get(), chunk, sizeof chunk);
      // A read interrupted by a signal has delivered nothing and says nothing about the stream, so
      // it is repeated.
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) failure_ = os_error_text(errno);
      // A failed read and the end of the stream both set ended_, so next_line still gives out the
      // buffered rest before it returns nullopt. Only `failure` tells the two apart.
      if (n <= 0) {
        ended_ = true;
        return;
      }
      buffer_.append(chunk, static_cast<std::size_t>(n));
      return;
    }
  }

  UniqueFd fd_;
  std::string buffer_;
  std::size_t start_ = 0;
  bool ended_ = false;
  std::optional<std::string> failure_;
};

// Feeds one child stream into the tail, on a thread of its own. The weak pointer keeps this thread
// from extending the tail's life, and the loop goes on reading after the tail is gone because a
// child whose pipe nobody empties blocks once it is full.
void line_drain(UniqueFd fd, std::string label, std::weak_ptr<BootLogTail> tail) {
  LineReader reader(std::move(fd));
  while (auto line = reader.next_line()) {
    if (auto held = tail.lock()) held->push(label, lossy_utf8(*line));
  }
  // Reported after the last line has been pushed, so a thread that returns from wait_for_streams
  // because the count dropped finds that line in the tail.
  if (auto held = tail.lock()) held->stream_ended();
}

// Runs `body` on a detached thread. Nobody joins it, so the body must own what it uses or share
// ownership of it. If the system cannot create a thread, the body is destroyed along with the
// descriptor it holds, and the caller gets an error text.
template <class Body>
std::expected<void, std::string> start_thread(std::string_view label, Body body) {
  try {
    std::thread(std::move(body)).detach();
    return {};
  } catch (const std::system_error& error) {
    return std::unexpected(
        fmt::format("failed to start the capture of {}: {}", label, error.what()));
  }
}

std::expected<void, std::string> spawn_selected_drain(UniqueFd fd, std::string label,
                                                      const std::shared_ptr<BootLogTail>& tail,
                                                      std::optional<RotatingWriter> writer,
                                                      std::shared_ptr<WriteErrorSlot> slot) {
  // With a log file the bytes go there as they are. The tail then receives nothing and does not
  // count the stream, so wait_for_streams does not wait for it.
  if (writer) {
    return start_thread(
        label, [fd = std::move(fd), writer = std::move(*writer), slot = std::move(slot)]() mutable {
          drain_file(fd.get(), {}, std::move(writer), *slot);
        });
  }
  std::weak_ptr<BootLogTail> weak = tail;
  // Counted before the thread starts; counting inside the thread would let a waiter see no open
  // stream and return before the first line was captured. The count is taken back below if the
  // thread does not start.
  tail->stream_started();
  auto started = start_thread(label, [fd = std::move(fd), label, weak]() mutable {
    line_drain(std::move(fd), label, weak);
  });
  if (!started) tail->stream_ended();
  return started;
}

// One message from the node facade's standard-output reader: the address or an error text.
class ListeningChannel {
 public:
  // The first message is kept and later ones are dropped, so a receiver sees one settled answer.
  void send(std::expected<std::string, std::string> message) {
    std::lock_guard lock(mutex_);
    if (!message_) message_ = std::move(message);
    changed_.notify_all();
  }
  void close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
    changed_.notify_all();
  }
  // nullopt on time-out; the error "disconnected" when the reader ended without a message.
  std::optional<std::expected<std::string, std::string>> receive(Millis timeout, bool& gone) {
    std::unique_lock lock(mutex_);
    // The predicate makes this return at once when a message came in before the call, and keeps a
    // spurious wake-up from ending the wait early.
    changed_.wait_for(lock, timeout, [&] { return message_.has_value() || closed_; });
    gone = !message_ && closed_;
    // Returns a copy and leaves the message in place, so another receive gives the same answer.
    // wait_for_listening_line depends on this when it goes round its loop again after a closed
    // output.
    return message_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::optional<std::expected<std::string, std::string>> message_;
  bool closed_ = false;
};

// Reads the facade's standard output on its own thread in two phases: up to the announced address,
// then the remaining output for as long as the process writes. One thread does both because the
// text after the announcement may already sit in the same LineReader.
struct ListeningReader {
  std::shared_ptr<BootLogTail> tail;
  Destination destination = Destination::Platform;
  std::optional<RotatingWriter> writer;
  std::shared_ptr<WriteErrorSlot> slot;
  std::shared_ptr<ListeningChannel> channel;

  // The message is sent inside announce_phase and the channel is closed only afterwards, so the
  // receiver sees "gone" only when no message was sent. Copying starts last, as it can go on for
  // the child's whole life.
  void run(UniqueFd fd) {
    const std::string label = std::string(kNodeLabel) + "[stdout]";
    LineReader reader(std::move(fd));
    bool announced = announce_phase(reader, label);
    if (!announced) tail->stream_ended();
    channel->close();
    if (announced) copy_phase(reader, label);
  }

  // Handles output that comes before the address: each line goes to the log file, or else to the
  // tail unless capture is off. The announcement itself is not logged. Returns true only when a
  // valid address was sent.
  bool announce_phase(LineReader& reader, const std::string& label) {
    while (auto raw = reader.next_line()) {
      auto line = lossy_utf8(*raw);
      if (line.starts_with(kListeningPrefix)) return announce(line);
      if (writer) {
        // A failed write is recorded in the slot and reading continues, so a full disk does not
        // keep the address from being found.
        if (auto written = writer->write_all(line + "\n"); !written)
          slot->store("Log capture failed: " + written.error().text);
      } else if (destination != Destination::Off) {
        tail->push(label, line);
      }
    }
    if (reader.failure()) {
      channel->send(std::unexpected("read error: " + *reader.failure()));
    } else {
      channel->send(std::unexpected(std::string(kStdoutClosed)));
    }
    return false;
  }

  // Any announcement settles the launch: a valid one sends the address, and a malformed one sends
  // an error and ends the phase instead of waiting for another line.
  bool announce(std::string_view line) {
    auto payload = trimmed(line.substr(kListeningPrefix.size()));
    auto parsed = json::read_document<ListeningPayload>(payload);
    if (!parsed) {
      channel->send(std::unexpected(
          fmt::format("invalid listening payload `{}`: {}", payload, parsed.error().text())));
      return false;
    }
    // The address becomes the URL under which the desktop reaches the facade, so one that is not
    // loopback is refused here.
    if (!is_loopback_address_with_port(parsed->addr)) {
      channel->send(std::unexpected(
          fmt::format("invalid listening address `{}`: a loopback address with a port is required",
                      parsed->addr)));
      return false;
    }
    channel->send(parsed->addr);
    return true;
  }

  void copy_phase(LineReader& reader, const std::string& label) {
    // The buffered bytes go to the file ahead of what is still in the pipe. They were read
    // together with the announcement and would otherwise be missing from the log.
    if (writer) return drain_file(reader.fd(), reader.buffered(), std::move(*writer), *slot);
    // The stream is still read when capture is off; otherwise the facade would block as soon as
    // the pipe was full.
    if (destination == Destination::Off) return discard_stream(reader.fd());
    while (auto raw = reader.next_line()) tail->push(label, lossy_utf8(*raw));
  }
};

// Waits for the facade's address while also watching for its exit. Each pass checks the deadline,
// then the process, then the channel, so a child that has already exited is reported as such even
// if its address is waiting in the channel.
std::expected<std::string, std::string> wait_for_listening_line(Child& process, UniqueFd output,
                                                                ListeningReader reader,
                                                                Millis limit) {
  // Shared with the reader's thread, which may still be running after this function has returned
  // on a time-out.
  auto channel = std::make_shared<ListeningChannel>();
  reader.channel = channel;
  // Taken before `reader` is moved into the thread, because the error texts below still need the
  // tail.
  auto tail = reader.tail;
  tail->stream_started();
  auto started = start_thread("node facade[stdout]",
                              [reader = std::move(reader), output = std::move(output)]() mutable {
                                reader.run(std::move(output));
                              });
  if (!started) {
    tail->stream_ended();
    return std::unexpected(started.error());
  }
  const auto deadline = SteadyClock::now() + limit;
  while (true) {
    auto now = SteadyClock::now();
    if (now >= deadline)
      return std::unexpected(fmt::format("{} did not announce listening within {}{}", kNodeLabel,
                                         limit_text(limit), format_boot_log_tail(*tail)));
    auto state = process.try_wait();
    if (!state)
      return std::unexpected(
          fmt::format("failed to poll {} status: {}", kNodeLabel, state.error()));
    if (*state) {
      // The exit can be noticed before the capture threads have read the child's last lines. This
      // short wait gives the error text a chance to include them.
      tail->wait_for_streams(kExitedOutputWait);
      return std::unexpected(fmt::format("{} exited before listening line: {}{}", kNodeLabel,
                                         (*state)->text(), format_boot_log_tail(*tail)));
    }
    bool gone = false;
    // Waits for the poll interval or the time left, whichever is shorter. The cast drops
    // fractions, so 1 ms is added: with 0.4 ms left the wait is 1 ms, not zero, and the loop does
    // not spin.
    auto message =
        channel->receive(std::min<Millis>(kListeningPollInterval,
                                          std::chrono::duration_cast<Millis>(deadline - now) + 1ms),
                         gone);
    if (message && *message) return **message;
    if (message) {
      // A closed output usually means an exit; the exit is reported when it follows at once.
      if (message->error() == kStdoutClosed && process.wait_for(kExitedOutputWait)) continue;
      return std::unexpected(
          fmt::format("{} {}{}", kNodeLabel, message->error(), format_boot_log_tail(*tail)));
    }
    // The reader ended without an address or an error text, so further waiting could not bring
    // one.
    if (gone)
      return std::unexpected(fmt::format("{} listening reader disconnected{}", kNodeLabel,
                                         format_boot_log_tail(*tail)));
  }
}

// ---- Raw loopback HTTP ----------------------------------------------------------------------

std::expected<UniqueFd, std::string> connect_with_timeout(std::string_view address,
                                                          Millis timeout) {
  // Splits at the last colon because an IPv6 host contains colons itself: "[::1]:4100" gives
  // "[::1]" and "4100". The brackets are removed below, as getaddrinfo does not accept them.
  auto colon = address.rfind(':');
  if (colon == std::string_view::npos)
    return std::unexpected(std::string("invalid socket address"));
  std::string host(address.substr(0, colon));
  std::string port(address.substr(colon + 1));
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  // Sidecar addresses are literal; nothing is looked up.
  hints.ai_flags = AI_NUMERICSERV | AI_NUMERICHOST;
  addrinfo* results = nullptr;
  if (int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &results); rc != 0)
    return std::unexpected(std::string(::gai_strerror(rc)));
  // Frees the address list on every way out of the function.
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> owned(results, &::freeaddrinfo);
  // The answer if the list has no entries. Otherwise it is replaced by each failure in turn, so
  // the last one is reported.
  std::string cause = os_error_text(ECONNREFUSED);
  for (auto* entry = results; entry; entry = entry->ai_next) {
    // Non-blocking, so that poll can bound the connection; a blocking connect would wait for as
    // long as the system allows. The time limit applies to each entry separately.
    UniqueFd fd(::socket(entry->ai_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd) {
      cause = os_error_text(errno);
      continue;
    }
    if (::connect(fd.get(), entry->ai_addr, entry->ai_addrlen) != 0) {
      if (errno != EINPROGRESS) {
        cause = os_error_text(errno);
        continue;
      }
      pollfd waiting{fd.get(), POLLOUT, 0};
      int ready = ::poll(&waiting, 1, static_cast<int>(timeout.count()));
      if (ready <= 0) {
        cause = os_error_text(ready == 0 ? ETIMEDOUT : errno);
        continue;
      }
      // poll also reports the socket as writable when the connection has failed. Only SO_ERROR
      // tells which of the two happened.
      int error = 0;
      socklen_t length = sizeof error;
      ::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &error, &length);
      if (error != 0) {
        cause = os_error_text(error);
        continue;
      }
    }
    ::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) & ~O_NONBLOCK);
    // The socket is blocking again at this point. send_all and read_until_close rely on that:
    // their waits come from the socket's time-outs, and on a non-blocking socket a reply not yet
    // there would count as an error.
    return fd;
  }
  return std::unexpected(cause);
}

void set_socket_timeouts(int fd, Millis timeout) {
  timeval value{};
  value.tv_sec = static_cast<time_t>(timeout.count() / 1000);
  value.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
  // A zero timeval means no time-out at all, so the shortest one becomes 1 ms. For comparison, 250
  // ms is stored as 0 seconds and 250000 microseconds.
  if (value.tv_sec == 0 && value.tv_usec == 0) value.tv_usec = 1000;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &value, sizeof value);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &value, sizeof value);
}

// Sends in as many parts as the socket takes. The deadline is checked between parts, while a
// single blocked send ends by the time-out that the caller must have set on the socket.
std::expected<void, std::string> send_all(int fd, std::string_view bytes,
                                          SteadyClock::time_point deadline) {
  while (!bytes.empty()) {
    if (SteadyClock::now() >= deadline) return std::unexpected(os_error_text(ETIMEDOUT));
    // Writing to a connection that the peer has closed then fails with EPIPE instead of raising
    // SIGPIPE, which by default would end the desktop process.
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(os_error_text(errno));
    if (n == 0) return std::unexpected(std::string("failed to write whole buffer"));
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// Everything until the peer closes, within the deadline and the cap. No single read waits
// longer than `io_timeout` or past the deadline.
std::expected<std::string, std::string> read_until_close(int fd, std::size_t cap, Millis io_timeout,
                                                         SteadyClock::time_point deadline) {
  std::string reply;
  char chunk[kReadBufferBytes];
  while (true) {
    auto now = SteadyClock::now();
    if (now >= deadline)
      return std::unexpected(
          fmt::format("no complete reply in time: {}", os_error_text(ETIMEDOUT)));
    // Set again before each read because the time left shrinks. Rounding up turns the last 0.3 ms
    // into 1 ms rather than zero.
    set_socket_timeouts(fd, std::min(io_timeout, std::chrono::ceil<Millis>(deadline - now)));
    ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && SteadyClock::now() >= deadline)
      continue;  // the read was cut at the deadline, which the loop reports
    if (n < 0) return std::unexpected(os_error_text(errno));
    if (n == 0) return reply;
    // Checked before appending, so the text held stays within the cap. A reply of exactly `cap`
    // bytes is accepted.
    if (reply.size() + static_cast<std::size_t>(n) > cap)
      return std::unexpected(fmt::format("reply exceeds {} bytes", cap));
    reply.append(chunk, static_cast<std::size_t>(n));
  }
}

// Takes the status from the first line of a reply: "HTTP/1.1 200 OK" splits into "HTTP/1.1", "200"
// and "OK" and gives 200. Fewer than two fields give nullopt.
std::optional<std::uint16_t> status_of(std::string_view head) {
  auto line = head.substr(0, head.find('\n'));
  if (line.ends_with('\r')) line.remove_suffix(1);
  auto points = code_points(line);
  // Fields are separated by runs of white space; the status is the second one.
  std::vector<std::string> fields(1);
  std::size_t at = 0;
  for (auto point : points) {
    // The number of bytes the code point takes in UTF-8, which keeps `at` in step with the line
    // while the loop runs over code points.
    auto length = point < 0x80 ? 1 : point < 0x800 ? 2 : point < 0x10000 ? 3 : 4;
    if (is_white_space(point)) {
      // A new field is begun only after one with text, so several spaces in a row separate fields
      // once.
      if (!fields.back().empty()) fields.emplace_back();
    } else {
      fields.back().append(line.substr(at, static_cast<std::size_t>(length)));
    }
    at += static_cast<std::size_t>(length);
  }
  if (!fields.empty() && fields.front().empty()) fields.erase(fields.begin());
  if (fields.size() < 2 || fields[1].empty()) return std::nullopt;
  std::uint16_t status = 0;
  // The whole field must be a number that fits 16 bits: "200x" leaves text over and "70000"
  // overflows, and both give nullopt.
  auto [end, ec] = std::from_chars(fields[1].data(), fields[1].data() + fields[1].size(), status);
  if (ec != std::errc{} || end != fields[1].data() + fields[1].size()) return std::nullopt;
  return status;
}

// One complete try with a connection of its own; any failure just means not ready yet. Once
// connected, the exchange may take one second, or less when the launch's own limit comes first.
bool health_attempt(std::string_view address, SteadyClock::time_point limit_deadline) {
  auto connection = connect_with_timeout(address, kHealthSocketTimeout);
  if (!connection) return false;
  set_socket_timeouts(connection->get(), kHealthSocketTimeout);
  auto deadline = std::min(limit_deadline, SteadyClock::now() + 4 * kHealthSocketTimeout);
  if (!send_all(connection->get(), kHealthRequest, deadline)) return false;
  auto reply =
      read_until_close(connection->get(), kHealthReplyMaxBytes, kHealthSocketTimeout, deadline);
  // Only status 200 in an HTTP/1.1 status line counts as ready. Another success status such as 204
  // makes the caller go on polling.
  return reply && reply->starts_with("HTTP/1.1 200");
}

// ---- Launches -------------------------------------------------------------------------------

struct LaunchInputs {
  // The identity, the token and the signing key are resolved once per launch and handed to both
  // children, so the two agree on them.
  std::string node_id;
  std::string token;
  std::string signing_key;
  std::shared_ptr<DesktopLogging> logging;
  bool receiving = false;
  std::optional<std::string> connected_origin_config;
  std::optional<fs::path> commercial_recovery_config;
};

// The same port seen from three sides: where the host listens, how the desktop and the facade
// reach it, and how other machines do. The last one is present only in LAN mode and only when the
// environment names a URL or a host.
struct ZephHostAddresses {
  std::string bind_addr;
  std::string loopback_addr;
  std::optional<std::string> lan_base_url;
};

// LAN access must be asked for: "1", "on", "yes" or "true", in any letter case and with white
// space around it. Everything else, including an unset variable, keeps the host on loopback.
bool lan_listener_on() {
  auto env = read_env("VEXO_DESKTOP_LAN_BIND");
  if (!env.present || !env.utf8) return false;
  std::string value = trimmed(env.value);
  std::transform(value.begin(), value.end(), value.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return value == "1" || value == "on" || value == "yes" || value == "true";
}

std::optional<std::string> utf8_env_value(const char* name) {
  auto env = read_env(name);
  if (!env.present || !env.utf8) return std::nullopt;
  return nonempty_env_value(env.value);
}

// Binds to port 0 so that the system picks a free port, then reads the choice back. The listener
// closes when the function returns, which leaves the port for the runtime host to bind.
std::expected<ZephHostAddresses, std::string> reserve_runtime_port() {
  const bool lan = lan_listener_on();
  const std::string_view kind = lan ? "LAN runtime HTTP port" : "runtime HTTP port";
  UniqueFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(lan ? INADDR_ANY : INADDR_LOOPBACK);
  if (!listener ||
      ::bind(listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
    return std::unexpected(fmt::format("failed to reserve {}: {}", kind, os_error_text(errno)));
  socklen_t length = sizeof address;
  if (::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0)
    return std::unexpected(
        fmt::format("failed to read reserved {}: {}", kind, os_error_text(errno)));
  auto port = ntohs(address.sin_port);
  ZephHostAddresses addresses{
      .bind_addr = fmt::format("{}:{}", lan ? "0.0.0.0" : "127.0.0.1", port),
      .loopback_addr = fmt::format("127.0.0.1:{}", port),
      .lan_base_url = std::nullopt};
  if (lan) {
    if (auto url = utf8_env_value("VEXO_NETWORK_LAN_BASE_URL")) {
      addresses.lan_base_url = *url;
    } else if (auto host = utf8_env_value("VEXO_DESKTOP_LAN_HOST")) {
      addresses.lan_base_url = fmt::format("http://{}:{}", *host, port);
    }
  }
  return addresses;
}

void add_edition(Command& command, const SidecarPaths& paths) {
  // The presence of this program beside the runtime host decides the edition. Both children are
  // given the same runtime_host_bin, so both derive the edition from the same place.
  auto ai_core = brax_sidecar_path(paths.runtime_host_bin, "vexo-ai-core");
  command.set_env("VEXO_EDITION", ai_core ? "brax" : "lite");
}

// The text after the last plus sign of a release: "1.4.0+abc123" gives "abc123". Without a plus,
// with nothing after it, or with other characters than letters and digits as in "1.4.0+ab-c",
// there is no revision.
std::optional<std::string> git_revision(std::string_view release) {
  auto plus = release.rfind('+');
  if (plus == std::string_view::npos) return std::nullopt;
  auto revision = trimmed(release.substr(plus + 1));
  if (revision.empty() || !std::all_of(revision.begin(), revision.end(),
                                       [](unsigned char c) { return std::isalnum(c) != 0; }))
    return std::nullopt;
  return revision;
}

std::expected<void, std::string> create_dir(const fs::path& path, std::string_view what) {
  std::error_code error;
  // Directories that already exist are not an error, so this can run at each launch.
  fs::create_directories(path, error);
  if (error)
    return std::unexpected(
        fmt::format("failed to create {}: {}", what, os_error_text(error.value())));
  return {};
}

// Builds the host's command line and environment without starting anything. The state paths it
// passes lie under the app data directory. Both output streams are pipes, which start_captured
// must hand to a reader so that the child does not block on them.
Command runtime_host_command(const SidecarPaths& paths, const LaunchInputs& in,
                             const ZephHostAddresses& addresses, const SidecarLaunch& launch) {
  const auto& app = paths.app_data_dir;
  Command command(paths.runtime_host_bin.string());
  command.stdin_mode = Stdio::Pipe;
  command.arg("http").arg("--addr").arg(addresses.bind_addr);
  command.working_directory = paths.resource_dir.string();
  command.set_env("VEXO_BUILD", "desktop")
      .set_env("VEXO_DESKTOP_PARENT_WATCH", "1")
      .set_env("VEXO_RUNTIME_HOST_ID", in.node_id)
      .set_env("VEXO_NODE", in.node_id)
      .set_env("VEXO_EXTENSION_RUNTIME_LINKS_DIR", (app / "runtime-links").string())
      .set_env("VEXO_EXTENSION_RUNTIME_LINKS_HOST_ID", in.node_id)
      .set_env("VEXO_RUNTIME_RPC_TOKEN", in.token)
      .set_env("VEXO_RUNTIME_PRINCIPAL_HMAC_KEY", in.signing_key)
      .set_env("VEXO_BACKBONE_KEYS_FILE", (app / "backbone-keys.json").string())
      .set_env("VEXO_BACKBONE_MODE", "disk")
      .set_env("VEXO_BACKBONE_STATE_DIR", (app / "backbone").string())
      .set_env("VEXO_RUNTIME_HTTP_MODELS_DIR", (app / "http-models").string())
      .set_env("VEXO_MODEL_TABLES_ROOT", (app / "model-tables").string())
      .set_env("VEXO_MODEL_LEDGER_DIR", (app / "model-ledger").string())
      .set_env("VEXO_AGENT_RUN_LEDGER_DIR", (app / "agent-runs").string())
      .set_env("VEXO_NODE_STATE", node_state_path(app).string());
  command.stdout_mode = Stdio::Pipe;
  command.stderr_mode = Stdio::Pipe;
  // Set only when the release carries a revision; the variable is otherwise left alone rather than
  // set to an empty text.
  if (auto revision = git_revision(launch.crash_report.release))
    command.set_env("VEXO_GIT_SHA", *revision);
  command.set_env("VEXO_PROCESS_RECOVERY_DIR", (app / "process-recovery").string());
  configure_agent_key_store(command, app);
  add_edition(command, paths);
  // The two cores are optional programs beside the host. Each one found switches its backend to
  // "process" and has its path passed on; a missing one selects "embedded" and passes no path.
  auto ai_core = brax_sidecar_path(paths.runtime_host_bin, "vexo-ai-core");
  command.set_env("VEXO_ZEPH_AI_BACKEND", ai_core ? "process" : "embedded");
  if (ai_core) command.set_env("VEXO_ZEPH_AI_CORE_COMMAND", ai_core->string());
  auto train_core = brax_sidecar_path(paths.runtime_host_bin, "vexo-train-core");
  command.set_env("VEXO_TRAIN_BACKEND", train_core ? "process" : "embedded");
  if (train_core) command.set_env("VEXO_TRAIN_CORE_COMMAND", train_core->string());
  if (in.receiving) command.arg("--document-copy-recovery");
  if (in.connected_origin_config)
    command.arg("--connected-lifecycle-origin-config=" + *in.connected_origin_config);
  commercial_recovery_launch::configure_commercial_recovery_zeph_launch(
      command, in.commercial_recovery_config);
  in.logging->configure(command, false);
  return command;
}

// A running child with the tail that its output feeds. The capture threads hold the tail only
// weakly, so it lives as long as this structure or another owner keeps it.
struct StartedChild {
  Child child;
  std::shared_ptr<BootLogTail> tail;
  std::optional<RotatingWriter> stdout_writer;  // when the caller reads standard output itself
};

// The runtime host's standard output is drained like its standard error; the node facade's is
// read by the caller for its listening line.
enum class StdoutCapture { Drain, Caller };

// Opens the two writers, starts the child and the drains of the streams that are pipes.
std::expected<StartedChild, std::string> start_captured(
    const Command& command, const DesktopLogging& logging, std::string_view log_base,
    std::string_view label_base, std::string_view spawn_what, StdoutCapture capture) {
  // Both log files are opened before the child starts, so a file that cannot be opened fails the
  // launch while there is no process to stop.
  auto stderr_writer = logging.writer(fmt::format("{}.stderr.log", log_base));
  if (!stderr_writer) return std::unexpected(stderr_writer.error());
  auto stdout_writer = logging.writer(fmt::format("{}.stdout.log", log_base));
  if (!stdout_writer) return std::unexpected(stdout_writer.error());
  auto child = spawn(command);
  if (!child)
    return std::unexpected(fmt::format("failed to spawn {}: {}", spawn_what, child.error()));
  StartedChild started{std::move(*child), std::make_shared<BootLogTail>(), std::nullopt};
  // From here on the child is running, so an error must stop it before it is returned.
  auto fail = [&](std::string text) -> std::expected<StartedChild, std::string> {
    ChildSlot slot(std::move(started.child));
    terminate(slot);
    return std::unexpected(std::move(text));
  };
  if (started.child.stderr_pipe) {
    auto drained = spawn_selected_drain(std::move(started.child.stderr_pipe),
                                        fmt::format("{}[stderr]", label_base), started.tail,
                                        std::move(*stderr_writer), logging.write_error());
    if (!drained) return fail(drained.error());
  }
  // The pipe stays in the child and the writer goes along with it, so the caller takes over the
  // duty to read the stream.
  if (capture == StdoutCapture::Caller) {
    started.stdout_writer = std::move(*stdout_writer);
  } else if (started.child.stdout_pipe) {
    auto drained = spawn_selected_drain(std::move(started.child.stdout_pipe),
                                        fmt::format("{}[stdout]", label_base), started.tail,
                                        std::move(*stdout_writer), logging.write_error());
    if (!drained) return fail(drained.error());
  }
  return started;
}

// Returns only once the host answers its health check, since the facade is started with this
// host's address. The directories are made first because the host's environment points at them.
std::expected<std::pair<Child, ZephHostAddresses>, std::string> spawn_zeph_host(
    const SidecarPaths& paths, const LaunchInputs& in, const SidecarLaunch& launch) {
  std::error_code error;
  if (!fs::exists(paths.runtime_host_bin, error))
    return std::unexpected(
        fmt::format("vexo-runtime-host binary not found at {}", paths.runtime_host_bin.string()));
  auto addresses = reserve_runtime_port();
  if (!addresses) return std::unexpected(addresses.error());
  if (auto made = create_dir(paths.app_data_dir / "backbone", "Backbone state dir"); !made)
    return std::unexpected(made.error());
  if (auto made = create_dir(paths.app_data_dir / "http-models", "runtime models dir"); !made)
    return std::unexpected(made.error());
  auto command = runtime_host_command(paths, in, *addresses, launch);
  auto started = start_captured(command, *in.logging, "vexo-runtime-host", "vexo-runtime-host",
                                "vexo-runtime-host", StdoutCapture::Drain);
  if (!started) return std::unexpected(started.error());
  auto healthy =
      wait_for_http_health(addresses->loopback_addr, started->child, launch.timings.ready_limit);
  if (!healthy) {
    // The child is stopped before the tail is read: its pipes then close, the capture threads can
    // finish, and the short wait lets their last lines into the error text.
    ChildSlot slot(std::move(started->child));
    terminate(slot, launch.timings.terminate_grace);
    started->tail->wait_for_streams(kExitedOutputWait);
    return std::unexpected(healthy.error() + format_boot_log_tail(*started->tail));
  }
  return std::pair{std::move(started->child), std::move(*addresses)};
}

// Builds the facade's command with the identity and secrets that the host has, plus the host's
// URL. Like the host's, it only describes the process.
Command node_facade_command(const SidecarPaths& paths, const LaunchInputs& in,
                            std::string_view runtime_url,
                            const std::optional<std::string>& lan_base_url,
                            const SidecarLaunch& launch) {
  const auto& app = paths.app_data_dir;
  const auto& crash = launch.crash_report;
  Command command(paths.node_bin.string());
  command.arg(paths.node_entry.string());
  command.working_directory = paths.resource_dir.string();
  command.set_env("VEXO_BUILD", "desktop").set_env("VEXO_DESKTOP_PARENT_WATCH", "1");
  command.stdin_mode = Stdio::Pipe;
  add_edition(command, paths);
  // HOST and PORT ask for loopback and port 0. The port is therefore not known in advance, which
  // is why the launch waits for the facade to announce its address.
  command.set_env("VEXO_RUNTIME_HOST_ID", in.node_id)
      .set_env("VEXO_NODE", in.node_id)
      .set_env("VEXO_RUNTIME_URL", std::string(runtime_url))
      .set_env("VEXO_RUNTIME_HOST_BIN", paths.runtime_host_bin.string())
      .set_env("VEXO_RUNTIME_RPC_TOKEN", in.token)
      .set_env("VEXO_RUNTIME_PRINCIPAL_HMAC_KEY", in.signing_key)
      .set_env("VEXO_BACKBONE_KEYS_FILE", (app / "backbone-keys.json").string())
      .set_env("VEXO_NETWORK_LAN_TRUST_FILE", (app / "network-lan-trust.json").string())
      .set_env("HOST", "127.0.0.1")
      .set_env("PORT", "0")
      .set_env("VEXO_LOCAL_CONNECTOR_BIN_DIR", (paths.resource_dir / "bin").string());
  command.stdout_mode = Stdio::Pipe;
  command.stderr_mode = Stdio::Pipe;
  configure_agent_key_store(command, app);
  if (lan_base_url) {
    std::string_view base = *lan_base_url;
    while (base.ends_with('/')) base.remove_suffix(1);
    command.set_env("VEXO_NETWORK_LAN_BASE_URL", *lan_base_url)
        .set_env("VEXO_NETWORK_LAN_PIPE_BASE_URL", std::string(base) + "/internal/backbone");
  }
  command.set_env("NODE_ENV", crash.environment)
      .set_env("SENTRY_ENVIRONMENT", crash.environment)
      .set_env("VEXO_RELEASE", crash.release)
      .set_env("VEXO_SENTRY_SURFACE", "desktop-node-facade")
      .set_env("SENTRY_TRACES_SAMPLE_RATE", fmt::format("{}", crash.traces_sample_rate));
  // Without a DSN the variable is not set by this launch.
  if (crash.dsn) command.set_env("SENTRY_DSN", *crash.dsn);
  if (in.receiving) command.set_env("VEXO_DESKTOP_RECEIVING_RUNTIME", "1");
  in.logging->configure(command, true);
  return command;
}

std::expected<std::pair<Child, std::string>, std::string> spawn_node_api(
    const SidecarPaths& paths, const LaunchInputs& in, std::string_view runtime_url,
    const std::optional<std::string>& lan_base_url, const SidecarLaunch& launch) {
  std::error_code error;
  if (!fs::exists(paths.node_entry, error))
    return std::unexpected(
        fmt::format("Node facade entrypoint not found at {} (run `npm run build:backend` first)",
                    paths.node_entry.string()));
  auto command = node_facade_command(paths, in, runtime_url, lan_base_url, launch);
  // Standard output is left to this function because it carries the listening line; only standard
  // error is drained in the background from the start.
  auto started = start_captured(command, *in.logging, "vexo", "node-facade", "node facade",
                                StdoutCapture::Caller);
  if (!started) return std::unexpected(started.error());
  // The channel stays empty here because wait_for_listening_line creates it and puts it in before
  // the reader's thread starts.
  ListeningReader reader{.tail = started->tail,
                         .destination = in.logging->active().destination,
                         .writer = std::move(started->stdout_writer),
                         .slot = in.logging->write_error(),
                         .channel = nullptr};
  auto address = wait_for_listening_line(started->child, std::move(started->child.stdout_pipe),
                                         std::move(reader), launch.timings.ready_limit);
  // The error already contains the tail where there was one to add, so the child can be stopped
  // without collecting its output again.
  if (!address) {
    ChildSlot slot(std::move(started->child));
    terminate(slot, launch.timings.terminate_grace);
    return std::unexpected(address.error());
  }
  return std::pair{std::move(started->child), std::move(*address)};
}

// Unset, empty and "0" mean off, and "1" means on. Other texts, "true" among them, stop the launch
// instead of being read as one or the other.
std::expected<bool, std::string> receiving_switch() {
  auto env = read_env("VEXO_DESKTOP_RECEIVING_RUNTIME");
  if (!env.present || env.value.empty() || env.value == "0") return false;
  if (env.value == "1") return true;
  return std::unexpected(std::string("VEXO_DESKTOP_RECEIVING_RUNTIME must be 0 or 1."));
}

std::expected<std::optional<std::string>, std::string> connected_origin_config() {
  auto env = read_env("VEXO_DESKTOP_CONNECTED_ORIGIN_CONFIG");
  if (!env.present || env.value.empty()) return std::optional<std::string>{};
  // Checked ahead of the path rule, which decodes the text and expects valid UTF-8.
  if (!env.utf8)
    return std::unexpected(std::string("Connected origin config path must be Unicode."));
  if (!follows_config_path_rule(env.value))
    return std::unexpected(
        std::string("Connected origin requires a bounded absolute private configuration path."));
  return std::optional<std::string>(env.value);
}

std::expected<std::optional<fs::path>, std::string> commercial_recovery_config() {
  auto env = read_env("VEXO_DESKTOP_COMMERCIAL_RECOVERY_CONFIG");
  if (!env.present) return std::optional<fs::path>{};
  if (!env.utf8)
    return std::unexpected(std::string("Commercial recovery config path must be Unicode."));
  return commercial_recovery_launch::commercial_recovery_launch_selection(env.value);
}

// Resolves everything that can fail before a process is started. The switches and paths from the
// environment come first, so a wrong setting is reported before this function creates an identity
// or key file. The token must precede the signing key, which is compared with it.
std::expected<LaunchInputs, std::string> launch_inputs(const SidecarPaths& paths) {
  LaunchInputs in;
  auto receiving = receiving_switch();
  if (!receiving) return std::unexpected(receiving.error());
  in.receiving = *receiving;
  auto connected = connected_origin_config();
  if (!connected) return std::unexpected(connected.error());
  in.connected_origin_config = *connected;
  auto commercial = commercial_recovery_config();
  if (!commercial) return std::unexpected(commercial.error());
  in.commercial_recovery_config = *commercial;
  auto logging = DesktopLogging::load(paths.app_data_dir);
  if (!logging) return std::unexpected(logging.error());
  in.logging = *logging;
  auto node_id = resolve_node_identity(paths.app_data_dir);
  if (!node_id) return std::unexpected(node_id.error());
  in.node_id = *node_id;
  auto token = resolve_runtime_rpc_token();
  if (!token) return std::unexpected(token.error());
  in.token = *token;
  auto key = resolve_principal_signing_key(in.token);
  if (!key) return std::unexpected(key.error());
  in.signing_key = *key;
  if (auto ensured = ensure_desktop_backbone_key_file(paths.app_data_dir); !ensured)
    return std::unexpected(ensured.error());
  return in;
}

// Guards g_sidecars, the one set of children that the process has installed. It covers only the
// pointer; SidecarState has its own mutex for what it holds.
std::mutex g_sidecars_mutex;
std::shared_ptr<SidecarState> g_sidecars;

}  // namespace

// ---- Launch rules ---------------------------------------------------------------------------

SidecarPaths SidecarPaths::for_resource_dir(const fs::path& resource_dir,
                                            const fs::path& app_data_dir) {
  // Only puts the paths together. Whether the runtime host and the facade's entry point exist is
  // checked when each is launched.
  return {.resource_dir = resource_dir,
          .runtime_host_bin = resource_dir / "bin" / "vexo-runtime-host",
          .node_bin = resource_dir / "bin" / "vexo-node",
          .node_entry = resource_dir / "dist" / "web" / "backend" / "src" / "server.js",
          .app_data_dir = app_data_dir};
}

// Reduces a text to ASCII letters, digits, '-', '.' and '_', then cuts hyphens from both ends. "
// -Büro 2/a- " is trimmed, becomes "-B-ro-2-a-" and ends as "B-ro-2-a". A text of which nothing
// but hyphens remains gives nullopt, so a returned identity is not empty.
std::optional<std::string> normalize_node_id(std::string_view text) {
  auto trimmed_text = trim_unicode_whitespace(text);
  std::string mapped;
  for (std::size_t i = 0; i < trimmed_text.size(); ++i) {
    auto byte = static_cast<unsigned char>(trimmed_text[i]);
    if (byte >= 0x80) {
      if ((byte & 0xC0) != 0x80) mapped += '-';  // one hyphen per non-ASCII character
      continue;
    }
    bool kept = std::isalnum(byte) || byte == '-' || byte == '.' || byte == '_';
    mapped += kept ? static_cast<char>(byte) : '-';
  }
  auto first = mapped.find_first_not_of('-');
  if (first == std::string::npos) return std::nullopt;
  return mapped.substr(first, mapped.find_last_not_of('-') - first + 1);
}

std::optional<std::string> nonempty_env_value(std::string_view text) {
  auto value = trim_unicode_whitespace(text);
  while (value.ends_with('/')) value.remove_suffix(1);
  if (value.empty()) return std::nullopt;
  return std::string(value);
}

std::string lowercase_hex(ByteView bytes) {
  return hex_encode(bytes);
}

// Looks for an optional program in the runtime host's own directory. It must be a regular file; a
// directory of that name or a failed lookup counts as absent.
std::optional<fs::path> brax_sidecar_path(const fs::path& runtime_host_bin, std::string_view name) {
  if (!runtime_host_bin.has_parent_path()) return std::nullopt;
  auto candidate = runtime_host_bin.parent_path() / name;
  std::error_code error;
  if (!fs::is_regular_file(candidate, error)) return std::nullopt;
  return candidate;
}

// Makes sure that the key file exists, creating it with an empty JSON object. A file that is
// already there is kept and its content is not read.
std::expected<void, std::string> ensure_desktop_backbone_key_file(const fs::path& app_data_dir) {
  const auto path = app_data_dir / "backbone-keys.json";
  // The result has two levels: an outer nullopt means that nothing is there yet and the file may
  // be created, while a present value is the final answer, good or bad.
  auto inspect = [&]() -> std::optional<std::expected<void, std::string>> {
    // lstat looks at the entry itself, so a symbolic link is refused as not being a regular file
    // instead of being followed.
    struct stat info {};
    if (::lstat(path.c_str(), &info) == 0) {
      if (S_ISREG(info.st_mode)) return std::expected<void, std::string>{};
      return std::unexpected(std::string("Desktop Backbone key file is not a regular file"));
    }
    if (errno != ENOENT)
      return std::unexpected(std::string("Desktop Backbone key file is unavailable"));
    return std::nullopt;
  };
  if (auto found = inspect()) return *found;
  std::error_code error;
  fs::create_directories(app_data_dir, error);
  if (error) return std::unexpected(std::string("Could not create Desktop Backbone key directory"));
  // Publishing does not replace an existing file, so one that another process created since the
  // check survives. Mode 0600 limits access to the owner.
  auto published = files::publish_no_replace(path.string(), as_bytes("{}\n"), 0600);
  if (published) return {};
  // Someone else was faster. The entry is inspected again, since it may be a regular file, which
  // is fine, or something that must be refused.
  if (published.error().kind == files::ErrorKind::AlreadyExists) {
    if (auto found = inspect()) return *found;
    return std::unexpected(std::string("Desktop Backbone key file is unavailable"));
  }
  return std::unexpected(std::string("Could not publish Desktop Backbone key file"));
}

// The default store path is set only if neither variable is in the environment; being set counts
// even with an empty value. The secret file's path is passed in both cases.
void configure_agent_key_store(Command& command, const fs::path& app_data_dir) {
  if (!std::getenv("VEXO_AGENT_KEY_STORE_PATH") && !std::getenv("VEXO_AGENT_KEY_SECRET"))
    command.set_env("VEXO_AGENT_KEY_STORE_PATH",
                    (app_data_dir / "agent" / "provider-keys.json").string());
  command.set_env("VEXO_DESKTOP_AGENT_KEY_SECRET_FILE",
                  (app_data_dir / "agent" / "encryption-key").string());
}

// Takes the first usable identity from the two variables, then the file, and otherwise creates one
// and saves it. An identity from the environment is not written to the file, so removing the
// variable brings the saved one back.
std::expected<std::string, std::string> resolve_node_identity(const fs::path& app_data_dir) {
  for (const char* name : {"VEXO_RUNTIME_HOST_ID", "VEXO_NODE"}) {
    auto env = read_env(name);
    if (env.present && env.utf8) {
      if (auto id = normalize_node_id(env.value)) return *id;
    }
  }
  const auto path = app_data_dir / "desktop-node-id";
  auto bytes = files::read_bounded(path.string(), kNodeIdFileMaxBytes);
  if (bytes) {
    auto text = as_text(*bytes);
    if (!is_valid_utf8(text))
      return std::unexpected(fmt::format("failed to read Desktop Build node identity {}: {}",
                                         path.string(), "stream did not contain valid UTF-8"));
    // A file without a usable character, such as an empty one, does not end the search: a new
    // identity is made below and replaces it.
    if (auto id = normalize_node_id(text)) return *id;
  } else if (bytes.error().kind != files::ErrorKind::NotFound) {
    // Only a missing file leads to a new identity. Other read errors stop the launch, so that an
    // existing identity is not overwritten because it could not be read just then.
    return std::unexpected(fmt::format("failed to read Desktop Build node identity {}: {}",
                                       path.string(), bytes.error().message));
  }
  std::error_code error;
  fs::create_directories(app_data_dir, error);
  if (error)
    return std::unexpected(fmt::format("failed to create Desktop Build app data dir: {}",
                                       os_error_text(error.value())));
  auto id = generated_node_id(app_data_dir);
  if (auto written = files::write_atomic(path.string(), as_bytes(id + "\n"), 0644); !written)
    return std::unexpected(fmt::format("failed to persist Desktop Build node identity {}: {}",
                                       path.string(), written.error().message));
  return id;
}

// A token from the environment is used as given apart from outer white space. Otherwise each call
// makes a new one: "desktop-" and 64 hexadecimal digits, 72 characters in all.
std::expected<std::string, std::string> resolve_runtime_rpc_token() {
  for (const char* name : {"VEXO_RUNTIME_RPC_TOKEN", "VEXO_INTERNAL_TOKEN"}) {
    if (auto token = usable_env(name)) return *token;
  }
  auto bytes = entropy(kSecretBytes);
  if (!bytes)
    return std::unexpected("failed to generate Desktop Build runtime RPC token: " + bytes.error());
  return "desktop-" + lowercase_hex(*bytes);
}

std::expected<std::string, std::string> resolve_principal_signing_key(std::string_view token) {
  std::string key;
  auto env = read_env("VEXO_RUNTIME_PRINCIPAL_HMAC_KEY");
  if (env.present && env.utf8) {
    // Used without trimming, so a key with a stray space or newline is refused below rather than
    // altered. An empty value also fails the check; it does not lead to a generated key.
    key = env.value;
  } else {
    auto bytes = entropy(kSecretBytes);
    if (!bytes)
      return std::unexpected(
          std::string("failed to generate desktop runtime principal signing key"));
    key = lowercase_hex(*bytes);
  }
  // The length is counted in bytes but variety in code points: 32 times the letter "a" is long
  // enough and still refused, having one distinct character where 8 are needed.
  auto points = code_points(key);
  std::set<char32_t> distinct(points.begin(), points.end());
  if (key.size() < kMinSigningKeyBytes ||
      std::any_of(points.begin(), points.end(), is_white_space) ||
      distinct.size() < kMinSigningKeyDistinct)
    return std::unexpected(std::string(
        "Desktop runtime principal signing key must contain at least 32 UTF-8 bytes, no "
        "whitespace, and at least 8 distinct characters (VEXO_RUNTIME_PRINCIPAL_HMAC_KEY)"));
  // The bearer token travels with requests, so a key equal to it would be known to whoever
  // receives the token.
  if (key == token)
    return std::unexpected(std::string(
        "Desktop runtime principal signing key must be distinct from the runtime bearer token "
        "(VEXO_RUNTIME_PRINCIPAL_HMAC_KEY)"));
  return key;
}

bool is_loopback_address_with_port(std::string_view address) {
  auto colon = address.rfind(':');
  if (colon == std::string_view::npos) return false;
  auto port_text = address.substr(colon + 1);
  // Wider than 16 bits on purpose of the range check: 65536 is parsed as a number and then
  // refused.
  unsigned port = 0;
  auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  if (port_text.empty() || ec != std::errc{} || end != port_text.data() + port_text.size() ||
      port == 0 || port > 65535)
    return false;
  std::string host(address.substr(0, colon));
  if (host == "[::1]") return true;
  in_addr ipv4{};
  return ::inet_pton(AF_INET, host.c_str(), &ipv4) == 1 && (ntohl(ipv4.s_addr) >> 24) == 127;
}

namespace commercial_recovery_launch {

// No value and an empty value both mean that the feature is not configured, which is a success
// without a path. A value that breaks the path rule is an error and stops the launch.
std::expected<std::optional<fs::path>, std::string> commercial_recovery_launch_selection(
    const std::optional<std::string>& value) {
  if (!value || value->empty()) return std::optional<fs::path>{};
  if (!follows_config_path_rule(*value))
    return std::unexpected(
        std::string("Commercial recovery requires a bounded absolute private configuration path."));
  return std::optional<fs::path>(*value);
}

void configure_commercial_recovery_zeph_launch(Command& command,
                                               const std::optional<fs::path>& path) {
  if (path) command.arg("--commercial-recovery-config=" + path->string());
}

}  // namespace commercial_recovery_launch

// ---- Boot-log tail --------------------------------------------------------------------------

void BootLogTail::push(std::string_view label, std::string_view line) {
  std::lock_guard lock(mutex_);
  // The newest lines are kept: once there are more than kMaxEntries the oldest go, so a child that
  // writes much does not use up memory.
  entries_.push_back(fmt::format("[{}] {}", label, line));
  while (entries_.size() > kMaxEntries) entries_.pop_front();
}

void BootLogTail::stream_started() {
  std::lock_guard lock(mutex_);
  ++open_streams_;
}

void BootLogTail::stream_ended() {
  std::lock_guard lock(mutex_);
  --open_streams_;
  streams_changed_.notify_all();
}

void BootLogTail::wait_for_streams(Millis limit) {
  std::unique_lock lock(mutex_);
  // Returns at once when no stream is counted, as is the case when output goes to files. After the
  // limit it returns as well, without saying which of the two happened.
  streams_changed_.wait_for(lock, limit, [&] { return open_streams_ <= 0; });
}

std::vector<std::string> BootLogTail::entries() const {
  std::lock_guard lock(mutex_);
  // Copied under the lock, so callers can format the lines while capture threads go on adding
  // more.
  return {entries_.begin(), entries_.end()};
}

std::string format_boot_log_tail(const BootLogTail& tail) {
  auto entries = tail.entries();
  // An empty tail gives an empty text, heading included, so callers can append the result to their
  // message without a check.
  if (entries.empty()) return {};
  return "\nrecent sidecar output:\n" + fmt::format("{}", fmt::join(entries, "\n"));
}

// ---- Loopback requests ----------------------------------------------------------------------

std::expected<HttpReply, std::string> runtime_http_request(
    std::string_view address, std::string_view token, std::string_view method,
    std::string_view path, std::string_view body, const LoopbackLimits& limits) {
  // The token is written into a header line. A line break in it would end that line and turn the
  // rest into further headers.
  if (token.find_first_of("\r\n") != std::string_view::npos)
    return std::unexpected(std::string("runtime RPC token cannot contain a line break"));
  // Started before connecting, so time spent on the connection is taken from the time for writing
  // and reading.
  const auto deadline = SteadyClock::now() + limits.deadline;
  auto connection = connect_with_timeout(address, limits.connect_timeout);
  if (!connection)
    return std::unexpected(
        fmt::format("failed to connect to runtime at {}: {}", address, connection.error()));
  set_socket_timeouts(connection->get(), limits.io_timeout);
  auto head = fmt::format(
      "{} {} HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer {}\r\nContent-Type: "
      "application/json\r\nContent-Length: {}\r\nConnection: close\r\n\r\n",
      method, path, token, body.size());
  // Head and body go out one after the other under the same deadline. An empty body, as in a GET,
  // sends nothing.
  for (auto part : {std::string_view(head), body}) {
    if (auto sent = send_all(connection->get(), part, deadline); !sent)
      return std::unexpected("failed to write runtime request: " + sent.error());
  }
  auto reply =
      read_until_close(connection->get(), limits.max_reply_bytes, limits.io_timeout, deadline);
  if (!reply) return std::unexpected("failed to read runtime response: " + reply.error());
  // Checked before the head is parsed, because status_of decodes it as valid UTF-8.
  if (!is_valid_utf8(*reply))
    return std::unexpected(
        std::string("failed to read runtime response: stream did not contain valid UTF-8"));
  auto split = reply->find("\r\n\r\n");
  if (split == std::string::npos)
    return std::unexpected(std::string("runtime returned an invalid HTTP response"));
  auto status = status_of(std::string_view(*reply).substr(0, split));
  if (!status) return std::unexpected(std::string("runtime returned an invalid HTTP status"));
  // The 4 skips the "\r\n\r\n" that ends the head, so the body starts right after the blank line.
  return HttpReply{*status, reply->substr(split + 4)};
}

// Polls until the host is healthy, has exited or has run out of time. The exit is looked at first
// in each pass, so a crashed host is reported with its status at once instead of after the full
// limit. At least one health check is made, even with a limit of zero.
std::expected<void, std::string> wait_for_http_health(std::string_view address, Child& process,
                                                      Millis limit) {
  const auto deadline = SteadyClock::now() + limit;
  while (true) {
    auto state = process.try_wait();
    if (!state) return std::unexpected("failed to poll vexo-runtime-host status: " + state.error());
    if (*state)
      return std::unexpected("vexo-runtime-host exited before /healthz became ready: " +
                             (*state)->text());
    if (health_attempt(address, deadline)) return {};
    auto now = SteadyClock::now();
    if (now >= deadline)
      return std::unexpected(fmt::format(
          "vexo-runtime-host /healthz did not become ready within {}", limit_text(limit)));
    // Cut to the time left, so the last pause does not run past the deadline.
    std::this_thread::sleep_for(std::min<SteadyClock::duration>(kHealthPollInterval, deadline - now));
  }
}

// ---- Stopping -------------------------------------------------------------------------------

std::optional<std::string> terminate_observable(ChildSlot& slot, Millis grace) {
  if (!slot) return std::nullopt;
  // The child is moved out and the slot emptied before it is stopped, so a later call with the
  // same slot finds nothing to do. The text returned, if any, tells why stopping failed.
  Child child = std::move(*slot);
  slot.reset();
  return child.terminate(grace);
}

void terminate(ChildSlot& slot, Millis grace) {
  // The desktop installs no log sink, so the warning goes no further than this.
  [[maybe_unused]] auto warning = terminate_observable(slot, grace);
}

bool wait_for_child_exit(Child& child, Millis limit) {
  return child.wait_for(limit);
}

SidecarState::SidecarState(std::shared_ptr<DesktopLogging> logging, std::string node_api_url,
                           std::string zeph_addr, std::string runtime_rpc_token, Child runtime_host,
                           Child node_facade, SidecarTimings timings)
    : logging_(std::move(logging)),
      node_api_url_(std::move(node_api_url)),
      zeph_addr_(std::move(zeph_addr)),
      runtime_rpc_token_(std::move(runtime_rpc_token)),
      runtime_host_(std::move(runtime_host)),
      node_facade_(std::move(node_facade)),
      timings_(timings) {}

std::string SidecarState::node_api_url() const {
  std::lock_guard lock(inner_);
  return node_api_url_;
}

std::string SidecarState::zeph_addr() const {
  std::lock_guard lock(inner_);
  return zeph_addr_;
}

std::string SidecarState::runtime_rpc_token() const {
  std::lock_guard lock(inner_);
  return runtime_rpc_token_;
}

void SidecarState::shutdown() {
  // Warnings would go to the log target "vexo::sidecar", which has no sink in this process.
  [[maybe_unused]] auto warnings = shutdown_owned_processes(false);
}

std::vector<std::string> SidecarState::shutdown_owned_processes(bool include_all) {
  // Held for the whole shutdown, including its requests and waits. The getters therefore block
  // until it is over, and a second shutdown runs after the first and finds the slots empty.
  std::lock_guard lock(inner_);
  std::vector<std::string> found;
  // The facade goes first because it works against the runtime host. Failing to stop it is only
  // noted, and the steps after it still run.
  if (auto text = terminate_observable(node_facade_, timings_.terminate_grace))
    found.push_back("failed to stop the Desktop Node facade: " + *text);
  if (runtime_host_) {
    // Must come before the host is stopped, since closing is a request to the host. A failure here
    // becomes a warning and does not keep the host running.
    if (auto text = close_open_documents())
      found.push_back("failed to close Desktop documents before runtime shutdown: " + *text);
  }
  if (runtime_host_) {
    if (auto text = stop_runtime_host()) found.push_back(*text);
  }
  // Each warning text is stored once and returned as new once. A repeated call returns only texts
  // not seen before, unless include_all asks for everything reported so far.
  std::vector<std::string> fresh;
  for (auto& warning : found) {
    if (std::find(reported_warnings_.begin(), reported_warnings_.end(), warning) !=
        reported_warnings_.end())
      continue;
    reported_warnings_.push_back(warning);
    fresh.push_back(std::move(warning));
  }
  return include_all ? reported_warnings_ : fresh;
}

// Asks the host for its open documents and closes them one by one. It returns the first failure
// and does not go on to the documents after it; nullopt means that every listed document was
// closed. The caller holds inner_.
std::optional<std::string> SidecarState::close_open_documents() {
  auto listed = runtime_http_request(zeph_addr_, runtime_rpc_token_, "GET", "/desktop/v1/documents",
                                     "", timings_.http);
  if (!listed) return listed.error();
  if (listed->status < 200 || listed->status > 299)
    return fmt::format("list open documents returned HTTP {}: {}", listed->status,
                       trimmed(listed->body));
  auto open = json::read_document<OpenDesktopDocumentsResponse>(listed->body);
  if (!open) return "invalid open-document response: " + open.error().text();
  for (const auto& document : open->documents) {
    auto body = json::to_compact(CloseDocumentRequest{document.document_id});
    std::string last_failure;
    bool closed = false;
    // Tries up to kCloseAttempts times and pauses only between tries. A refused request and a
    // failed connection are treated alike, and the last failure is the one reported.
    for (int attempt = 1; attempt <= kCloseAttempts && !closed; ++attempt) {
      if (attempt > 1) std::this_thread::sleep_for(timings_.close_retry_pause);
      auto reply = runtime_http_request(zeph_addr_, runtime_rpc_token_, "POST",
                                        "/desktop/v1/closeDocument", body, timings_.http);
      if (!reply) {
        last_failure = reply.error();
      } else if (reply->status < 200 || reply->status > 299) {
        last_failure = fmt::format("HTTP {}: {}", reply->status, trimmed(reply->body));
      } else {
        closed = true;
      }
    }
    if (!closed)
      return fmt::format("failed to close Desktop document {}: {}", document.document_id,
                         last_failure);
  }
  return std::nullopt;
}

// Asks the host to shut down and gives it time to exit by itself; force is the fallback. The
// caller must hold inner_ and have checked that runtime_host_ is present. A text comes back even
// when the fallback worked, because the shutdown was not graceful.
std::optional<std::string> SidecarState::stop_runtime_host() {
  auto reply = runtime_http_request(zeph_addr_, runtime_rpc_token_, "POST",
                                    "/internal/backbone/shutdown", "{}", timings_.http);
  // Only 202 counts as an acknowledgement. After any other answer there is no reason to wait for
  // an exit, so the process is terminated directly.
  if (!reply || reply->status != 202) {
    auto cause = reply ? fmt::format("runtime shutdown returned HTTP {}: {}", reply->status,
                                     trimmed(reply->body))
                       : reply.error();
    if (auto fallback = terminate_observable(runtime_host_, timings_.terminate_grace))
      return fmt::format(
          "failed to request graceful runtime shutdown: {}; fallback termination also failed: {}",
          cause, *fallback);
    return "failed to request graceful runtime shutdown: " + cause;
  }
  // Taken out of the member before waiting, so the state no longer lists a host that has agreed to
  // exit, whatever the outcome below.
  ChildSlot acknowledged(std::move(*runtime_host_));
  runtime_host_.reset();
  if (wait_for_child_exit(*acknowledged, timings_.runtime_exit_limit)) return std::nullopt;
  auto limit = seconds_text(timings_.runtime_exit_limit);
  if (auto fallback = terminate_observable(acknowledged, timings_.terminate_grace))
    return fmt::format(
        "runtime did not exit within {} seconds of its shutdown acknowledgement; fallback "
        "termination also failed: {}",
        limit, *fallback);
  return fmt::format("runtime did not exit within {} seconds of its shutdown acknowledgement",
                     limit);
}

// ---- The launch -----------------------------------------------------------------------------

std::expected<std::shared_ptr<SidecarState>, std::string> spawn_all(const SidecarPaths& paths,
                                                                    const SidecarLaunch& launch) {
  // The order follows from what each step needs: the inputs go to both children, and the facade
  // needs the address of a host that is already answering.
  auto in = launch_inputs(paths);
  if (!in) return std::unexpected(in.error());
  auto runtime = spawn_zeph_host(paths, *in, launch);
  if (!runtime) return std::unexpected(runtime.error());
  // These names refer into `runtime`, so moving runtime_host below takes the child out of that
  // pair.
  auto& [runtime_host, addresses] = *runtime;
  auto node = spawn_node_api(paths, *in, "http://" + addresses.loopback_addr,
                             addresses.lan_base_url, launch);
  if (!node) {
    // The host is already running and has no other owner yet, so it is stopped here before the
    // facade's error is returned.
    ChildSlot slot(std::move(runtime_host));
    terminate(slot, launch.timings.terminate_grace);
    return std::unexpected(node.error());
  }
  // From here the state owns both children. It also keeps the host's address and token, because
  // shutting down later needs to send requests to the host.
  return std::make_shared<SidecarState>(in->logging, "http://" + node->second,
                                        addresses.loopback_addr, in->token, std::move(runtime_host),
                                        std::move(node->first), launch.timings);
}

bool install_sidecars(std::shared_ptr<SidecarState> state) {
  std::lock_guard lock(g_sidecars_mutex);
  // The first installation stays. A second call returns false and leaves the installed children
  // untouched; the state passed in is then not installed.
  if (g_sidecars) return false;
  g_sidecars = std::move(state);
  return true;
}

// Hands out shared ownership, so the state stays alive while a caller uses it. The pointer is null
// until install_sidecars has succeeded.
std::shared_ptr<SidecarState> installed_sidecars() {
  std::lock_guard lock(g_sidecars_mutex);
  return g_sidecars;
}

}  // namespace vexo::desktop
