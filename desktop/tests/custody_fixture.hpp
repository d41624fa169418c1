#pragma once

// What the custody tests share: a real DesktopWindows with open windows, the steps by which the
// document commands bring documents into custody, and one text per operation outcome so that a
// table can name the expected result.

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "windows/window_registry.hpp"
#include "vexo/foundation/json.hpp"

namespace vexo::desktop {

// Reaches what no operation does on purpose: a failure inside the registry lock, which poisons
// the registry, the lock held from outside, and the far end of the registry's sequence.
struct DesktopWindowsTestAccess {
  static void poison(DesktopWindows& windows) {
    try {
      windows.locked([](DesktopWindows::Registry&, bool) -> int {
        throw std::runtime_error("a task failed inside");
      });
    } catch (const std::runtime_error&) {
    }
  }
  // Runs `task` while the registry lock is held, as a slow operation of another thread would.
  static void while_locked(DesktopWindows& windows, const std::function<void()>& task) {
    windows.locked([&](DesktopWindows::Registry&, bool) { task(); });
  }
  static void set_sequence(DesktopWindows& windows, std::uint64_t sequence) {
    windows.locked(
        [sequence](DesktopWindows::Registry& registry, bool) { registry.sequence = sequence; });
  }
};

namespace custody_test {

namespace fs = std::filesystem;

inline json::Value parse(std::string_view text) {
  auto value = json::parse(text);
  if (!value) throw std::runtime_error("fixture JSON: " + value.error().text());
  return *value;
}

inline constexpr std::string_view kIncarnation = "0f8e3c2a-5b7d-4e91-a3c6-2d4f6b8a9c01";
inline constexpr std::string_view kOtherIncarnation = "7a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d";

// A runtime host owner record {"documentId", "incarnation"}.
inline json::Value owner(std::string_view document_id,
                         std::string_view incarnation = kIncarnation) {
  json::Object members;
  members.emplace_back("documentId", json::Value(document_id));
  members.emplace_back("incarnation", json::Value(incarnation));
  return json::Value(std::move(members));
}

// A native publication stamp of the revision, as the runtime host reports it.
inline json::Value stamp(std::uint64_t revision = 3) {
  json::Object members{{"workingRevision", json::Value(revision)},
                       {"archivedRevision", json::Value(revision)},
                       {"archiveSha256", json::Value(std::string(64, 'a'))}};
  return json::Value(std::move(members));
}

// A completed native operation's identity.
inline json::Value identity(std::string_view operation = "op-1",
                            std::string_view document = "doc-a") {
  json::Object members{{"documentId", json::Value(document)},
                       {"modelId", json::Value("model")},
                       {"operationId", json::Value(operation)},
                       {"expectedFileId", json::Value("file")},
                       {"expectedRevision", json::Value("7")}};
  return json::Value(std::move(members));
}

// `value` with its member `name` set to `member`.
inline json::Value with_member(json::Value value, std::string name, json::Value member) {
  value.set(std::move(name), std::move(member));
  return value;
}

// One text per outcome: "ok", "none", a value's own words, or the refusal's text.
inline std::string outcome(const std::expected<void, std::string>& result) {
  return result ? "ok" : result.error();
}
inline std::string outcome(const std::expected<bool, std::string>& result) {
  if (!result) return result.error();
  return *result ? "registered" : "closed";
}
inline std::string outcome(const std::expected<std::optional<std::string>, std::string>& result) {
  if (!result) return result.error();
  return *result ? "held by " + **result : "none";
}
template <class T>
std::string outcome(const std::expected<std::optional<T>, std::string>& result) {
  if (!result) return result.error();
  return *result ? "some" : "none";
}
template <class T>
std::string outcome(const std::expected<T, std::string>& result) {
  return result ? "some" : result.error();
}
template <class T>
std::string outcome(const std::optional<T>& result) {
  return result ? "some" : "none";
}

// A registry with `count` windows: "main", then "workbench-1" and on.
inline std::unique_ptr<DesktopWindows> registry_with(int count = 2) {
  auto windows = std::make_unique<DesktopWindows>();
  for (int i = 0; i < count; ++i) {
    if (!windows->allocate()) throw std::runtime_error("fixture window refused");
  }
  return windows;
}

// An ordinary document opened in `window` as the open command does it.
inline void open_ordinary(DesktopWindows& windows, std::string_view window, const fs::path& path) {
  auto claimed = windows.claim_document(window, path);
  if (!claimed || *claimed) throw std::runtime_error("fixture claim refused");
  if (!windows.clear_receiving_after_ordinary_open(window, path)) {
    throw std::runtime_error("fixture ordinary open refused");
  }
  (void)windows.finish_document_open(window, path);
}

// A Receiving document opened in `window`, held under a live lease.
inline void open_receiving(DesktopWindows& windows, std::string_view window, const fs::path& path,
                           std::string_view document_id,
                           std::string_view incarnation = kIncarnation) {
  auto claimed = windows.claim_document(window, path);
  if (!claimed || *claimed) throw std::runtime_error("fixture claim refused");
  if (!windows.retain_receiving_open(window, path, document_id, owner(document_id, incarnation))) {
    throw std::runtime_error("fixture Receiving open refused");
  }
}

// An unresolved document left in `window` by a refused open; its record.
inline PendingDocument leave_pending(DesktopWindows& windows, std::string_view window,
                                     const fs::path& path, std::string_view document_id) {
  (void)windows.claim_document(window, path);
  if (!windows.retain_pending_document(window, path, document_id)) {
    throw std::runtime_error("fixture pending document refused");
  }
  return *windows.pending_document(path);
}

// A table row: steps that set the registry up, the operation under test with its expected
// outcome, and a check of custody before and after it.
using CustodyCheck =
    std::function<void(const CustodySnapshot& before, const CustodySnapshot& after)>;

struct Case {
  std::string name;
  std::function<void(DesktopWindows&)> setup;
  std::function<std::string(DesktopWindows&)> operation;
  std::string expected;
  CustodyCheck afterwards = [](const CustodySnapshot&, const CustodySnapshot&) {};
};

// Custody did not move: what every refusal must leave behind.
inline void unchanged(const CustodySnapshot& before, const CustodySnapshot& after) {
  EXPECT_EQ(after, before);
}

inline void run_cases(const std::vector<Case>& cases, int windows_open = 2) {
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    auto windows = registry_with(windows_open);
    row.setup(*windows);
    auto before = windows->custody();
    EXPECT_EQ(row.operation(*windows), row.expected);
    row.afterwards(before, windows->custody());
  }
}

inline std::map<std::string, std::string> opens(
    std::initializer_list<std::pair<const std::string, std::string>> entries) {
  return entries;
}

}  // namespace custody_test
}  // namespace vexo::desktop
