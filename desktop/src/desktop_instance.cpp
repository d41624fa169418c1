/*
 * Settles which process owns a data directory and lets later launches pass their request to it.
 * The process that gets the lock binds a loopback listener and publishes its address with a random
 * token in the endpoint file; a process that finds the lock held reads that file, connects and
 * sends one line. Once listen has run, the owner serves such connections one after another on the
 * runtime and has the main thread carry out each valid request. The launching side works with
 * blocking sockets and time-outs, the owner's side with coroutines, and both must agree on the
 * line and the two-byte answer.
 */
#include "desktop_instance.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <openssl/crypto.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <charconv>
#include <cstring>
#include <thread>

#include "desktop_windows.hpp"
#include "vexo/foundation/encoding.hpp"
#include "vexo/foundation/json.hpp"
#include "vexo/foundation/random.hpp"

template <>
struct vexo::json::Record<vexo::desktop::Endpoint> {
  static constexpr std::string_view expectation = "struct Endpoint";
  // All three keys are required, so a record that lacks one does not parse and read_endpoint
  // returns nothing.
  static constexpr auto fields =
      json::fields(required("version", &vexo::desktop::Endpoint::version),
                   required("address", &vexo::desktop::Endpoint::address),
                   required("token", &vexo::desktop::Endpoint::token));
};

