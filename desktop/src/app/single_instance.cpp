#include "app/single_instance.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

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
#include <thread>

#include "vexo/foundation/encoding.hpp"
#include "vexo/foundation/random.hpp"
#include "vexo/foundation/secrets.hpp"
#include "vexo/foundation/system_error.hpp"
#include "windows/window_registry.hpp"

namespace vexo::desktop {
namespace {

// Completions as (error, value...) tuples: failures stay values inside the coroutines.
constexpr auto kNoThrow = asio::experimental::as_tuple(asio::use_awaitable);

std::optional<Endpoint> read_endpoint_file(const std::filesystem::path& directory) {
  // The directory may be reached through links (a linked home folder); the file itself is read
  // only when it is a regular file, so neither a planted link nor a FIFO can redirect or block
  // the hand-off. A larger file than the cap is refused like one that does not parse.
  files::Fd dir(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return std::nullopt;
  auto bytes = files::read_bounded(dir, kEndpointFileName, kEndpointReadCapBytes);
  if (!bytes) return std::nullopt;
  return read_endpoint(as_text(*bytes));
}

enum class Attempt { Retry, Done };

// One attempt of the hand-off; a result other than Retry ends it.
std::expected<Attempt, std::string> attempt_hand_off(const std::filesystem::path& directory,
                                                     bool new_window,
                                                     SteadyClock::time_point deadline) {
  auto endpoint = read_endpoint_file(directory);
  if (!endpoint) return Attempt::Retry;
  // The record parsed, so the address is well formed; a failure here means it is not loopback.
  auto address = loopback::parse_address(endpoint->address);
  if (endpoint->version != kActivationProtocolVersion || !address ||
      endpoint->token.size() != 2 * kTokenBytes) {
    return std::unexpected(std::string(kIncompatibleText));
  }
  auto socket = loopback::connect(*address, kConnectTimeout);
  if (!socket) return Attempt::Retry;
  auto request = fmt::format("{} {}\n", endpoint->token, new_window ? "new" : "activate");
  if (auto sent = loopback::send_all(*socket, request, SteadyClock::now() + kWriteTimeout); !sent) {
    return std::unexpected(sent.error().message);
  }
  // However late, the answer gets at least a moment once the request is out.
  auto answer = loopback::receive_exactly(
      *socket, kAnswerLength, std::max(deadline, SteadyClock::now() + kMinimumReadTime));
  if (!answer) return std::unexpected(std::string(kNotAcceptedText));
  if (*answer != "OK") return std::unexpected(std::string(kRefusedText));
  return Attempt::Done;
}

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

// files::write_atomic names the failing step first in its message ("renameat: ...").
std::string publish_failure_text(const files::Error& error,
                                 const std::filesystem::path& directory) {
  if (error.error_number == 0) return error.message;
  auto text = os_error_text(error.error_number);
  std::string_view step = error.message;
  if (step.starts_with("renameat:")) return "failed to persist temporary file: " + text;
  if (step.starts_with("write:")) {
    return fmt::format("{} at path \"{}\"", text, (directory / kEndpointFileName).string());
  }
  return text;
}

// Publishes the endpoint atomically: a reader sees the old record or the new one, never a part.
std::expected<void, std::string> publish_endpoint(const std::filesystem::path& directory,
                                                  const Endpoint& endpoint) {
  // The directory itself may be reached through links (a linked home folder); the file may not.
  files::Fd dir(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return std::unexpected(os_error_text(errno));
  auto bytes = write_endpoint(endpoint);
  // Only the owner of the instance lock writes the file, so every temporary of its name was
  // left by an owner that died before renaming it.
  if (auto written = files::write_atomic(dir, kEndpointFileName, as_bytes(bytes), 0600,
                                         files::StaleTemporaries::RemoveAll);
      !written) {
    return std::unexpected(publish_failure_text(written.error(), directory));
  }
  return {};
}

}  // namespace

std::expected<DesktopInstance::Acquisition, std::string> DesktopInstance::become_owner(
    const std::filesystem::path& directory, ProcessOwnership ownership) {
  auto listener = loopback::Listener::bind();
  if (!listener) return std::unexpected(listener.error().message);
  auto random = random_bytes(kTokenBytes);
  if (!random) return std::unexpected(os_error_text(random.error()));
  auto token = hex_encode(*random);
  auto local = listener->local_address();
  if (!local) return std::unexpected(local.error().message);
  Endpoint endpoint{kActivationProtocolVersion, local->text(), token};
  if (auto published = publish_endpoint(directory, endpoint); !published) {
    return std::unexpected(published.error());
  }
  // The listener is non-blocking from the start, as the runtime needs it.
  return DesktopInstance(std::move(ownership), std::move(*listener), std::move(token),
                         local->port());
}

namespace {

// --- The owner's side of a hand-off ------------------------------------------------------------

using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;
using Outcome = asio::experimental::concurrent_channel<void(asio::error_code, bool)>;

// Closes the channel when the main-thread closure is dropped without having answered.
struct OutcomeSender {
  explicit OutcomeSender(std::shared_ptr<Outcome> outcome) : channel(std::move(outcome)) {}
  OutcomeSender(const OutcomeSender&) = delete;
  OutcomeSender& operator=(const OutcomeSender&) = delete;
  std::shared_ptr<Outcome> channel;
  bool sent = false;
  ~OutcomeSender() {
    if (!sent && channel) channel->close();
  }
  void send(bool ok) {
    sent = true;
    (void)channel->try_send(asio::error_code{}, ok);
  }
};

// Reads "{token} new" or "{token} activate" ended by a line feed, has the main thread carry it
// out and answers "OK" or "NO". Anything else closes the connection without an answer.
asio::awaitable<void> serve_activation_request(tcp::socket& socket, std::string token,
                                               shell::App app, Activate activate) {
  std::string line;
  for (;;) {
    char byte = 0;
    auto [error, read] = co_await asio::async_read(socket, asio::buffer(&byte, 1), kNoThrow);
    if (error) co_return;
    if (byte == '\n') break;
    if (line.size() == kActivationRequestCapBytes) co_return;  // activation request too long
    line += byte;
  }
  bool new_window = false;
  // Both comparisons run in full, so the time taken says nothing about the token.
  bool is_new = same_secret(line, token + " new");
  bool is_activate = same_secret(line, token + " activate");
  if (is_new) {
    new_window = true;
  } else if (!is_activate) {
    co_return;  // invalid activation request
  }
  auto channel = std::make_shared<Outcome>(socket.get_executor(), 1);
  auto sender = std::make_shared<OutcomeSender>(channel);
  auto posted = app.run_on_main_thread([app, activate, new_window, sender]() mutable {
    sender->send(activate && activate(app, new_window).has_value());
  });
  if (!posted) co_return;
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
    if (error) {
      // Running out of descriptors or memory passes; a listener that ended on it would turn
      // away every later launch for the rest of the run.
      if (error.category() != asio::system_category() ||
          !loopback::is_transient_accept_error(error.value())) {
        co_return;
      }
      asio::steady_timer pause(acceptor.get_executor(), kAcceptRetryPause);
      co_await pause.async_wait(kNoThrow);
      continue;
    }
    asio::steady_timer timer(socket.get_executor(), limit);
    co_await (serve_activation_request(socket, token, app, activate) || timer.async_wait(kNoThrow));
    asio::error_code ignored;
    socket.shutdown(tcp::socket::shutdown_both, ignored);
    socket.close(ignored);
  }
}

}  // namespace

std::expected<DesktopInstance::Acquisition, std::string> DesktopInstance::acquire(
    const std::filesystem::path& data_directory, bool new_window,
    std::chrono::milliseconds hand_off_window) {
  auto ownership = ProcessOwnership::acquire(data_directory, kLockFileName);
  if (ownership) {
    return become_owner(data_directory, std::move(*ownership));
  }
  if (!ownership.error().would_block()) return std::unexpected(ownership.error().text);
  if (auto handed = hand_off(data_directory, new_window, hand_off_window); !handed) {
    return std::unexpected(handed.error());
  }
  return Forwarded{};
}

std::expected<void, std::string> DesktopInstance::listen(
    shell::App app, Activate activate, std::chrono::milliseconds connection_limit) const {
  // The duplicate shares the non-blocking mode; the instance keeps its own handle open.
  files::Fd duplicate(::fcntl(listener_.fd().get(), F_DUPFD_CLOEXEC, 0));
  if (!duplicate) return std::unexpected(os_error_text(errno));
  auto executor = app.runtime();
  tcp::acceptor acceptor(executor);
  asio::error_code error;
  acceptor.assign(tcp::v4(), duplicate.get(), error);
  if (error) return {};  // the task would end at once without a report
  duplicate.release();
  asio::co_spawn(executor,
                 run_activation_listener(std::move(acceptor), token_, std::move(app),
                                         std::move(activate), connection_limit),
                 asio::detached);
  return {};
}

std::expected<void, std::string> activate_desktop(shell::App& app, bool new_window,
                                                  const ActivationTargets& targets) {
  if (!new_window) {
    std::optional<shell::Window> target = focused_desktop_window(app);
    if (!target && targets.last_focused) {
      if (auto label = targets.last_focused()) target = app.window(*label);
    }
    if (target) {
      (void)target->unminimize();
      if (auto shown = target->show(); !shown) return shown;
      return target->set_focus();
    }
  }
  if (!targets.open_window) return std::unexpected(std::string("no workbench window can open"));
  auto opened = targets.open_window();
  if (!opened) return std::unexpected(opened.error());
  return {};
}

}  // namespace vexo::desktop
