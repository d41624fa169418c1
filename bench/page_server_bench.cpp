// What a browser waits for when it calls a command through the headless console's page server:
// one POST after another over loopback, each on a connection of its own (the server closes a
// connection once it has answered), answered by a handler whose answer is there at once, within
// a place among the calls that run, as a command's call is. Beside it, from the same
// run, the reference: cpp-httplib's own server answering the same POST from its handler, its
// connections likewise closed after one request. The figure is calls per second; the ratio is
// ours / reference (above 1 is faster). And the same calls beside as many waiting calls as the
// server allows (each holding a place, as a call waits for a person at a file dialog, and each
// answered from a thread of its own once released), against
// the same server with none waiting: what the page loses while a burst of pickers waits; and
// the same beside waiting, slow and stalled callers together. And a burst: as many calls as the
// server holds connections for, many times its serving threads and running places, written at
// once on connections made beforehand; the figure is the time until the last one is answered,
// beside cpp-httplib's server answering the same burst (its pool queues every connection), and
// the longest a page request waited when asked beside the burst.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "app/page_server.hpp"
#include "recording_reporter.hpp"
#include "vexo/foundation/loopback.hpp"

namespace {

constexpr std::string_view kSecret = "bench-secret";
constexpr std::string_view kAnswer = R"({"resolved":true,"value":"handled"})";
constexpr std::string_view kCall = R"({"command":"new_desktop_window","args":{}})";

vexo::desktop::PageAnswer call_answer() {
  return {200, "application/json", {}, std::string(kAnswer)};
}

// Sequential calls from one client; every iteration is one answered call.
void run_calls(benchmark::State& state, int port, const std::string& path) {
  httplib::Client client("127.0.0.1", port);
  for (auto _ : state) {
    auto reply = client.Post(path, std::string(kCall), "application/json");
    if (!reply || reply->status != 200 || reply->body != kAnswer) {
      state.SkipWithError("a call was not answered");
      break;
    }
  }
  // One "byte" a call, so that the reporter's rate reads as calls per second.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()));
}

using vexo::desktop::PageRequest;
using vexo::desktop::PageServer;

// How a call waits for its place where every one is taken, as the bridge's calls wait.
PageServer::Waiting waiting_for_place() {
  return {false, {}, {504, {}, {}, {}}};
}

// The calls' answer: there at once, taken as the bridge takes a command's, within a place.
void answer_at_once(PageServer& server, const PageServer::Reply& reply) {
  server.with_call_place(
      reply, waiting_for_place(),
      [](PageServer::WaitPlace, const PageServer::Reply& reply) { reply.answer(call_answer()); });
}

void BM_PageServerCall(benchmark::State& state) {
  PageServer server{std::string(kSecret)};
  server.handle(
      [&server](const PageRequest&, PageServer::Reply& reply) { answer_at_once(server, reply); });
  const int port = server.bind_loopback();
  if (port <= 0) {
    state.SkipWithError("no loopback port");
    return;
  }
  server.start();
  run_calls(state, port, "/" + std::string(kSecret) + "/main/__vexo/invoke");
  server.stop();
}
BENCHMARK(BM_PageServerCall)->MinTime(2.0)->UseRealTime();

// The calls beside `waits` calls waiting for a person (each holding a place, as a call waits at
// a file dialog), `slow` other calls running until released, and `stalled` peers that send a
// call's head and never its body.
void run_calls_beside(benchmark::State& state, std::size_t waits, std::size_t slow,
                      std::size_t stalled) {
  PageServer server{std::string(kSecret)};
  std::promise<void> released;
  const auto release = released.get_future().share();
  std::atomic<std::size_t> waiting = 0;
  // The calls that wait are answered once released, from a thread of their own each, as a
  // command answers from elsewhere in the desktop.
  std::mutex answering_mutex;
  std::vector<std::thread> answering;
  server.handle([&](const PageRequest& request, PageServer::Reply& reply) {
    const std::string_view path = request.path;
    if (path.ends_with("/invoke")) return answer_at_once(server, reply);
    // Held until released, and answered then from a thread of its own.
    const auto hold = [&](PageServer::WaitPlace place, const PageServer::Reply& reply) {
      reply.wait({place.kind() == PageServer::PlaceKind::Person, {}, {504, {}, {}, {}}});
      ++waiting;
      std::scoped_lock lock(answering_mutex);
      answering.emplace_back([release, reply, held = std::move(place)]() mutable {
        release.wait();
        reply.answer(call_answer());
      });
    };
    if (!path.ends_with("/wait")) return server.with_call_place(reply, waiting_for_place(), hold);
    auto place = server.take_wait_place();
    if (!place) return reply.answer({503, {}, {}, {}});
    hold(std::move(*place), reply);
  });
  const int port = server.bind_loopback();
  if (port <= 0) {
    state.SkipWithError("no loopback port");
    return;
  }
  server.start();
  std::vector<std::thread> waiters;
  const auto wait_at = [&](std::string_view kind) {
    waiters.emplace_back([port, kind] {
      httplib::Client client("127.0.0.1", port);
      client.set_read_timeout(std::chrono::minutes(5));
      (void)client.Post("/" + std::string(kSecret) + "/main/__vexo/" + std::string(kind),
                        std::string(kCall), "application/json");
    });
  };
  for (std::size_t i = 0; i < waits; ++i) wait_at("wait");
  for (std::size_t i = 0; i < slow; ++i) wait_at("slow");
  const auto head = "POST /" + std::string(kSecret) +
                    "/main/__vexo/invoke HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: "
                    "application/json\r\nContent-Length: 100\r\n\r\n";
  std::vector<int> stalled_peers;
  for (std::size_t i = 0; i < stalled; ++i) {
    const int peer = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    if (peer >= 0) stalled_peers.push_back(peer);
    if (peer < 0 || ::connect(peer, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::send(peer, head.data(), head.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(head.size())) {
      state.SkipWithError("a stalled peer could not send its head");
      break;
    }
  }
  while (waiting.load() < waits + slow) std::this_thread::yield();
  run_calls(state, port, "/" + std::string(kSecret) + "/main/__vexo/invoke");
  released.set_value();
  for (auto& waiter : waiters) waiter.join();
  for (auto& thread : answering) thread.join();
  for (int peer : stalled_peers) ::close(peer);
  server.stop();
}

// As many calls waiting for a person as may wait.
void BM_PageServerCallBesideWaits(benchmark::State& state) {
  run_calls_beside(state, vexo::desktop::kSetAsideWaitsAtMost, 0, 0);
}
BENCHMARK(BM_PageServerCallBesideWaits)->MinTime(2.0)->UseRealTime();

// The worst mix the server takes in: those, slow calls beyond the serving threads, and stalled
// bodies beyond the serving threads and their queue.
constexpr std::size_t kSlowCalls = 24;
constexpr std::size_t kStalledBodies = 200;
void BM_PageServerCallBesideAMix(benchmark::State& state) {
  run_calls_beside(state, vexo::desktop::kSetAsideWaitsAtMost, kSlowCalls, kStalledBodies);
}
BENCHMARK(BM_PageServerCallBesideAMix)->MinTime(2.0)->UseRealTime();

void BM_HttplibServerCall(benchmark::State& state) {
  httplib::Server server;
  server.set_keep_alive_max_count(1);
  server.Post(R"(/[^/]+/main/__vexo/invoke)", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(std::string(kAnswer), "application/json");
  });
  const int port = server.bind_to_any_port("127.0.0.1");
  if (port <= 0) {
    state.SkipWithError("no loopback port");
    return;
  }
  std::thread listening([&] { server.listen_after_bind(); });
  while (!server.is_running()) std::this_thread::yield();
  run_calls(state, port, "/" + std::string(kSecret) + "/main/__vexo/invoke");
  server.stop();
  listening.join();
}
BENCHMARK(BM_HttplibServerCall)->MinTime(2.0)->UseRealTime();

// --- A burst -----------------------------------------------------------------------------------

constexpr std::size_t kBurstCalls = 400;
static_assert(kBurstCalls < vexo::desktop::kHeldConnectionsAtMost);

int connected_socket(int port) {
  const int peer = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  if (peer >= 0 && ::connect(peer, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(peer);
    return -1;
  }
  return peer;
}

// Reads each of `peers` until it closes, all at once; false when one is not the answer `ends`.
bool answered(std::vector<int>& peers, std::string_view ends) {
  std::vector<std::string> answers(peers.size());
  std::vector<pollfd> looks;
  for (const int peer : peers) looks.push_back({peer, POLLIN, 0});
  std::array<char, 16384> buffer{};
  for (std::size_t open = peers.size(); open > 0;) {
    if (::poll(looks.data(), looks.size(), 30'000) <= 0) return false;
    for (std::size_t i = 0; i < looks.size(); ++i) {
      if (looks[i].fd < 0 || looks[i].revents == 0) continue;
      const auto got = ::recv(looks[i].fd, buffer.data(), buffer.size(), MSG_DONTWAIT);
      if (got > 0) {
        answers[i].append(buffer.data(), static_cast<std::size_t>(got));
        continue;
      }
      if (got < 0 && (errno == EAGAIN || errno == EINTR)) continue;
      if (!answers[i].starts_with("HTTP/1.1 200") || !answers[i].ends_with(ends)) return false;
      ::close(looks[i].fd);
      looks[i].fd = -1;
      --open;
    }
  }
  peers.clear();
  return true;
}

// Each iteration: kBurstCalls connections made (not timed), then a call written on each at once,
// and the time until every one has been answered (the counter "burst_ms", their mean). Beside the
// burst, a page request is made once its calls are written; the longest it waited is the
// counter "page_ms".
void run_burst(benchmark::State& state, int port, const std::string& secret) {
  const auto call = "POST /" + secret +
                    "/main/__vexo/invoke HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: "
                    "application/json\r\nContent-Length: " +
                    std::to_string(kCall.size()) + "\r\n\r\n" + std::string(kCall);
  double page_ms = 0;
  double burst_ms = 0;
  for (auto _ : state) {
    std::vector<int> peers;
    for (std::size_t i = 0; i < kBurstCalls; ++i) {
      const int peer = connected_socket(port);
      if (peer < 0) {
        state.SkipWithError("a connection was refused");
        return;
      }
      peers.push_back(peer);
    }
    const auto began = std::chrono::steady_clock::now();
    for (const int peer : peers) {
      if (::send(peer, call.data(), call.size(), MSG_NOSIGNAL) !=
          static_cast<ssize_t>(call.size())) {
        state.SkipWithError("a call could not be written");
        return;
      }
    }
    auto page = std::async(std::launch::async, [port, &secret] {
      httplib::Client client("127.0.0.1", port);
      client.set_read_timeout(std::chrono::seconds(60));
      const auto asked = std::chrono::steady_clock::now();
      const auto reply = client.Get("/" + secret + "/main/");
      const auto took = std::chrono::steady_clock::now() - asked;
      return reply && reply->status == 200 ? std::chrono::duration<double, std::milli>(took).count()
                                           : -1.0;
    });
    const bool whole = answered(peers, kAnswer);
    const auto took = std::chrono::steady_clock::now() - began;
    const double page_took = page.get();
    if (!whole || page_took < 0) {
      state.SkipWithError("a call or the page was not answered");
      return;
    }
    page_ms = std::max(page_ms, page_took);
    burst_ms += std::chrono::duration<double, std::milli>(took).count();
    state.SetIterationTime(std::chrono::duration<double>(took).count());
  }
  state.counters["page_ms"] = page_ms;
  state.counters["burst_ms"] =
      burst_ms / static_cast<double>(std::max<std::int64_t>(1, state.iterations()));
}

void BM_PageServerBurst(benchmark::State& state) {
  PageServer server{std::string(kSecret)};
  server.handle([&server](const PageRequest& request, PageServer::Reply& reply) {
    if (request.method == "GET") return reply.answer({200, "text/html", {}, "<!doctype html>"});
    answer_at_once(server, reply);
  });
  const int port = server.bind_loopback();
  if (port <= 0) {
    state.SkipWithError("no loopback port");
    return;
  }
  server.start();
  run_burst(state, port, std::string(kSecret));
  server.stop();
}
BENCHMARK(BM_PageServerBurst)->MinTime(2.0)->UseManualTime()->Unit(benchmark::kMillisecond);

// The descriptor of the socket of this process that listens on `port`, or -1.
int listening_on(int port) {
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    const int fd = std::stoi(entry.path().filename().string());
    int listening = 0;
    socklen_t size = sizeof listening;
    sockaddr_in local{};
    socklen_t local_size = sizeof local;
    if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &size) == 0 && listening &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &local_size) == 0 &&
        ntohs(local.sin_port) == port) {
      return fd;
    }
  }
  return -1;
}

void BM_HttplibServerBurst(benchmark::State& state) {
  httplib::Server server;
  server.set_keep_alive_max_count(1);
  server.Post(R"(/[^/]+/main/__vexo/invoke)", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(std::string(kAnswer), "application/json");
  });
  server.Get(R"(/[^/]+/main/)", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("<!doctype html>", "text/html");
  });
  const int port = server.bind_to_any_port("127.0.0.1");
  // Its listening queue as long as the page server's, so that the connections made beforehand
  // all arrive.
  if (port <= 0 || !vexo::loopback::set_backlog(listening_on(port))) {
    state.SkipWithError("no loopback port");
    return;
  }
  std::thread listening([&] { server.listen_after_bind(); });
  while (!server.is_running()) std::this_thread::yield();
  run_burst(state, port, std::string(kSecret));
  server.stop();
  listening.join();
}
BENCHMARK(BM_HttplibServerBurst)->MinTime(2.0)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  vexo::bench::RecordingReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const auto ours = reporter.rate("BM_PageServerCall");
  const auto reference = reporter.rate("BM_HttplibServerCall");
  if (ours && reference && *reference > 0) {
    std::printf("\ncalls per second: page server %.0f, cpp-httplib's server %.0f, ratio %.2f\n",
                *ours, *reference, *ours / *reference);
  }
  const auto beside = reporter.rate("BM_PageServerCallBesideWaits");
  if (ours && beside && *ours > 0) {
    std::printf("beside %zu waiting calls: %.0f, ratio to none waiting %.2f\n",
                vexo::desktop::kSetAsideWaitsAtMost, *beside, *beside / *ours);
  }
  const auto mix = reporter.rate("BM_PageServerCallBesideAMix");
  if (ours && mix && *ours > 0) {
    std::printf(
        "beside %zu waiting calls, %zu slow calls and %zu bodies that never come: %.0f, ratio to "
        "none %.2f\n",
        vexo::desktop::kSetAsideWaitsAtMost, kSlowCalls, kStalledBodies, *mix, *mix / *ours);
  }
  const auto burst = reporter.counter("BM_PageServerBurst", "burst_ms");
  const auto burst_reference = reporter.counter("BM_HttplibServerBurst", "burst_ms");
  if (burst && burst_reference && *burst > 0) {
    std::printf(
        "burst of %zu calls: page server %.1f ms, cpp-httplib's server %.1f ms, ratio %.2f\n",
        kBurstCalls, *burst, *burst_reference, *burst_reference / *burst);
  }
  const auto page = reporter.counter("BM_PageServerBurst", "page_ms");
  const auto page_reference = reporter.counter("BM_HttplibServerBurst", "page_ms");
  if (page && page_reference) {
    std::printf(
        "the page beside a burst, at most: page server %.1f ms, cpp-httplib's server %.1f ms\n",
        *page, *page_reference);
  }
  benchmark::Shutdown();
  return 0;
}