namespace vexo::desktop {
namespace {

// Completions as (error, value...) tuples: failures stay values inside the coroutines.
constexpr auto kNoThrow = asio::experimental::as_tuple(asio::use_awaitable);

using SteadyClock = std::chrono::steady_clock;

std::string errno_text(int error_number) {
  return std::generic_category().message(error_number);
}

// An address in the form connect takes: the storage has room for either family, and length says
// how much of it is in use. The loopback flag lets attempt_hand_off turn down an address outside
// this machine.
struct SocketAddress {
  sockaddr_storage storage{};
  socklen_t length = 0;
  bool loopback = false;
};

bool parse_port(std::string_view text, std::uint16_t& port) {
  if (text.empty() || text.front() == '+') return false;
  // The digits must reach the end of the text and fit 16 bits: "8080" gives 8080, while "80a"
  // stops early and "65536" is out of range, so both fail.
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
  return ec == std::errc{} && end == text.data() + text.size();
}

// "a.b.c.d:port" or "[v6]:port".
std::optional<SocketAddress> parse_socket_address(std::string_view text) {
  SocketAddress out;
  std::uint16_t port = 0;
  if (text.starts_with('[')) {
    // The bracket marks the end of the address, since an IPv6 address has colons of its own. In
    // "[::1]:80" the match is at index 4, so the address is characters 1 to 3 and the port starts
    // at 6.
    auto close = text.find("]:");
    if (close == std::string_view::npos || !parse_port(text.substr(close + 2), port)) {
      return std::nullopt;
    }
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_port = htons(port);
    // inet_pton needs a terminated string, which a view does not promise, hence the copy. It takes
    // numeric addresses only, so a host name fails here.
    if (inet_pton(AF_INET6, std::string(text.substr(1, close - 1)).c_str(), &address.sin6_addr) !=
        1) {
      return std::nullopt;
    }
    out.loopback = IN6_IS_ADDR_LOOPBACK(&address.sin6_addr);
    std::memcpy(&out.storage, &address, sizeof address);
    out.length = sizeof address;
    return out;
  }
  auto colon = text.rfind(':');
  if (colon == std::string_view::npos || !parse_port(text.substr(colon + 1), port)) {
    return std::nullopt;
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  if (inet_pton(AF_INET, std::string(text.substr(0, colon)).c_str(), &address.sin_addr) != 1) {
    return std::nullopt;
  }
  out.loopback = (ntohl(address.sin_addr.s_addr) >> 24) == 127;
  std::memcpy(&out.storage, &address, sizeof address);
  out.length = sizeof address;
  return out;
}

timeval to_timeval(std::chrono::milliseconds duration) {
  auto micros = std::chrono::duration_cast<std::chrono::microseconds>(duration).count();
  // The microsecond part has to stay below one million, so whole seconds are split off: 1500 ms is
  // 1'500'000 microseconds, giving 1 second and 500'000 microseconds.
  return {static_cast<time_t>(micros / 1'000'000), static_cast<suseconds_t>(micros % 1'000'000)};
}

// A blocking connection, made with a time-out.
std::optional<files::Fd> connect_with_timeout(const SocketAddress& address,
                                              std::chrono::milliseconds timeout) {
  // The socket starts non-blocking so that connect returns at once and poll can put a bound on the
  // wait.
  files::Fd socket(
      ::socket(address.storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!socket) return std::nullopt;
  if (::connect(socket.get(), reinterpret_cast<const sockaddr*>(&address.storage),
                address.length) != 0) {
    if (errno != EINPROGRESS) return std::nullopt;
    pollfd waiting{socket.get(), POLLOUT, 0};
    int ready = 0;
    do {
      ready = ::poll(&waiting, 1, static_cast<int>(timeout.count()));
    } while (ready < 0 && errno == EINTR);
    int error = 0;
    socklen_t length = sizeof error;
    // A zero from poll is the time-out. A socket also becomes writable when its connection has
    // failed, so SO_ERROR has to be read to tell success from failure.
    if (ready <= 0 || ::getsockopt(socket.get(), SOL_SOCKET, SO_ERROR, &error, &length) != 0 ||
        error != 0) {
      return std::nullopt;
    }
  }
  // Back to blocking mode, because send_all and receive_exactly wait inside the call and take
  // EAGAIN as a failure. The time-outs set by the caller then bound those waits.
  int flags = ::fcntl(socket.get(), F_GETFL);
  if (flags < 0 || ::fcntl(socket.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) return std::nullopt;
  return socket;
}

std::expected<void, std::string> set_timeout(const files::Fd& socket, int option,
                                             std::chrono::milliseconds timeout) {
  auto value = to_timeval(timeout);
  if (::setsockopt(socket.get(), SOL_SOCKET, option, &value, sizeof value) != 0) {
    return std::unexpected(errno_text(errno));
  }
  return {};
}

// Loops because send may accept only part of the bytes. MSG_NOSIGNAL makes a closed peer an EPIPE
// error instead of a signal that could end the process. The error number is written only when the
// result is false.
bool send_all(const files::Fd& socket, std::string_view bytes, int& error_number) {
  while (!bytes.empty()) {
    auto sent = ::send(socket.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    if (sent <= 0) {
      error_number = sent < 0 ? errno : EPIPE;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(sent));
  }
  return true;
}

// Succeeds only when the whole span is filled. An end of stream, an error or an expired time-out
// gives false, and the bytes read so far are then of no use to the caller.
bool receive_exactly(const files::Fd& socket, std::span<char> out) {
  std::size_t received = 0;
  while (received < out.size()) {
    auto got = ::recv(socket.get(), out.data() + received, out.size() - received, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    received += static_cast<std::size_t>(got);
  }
  return true;
}

// A file that is missing, unreadable or does not parse gives nullopt, which the hand-off treats as
// a reason to try again: the owner may hold the lock and not have published yet.
std::optional<Endpoint> read_endpoint_file(const std::filesystem::path& directory) {
  files::Fd file(::open((directory / kEndpointFileName).c_str(), O_RDONLY | O_CLOEXEC));
  if (!file) return std::nullopt;
  // A longer file is cut at the cap; the cut text then fails to parse.
  std::string text(kEndpointReadCapBytes, '\0');
  std::size_t length = 0;
  while (length < text.size()) {
    auto got = ::read(file.get(), text.data() + length, text.size() - length);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    length += static_cast<std::size_t>(got);
  }
  // Drops the unused zero bytes of the buffer, so the parser sees just what was read.
  text.resize(length);
  return read_endpoint(text);
}

// Retry stands for conditions that time can mend, such as an endpoint not yet published or a
// connection not made. Failures that waiting would not change come back as errors instead.
enum class Attempt { Retry, Done };

// One attempt of the hand-off; a result other than Retry ends it.
std::expected<Attempt, std::string> attempt_hand_off(const std::filesystem::path& directory,
                                                     bool new_window, SteadyClock::time_point deadline) {
  auto endpoint = read_endpoint_file(directory);
  if (!endpoint) return Attempt::Retry;
  auto address = parse_socket_address(endpoint->address);
  // These checks come before any connection, so the token is never sent to an address outside this
  // machine. The token is hex text with two characters for each byte, hence the doubled length.
  if (endpoint->version != kActivationProtocolVersion || !address || !address->loopback ||
      endpoint->token.size() != 2 * kTokenBytes) {
    return std::unexpected(std::string(kIncompatibleText));
  }
  auto socket = connect_with_timeout(*address, kConnectTimeout);
  // A record can outlive the process that wrote it, so a failed connection is retried; the next
  // attempt reads the file afresh and may find a new owner's address.
  if (!socket) return Attempt::Retry;
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now());
  // The wait for the answer gets what is left until the deadline. At least 1 ms is set, because a
  // zero SO_RCVTIMEO means no time-out at all and the deadline may have passed already.
  if (auto set = set_timeout(*socket, SO_RCVTIMEO, std::max(left, std::chrono::milliseconds(1)));
      !set) {
    return std::unexpected(set.error());
  }
  if (auto set = set_timeout(*socket, SO_SNDTIMEO, kWriteTimeout); !set) {
    return std::unexpected(set.error());
  }
  // The line must match what serve_activation_request compares byte for byte: the token, one
  // space, the word and a line feed.
  auto request = fmt::format("{} {}\n", endpoint->token, new_window ? "new" : "activate");
  if (int error = 0; !send_all(*socket, request, error)) {
    return std::unexpected(errno_text(error));
  }
  std::array<char, kAnswerLength> answer{};
  // From the sending on, no failure leads to a retry. The owner may already have acted on the
  // request, and a second one could open another window.
  if (!receive_exactly(*socket, answer)) return std::unexpected(std::string(kNotAcceptedText));
  if (std::string_view(answer.data(), answer.size()) != "OK") {
    return std::unexpected(std::string(kRefusedText));
  }
  return Attempt::Done;
}

// Tries first and looks at the clock afterwards, so even a window of zero gets one attempt. Since
// an attempt under way is not cut off by this loop, the call can last somewhat longer than the
// window.
std::expected<void, std::string> hand_off(const std::filesystem::path& directory, bool new_window,
                                          std::chrono::milliseconds window) {
  auto deadline = SteadyClock::now() + window;
  for (;;) {
    auto attempt = attempt_hand_off(directory, new_window, deadline);
    if (!attempt) return std::unexpected(attempt.error());
    if (*attempt == Attempt::Done) return {};
    if (SteadyClock::now() >= deadline) return std::unexpected(std::string(kNotRespondingText));
    std::this_thread::sleep_for(kAttemptPause);
  }
}

std::string random_suffix() {
  static constexpr std::string_view kAlphabet =
      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  std::array<std::byte, 6> random{};
  if (!fill_random(random)) return "000000";
  std::string out;
  // Each byte picks one of 62 characters by its remainder: 65 leaves 3, which is "d".
  for (auto byte : random) out += kAlphabet[std::to_integer<unsigned>(byte) % kAlphabet.size()];
  return out;
}

// Publishes the endpoint through a ".tmp" sibling that is flushed and renamed over the file, so
// a reader sees the old record or the new one, never a part.
std::expected<void, std::string> publish_endpoint(const std::filesystem::path& directory,
                                                  const Endpoint& endpoint) {
  // The open directory handle serves the creation, the rename, the removal and the last flush, so
  // all of them act on the same directory even if its path changes meanwhile.
  files::Fd dir(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return std::unexpected(errno_text(errno));
  std::string name;
  files::Fd file;
  while (!file) {
    name = ".tmp" + random_suffix();
    // O_EXCL refuses a name that exists, be it a file or a link, and EEXIST then leads to another
    // name. Mode 0600 matters because the file holds the token, which other users must not read.
    file = files::Fd(::openat(dir.get(), name.c_str(),
                              O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!file && errno != EEXIST) return std::unexpected(errno_text(errno));
  }
  // Each failure after the creation has to call this, or the temporary file stays behind in the
  // data directory.
  auto remove_temporary = [&] { ::unlinkat(dir.get(), name.c_str(), 0); };
  auto bytes = write_endpoint(endpoint);
  if (auto written = files::write_all(file, as_bytes(bytes)); !written) {
    remove_temporary();
    return std::unexpected(fmt::format("{} at path \"{}\"",
                                       errno_text(written.error().error_number),
                                       (directory / name).string()));
  }
  // The contents are flushed before the rename, so that after a crash the final name does not
  // stand for a file whose data never reached the disk. The error number is copied first because
  // the removal can change errno.
  if (::fsync(file.get()) != 0) {
    auto error = errno;
    remove_temporary();
    return std::unexpected(errno_text(error));
  }
  if (::renameat(dir.get(), name.c_str(), dir.get(), std::string(kEndpointFileName).c_str()) != 0) {
    auto error = errno;
    remove_temporary();
    return std::unexpected(fmt::format("failed to persist temporary file: {}", errno_text(error)));
  }
  // The rename itself reaches the disk with the directory.
  (void)::fsync(dir.get());
  return {};
}

struct Listener {
  files::Fd fd;
  std::uint16_t port = 0;
};

std::expected<Listener, std::string> bind_loopback_listener() {
  Listener listener;
  listener.fd = files::Fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!listener.fd) return std::unexpected(errno_text(errno));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel pick a free port; getsockname below then tells which one, and that
  // number goes into the endpoint record.
  address.sin_port = 0;
  if (::bind(listener.fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener.fd.get(), SOMAXCONN) != 0) {
    return std::unexpected(errno_text(errno));
  }
  socklen_t length = sizeof address;
  if (::getsockname(listener.fd.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    return std::unexpected(errno_text(errno));
  }
  listener.port = ntohs(address.sin_port);
  return listener;
}

}  // namespace

// The listener is bound before the endpoint is published, so whoever reads the record can connect
// at once; such a connection waits in the backlog until listen starts to accept. The lock moves
// into the instance at the very end, and an earlier return destroys it along with the listener.
std::expected<DesktopInstance::Acquisition, std::string> DesktopInstance::become_owner(
    const std::filesystem::path& directory, ProcessOwnership ownership) {
  auto listener = bind_loopback_listener();
  if (!listener) return std::unexpected(listener.error());
  auto random = random_bytes(kTokenBytes);
  if (!random) return std::unexpected(errno_text(random.error()));
  auto token = hex_encode(*random);
  Endpoint endpoint{kActivationProtocolVersion, fmt::format("127.0.0.1:{}", listener->port), token};
  if (auto published = publish_endpoint(directory, endpoint); !published) {
    return std::unexpected(published.error());
  }
  int flags = ::fcntl(listener->fd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(listener->fd.get(), F_SETFL, flags | O_NONBLOCK) != 0) {
    return std::unexpected(errno_text(errno));
  }
  return DesktopInstance(std::move(ownership), std::move(listener->fd), std::move(token),
                         listener->port);
}

namespace {

// --- The owner's side of a hand-off ------------------------------------------------------------

using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;
using Outcome = asio::experimental::concurrent_channel<void(asio::error_code, bool)>;

// Closes the channel when the main-thread closure is dropped without having answered.
struct OutcomeSender {
  explicit OutcomeSender(std::shared_ptr<Outcome> outcome) : channel(std::move(outcome)) {}
  // A copy would close the shared channel in its own destructor, even while the other sender still
  // had an answer to give.
  OutcomeSender(const OutcomeSender&) = delete;
  OutcomeSender& operator=(const OutcomeSender&) = delete;
  std::shared_ptr<Outcome> channel;
  bool sent = false;
  ~OutcomeSender() {
    if (!sent && channel) channel->close();
  }
  // try_send does not wait, so the main thread is never held up by the connection. The flag keeps
  // the destructor from closing the channel after an answer.
  void send(bool ok) {
    sent = true;
    (void)channel->try_send(asio::error_code{}, ok);
  }
};

// CRYPTO_memcmp takes the same time wherever the bytes differ, but it reads equally many from both
// sides, so the lengths have to match first.
bool same_bytes(std::string_view line, std::string_view expected) {
  return line.size() == expected.size() &&
         CRYPTO_memcmp(line.data(), expected.data(), line.size()) == 0;
}

// Reads "{token} new" or "{token} activate" ended by a line feed, has the main thread carry it
// out and answers "OK" or "NO". Anything else closes the connection without an answer.
asio::awaitable<void> serve_activation_request(tcp::socket& socket, std::string token,
                                               shell::App app, Activate activate) {
  std::string line;
  for (;;) {
    char byte = 0;
    auto [error, read] = co_await asio::async_read(socket, asio::buffer(&byte, 1), kNoThrow);
    // Covers a peer that closes before its line feed as well as the cancellation by the time
    // limit.
    if (error) co_return;
    if (byte == '\n') break;
    // Tested before the byte is added, so a line of exactly the cap is still accepted if the line
    // feed comes next.
    if (line.size() == kActivationRequestCapBytes) co_return;  // activation request too long
    line += byte;
  }
  bool new_window = false;
  // Both comparisons run in full, so the time taken says nothing about the token.
  bool is_new = same_bytes(line, token + " new");
  bool is_activate = same_bytes(line, token + " activate");
  if (is_new) {
    new_window = true;
  } else if (!is_activate) {
    co_return;  // invalid activation request
  }
  // The channel has room for one value, so the main thread can leave its answer before this
  // coroutine starts to receive. It is the concurrent kind because the two sides run on different
  // threads.
  auto channel = std::make_shared<Outcome>(socket.get_executor(), 1);
  auto sender = std::make_shared<OutcomeSender>(channel);
  auto posted = app.run_on_main_thread([app, activate, new_window, sender]() mutable {
    // An empty activate counts as a failure and is answered with "NO".
    sender->send(activate && activate(app, new_window).has_value());
  });
  if (!posted) co_return;
  // Leaves the posted closure as the holder of the sender. If the event loop drops that closure
  // unrun, the destructor closes the channel and the receive below ends with an error, answered as
  // "NO"; with a reference kept here it would wait until the time limit.
  sender.reset();
  auto [error, ok] = co_await channel->async_receive(kNoThrow);
  std::string_view answer = (!error && ok) ? "OK" : "NO";
  co_await asio::async_write(socket, asio::buffer(answer.data(), answer.size()), kNoThrow);
}

asio::awaitable<void> run_activation_listener(tcp::acceptor acceptor, std::string token,
                                              shell::App app, Activate activate,
                                              std::chrono::milliseconds limit) {
  for (;;) {
    auto [error, socket] = co_await acceptor.async_accept(kNoThrow);
    if (error) co_return;
    asio::steady_timer timer(socket.get_executor(), limit);
    // Whichever side ends first cancels the other, so a silent peer holds up the next connection
    // for no longer than the limit. The operator also waits for the cancelled side to finish,
    // which keeps the reference to the socket valid.
    co_await (serve_activation_request(socket, token, app, activate) || timer.async_wait(kNoThrow));
    asio::error_code ignored;
    // Errors are ignored because the peer may have closed already, and the loop goes on to the
    // next connection either way.
    socket.shutdown(tcp::socket::shutdown_both, ignored);
    socket.close(ignored);
  }
}

}  // namespace

std::string write_endpoint(const Endpoint& endpoint) {
  return json::to_compact(endpoint);
}

std::optional<Endpoint> read_endpoint(std::string_view text) {
  auto endpoint = json::read_document<Endpoint>(text);
  // An address that does not parse makes the whole record count as absent, so a launch tries
  // again. One that parses but is not loopback passes here and is turned down in attempt_hand_off.
  if (!endpoint || !parse_socket_address(endpoint->address)) return std::nullopt;
  return *endpoint;
}

// The lock alone decides the role, not the endpoint file, which may be left from an earlier owner.
// The new_window wish travels only with a hand-off; a process that becomes the owner gets no
// window from this call.
std::expected<DesktopInstance::Acquisition, std::string> DesktopInstance::acquire(
    const std::filesystem::path& data_directory, bool new_window,
    std::chrono::milliseconds hand_off_window) {
  auto ownership = ProcessOwnership::acquire(data_directory, kLockFileName);
  if (ownership) {
    return become_owner(data_directory, std::move(*ownership));
  }
  // Only a lock held elsewhere leads to the hand-off. Other failures are reported, since there may
  // be no owner to talk to.
  if (!ownership.error().would_block()) return std::unexpected(ownership.error().text);
  if (auto handed = hand_off(data_directory, new_window, hand_off_window); !handed) {
    return std::unexpected(handed.error());
  }
  return Forwarded{};
}

std::expected<void, std::string> DesktopInstance::listen(
    shell::App app, Activate activate, std::chrono::milliseconds connection_limit) const {
  // The duplicate shares the non-blocking mode; the instance keeps its own handle open.
  files::Fd duplicate(::fcntl(listener_.get(), F_DUPFD_CLOEXEC, 0));
  if (!duplicate) return std::unexpected(errno_text(errno));
  auto executor = app.runtime();
  tcp::acceptor acceptor(executor);
  asio::error_code error;
  acceptor.assign(tcp::v4(), duplicate.get(), error);
  if (error) return {};  // the task would end at once without a report
  // The acceptor owns the descriptor once assign has succeeded, so the handle gives it up here to
  // avoid closing it twice. On the failure path above, the handle still closes it.
  duplicate.release();
  // The task gets its own token, callback and acceptor, so it does not refer to this instance
  // while it runs.
  asio::co_spawn(executor,
                 run_activation_listener(std::move(acceptor), token_, std::move(app),
                                         std::move(activate), connection_limit),
                 asio::detached);
  return {};
}

// Without a wish for a new window, the focused window is preferred, then the last focused one;
// opening a window is the fallback when neither is found.
std::expected<void, std::string> activate_desktop(shell::App& app, bool new_window,
                                                  const ActivationTargets& targets) {
  if (!new_window) {
    std::optional<shell::Window> target = focused_desktop_window(app);
    if (!target && targets.last_focused) {
      if (auto label = targets.last_focused()) target = app.window(*label);
    }
    if (target) {
      (void)target->unminimize();
      // Once a target is found its result is final: a failure to show it is returned and does not
      // lead to a new window.
      if (auto shown = target->show(); !shown) return shown;
      return target->set_focus();
    }
  }
  // Reached for a new window or when no target was found. Calling an empty std::function would
  // throw, so a missing callback is reported as an error text.
  if (!targets.open_window) return std::unexpected(std::string("no workbench window can open"));
  auto opened = targets.open_window();
  if (!opened) return std::unexpected(opened.error());
  return {};
}

}  // namespace vexo::desktop
