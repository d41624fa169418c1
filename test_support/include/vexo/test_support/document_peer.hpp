#pragma once

// A scripted runtime host for the native document commands: a loopback HTTP server under
// "/desktop/v1/", answering each method from its own queue of replies and recording every
// request with its Authorization header and raw body. A method with an empty queue answers
// from its reply builder when it has one, else 404; in never-answering mode every request waits
// until the peer goes away. For tests and benchmarks; the users link cpp-httplib.

#include <httplib.h>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "vexo/test_support/serving.hpp"

namespace vexo::test_support {

class DocumentPeer {
 public:
  struct Reply {
    int status = 200;
    std::string body;
    bool repeat = false;  // stays at the head of its queue
  };
  struct Recorded {
    std::string method;
    std::string authorization;
    std::string body;
  };

  DocumentPeer() {
    server_.Post(R"(/desktop/v1/(.+))",
                 [this](const httplib::Request& request, httplib::Response& response) {
                   serve(request.matches[1].str(), request, response);
                 });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = test_support::serve_in_background(server_);
  }
  ~DocumentPeer() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    released_.notify_all();
    server_.stop();
    thread_.join();
  }
  DocumentPeer(const DocumentPeer&) = delete;
  DocumentPeer& operator=(const DocumentPeer&) = delete;

  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

  void reply(std::string_view method, int status, std::string body, bool repeat = false) {
    std::lock_guard lock(mutex_);
    replies_[std::string(method)].push_back(Reply{status, std::move(body), repeat});
  }
  // Drops the method's queued replies and answers every later request with this one.
  void always(std::string_view method, int status, std::string body) {
    std::lock_guard lock(mutex_);
    auto& queue = replies_[std::string(method)];
    queue.clear();
    queue.push_back(Reply{status, std::move(body), true});
  }
  // Builds the reply of every request of the method whose queue is empty from the request's
  // body: a reply that echoes the request's owner, session or operation, spoiled or not.
  void build(std::string_view method, std::function<Reply(const std::string& body)> builder) {
    std::lock_guard lock(mutex_);
    builders_[std::string(method)] = std::move(builder);
  }
  // Runs `hook` with the method of every request before it is answered, off the peer's lock: a
  // test changes the world while the desktop waits for the reply.
  void on_request(std::function<void(const std::string& method)> hook) {
    std::lock_guard lock(mutex_);
    hook_ = std::move(hook);
  }
  void never_answer() {
    std::lock_guard lock(mutex_);
    silent_ = true;
  }
  std::vector<Recorded> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }
  std::vector<std::string> methods() const {
    std::vector<std::string> out;
    for (const auto& request : requests()) out.push_back(request.method);
    return out;
  }

 private:
  void serve(const std::string& method, const httplib::Request& request,
             httplib::Response& response) {
    std::unique_lock lock(mutex_);
    requests_.push_back({method, request.get_header_value("Authorization"), request.body});
    if (auto hook = hook_) {
      lock.unlock();
      hook(method);
      lock.lock();
    }
    if (silent_) {
      released_.wait(lock, [this] { return stopping_; });
      return;
    }
    auto& queue = replies_[method];
    if (auto builder = builders_.find(method); queue.empty() && builder != builders_.end()) {
      auto build = builder->second;
      lock.unlock();
      Reply built = build(request.body);
      response.status = built.status;
      response.set_content(built.body, "application/json");
      return;
    }
    if (queue.empty()) {
      response.status = 404;
      response.set_content(R"({"error":"unscripted method"})", "application/json");
      return;
    }
    Reply next = queue.front();
    if (!next.repeat) queue.pop_front();
    response.status = next.status;
    response.set_content(next.body, "application/json");
  }

  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  mutable std::mutex mutex_;
  std::condition_variable released_;
  std::map<std::string, std::deque<Reply>> replies_;
  std::vector<Recorded> requests_;
  std::map<std::string, std::function<Reply(const std::string&)>> builders_;
  std::function<void(const std::string&)> hook_;
  bool silent_ = false;
  bool stopping_ = false;
};

}  // namespace vexo::test_support
