#pragma once

// The browser surface self-test: a mode that replaces the normal start-up when
// VEXO_BROWSER_SURFACE_QA_CONFIG names a configuration. It opens one owner window on a fixture
// server's page, drives browser surfaces from it through the same command bodies the front end
// reaches, records every check and writes an evidence file, then exits with 0 (passed), 1
// (failed) or 2 (evidence not written).
//
// This header holds the run record every scenario shares (configuration, recorder, evidence,
// `call`, `fixture_url`) and the start-up hook.

#include <asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/shell.hpp"
#include "vexo/foundation/json.hpp"
#include "vexo/foundation/url.hpp"

namespace vexo::desktop::browser_surface_qa {

template <class T>
using Outcome = std::expected<T, std::string>;
using Status = std::expected<void, std::string>;

inline constexpr std::string_view kConfigVariable = "VEXO_BROWSER_SURFACE_QA_CONFIG";
inline constexpr std::size_t kMaxConfigBytes = 16'384;
inline constexpr std::string_view kOwnerLabel = "main";
inline constexpr std::string_view kOwnerTitle = "Vexo Browser Surface QA";
inline constexpr double kOwnerWidthPoints = 1280;
inline constexpr double kOwnerHeightPoints = 800;
inline constexpr std::chrono::seconds kOwnerLoadWait{15};
inline constexpr std::size_t kExecutableReadBytes = 65'536;
inline constexpr std::string_view kLogTarget = "vexo_desktop_lib::browser_surface_qa";
inline constexpr std::string_view kPlatform = "linux";

// The configuration file as written.
struct BrowserSurfaceQaConfigFile {
  std::string origin;
  std::string evidence_path;
  std::optional<bool> frontend_join;
};

// The configuration kept for the run.
struct BrowserSurfaceQaConfig {
  Url origin;
  std::filesystem::path evidence_path;
  bool frontend_join = false;
};

struct BrowserSurfaceQaAssertion {
  std::string name;
  bool passed = false;
  json::Value expected;
  json::Value observed;
};

// JSON value equality where 1 and 1.0 differ and members may come in any order.
bool same_json(const json::Value& a, const json::Value& b);

class BrowserSurfaceQaRecorder {
 public:
  // Records the check, passed or not; a failed one answers the text that ends the run.
  Status equal(std::string_view name, json::Value observed, json::Value expected);
  void add_focus_diagnostic(json::Value diagnostic) {
    focus_diagnostics_.push_back(std::move(diagnostic));
  }
  const std::vector<BrowserSurfaceQaAssertion>& assertions() const { return assertions_; }
  const std::vector<json::Value>& focus_diagnostics() const { return focus_diagnostics_; }

 private:
  std::vector<BrowserSurfaceQaAssertion> assertions_;
  std::vector<json::Value> focus_diagnostics_;
};

struct BrowserSurfaceQaEvidence {
  std::uint64_t schema_version = 1;
  bool passed = false;
  std::string origin;
  std::string desktop_version;
  std::string platform{kPlatform};
  std::string binary_sha256;
  std::uint64_t started_at_unix_ms = 0;
  std::uint64_t finished_at_unix_ms = 0;
  std::vector<BrowserSurfaceQaAssertion> assertions;
  std::vector<json::Value> focus_diagnostics;
  std::optional<std::string> error;
};

// Parses the configuration text and checks it against the file system (steps 4 to 9 of the
// start-up); `read_config` reads it first.
Outcome<BrowserSurfaceQaConfig> parse_config(std::string_view text);
// Reads at most kMaxConfigBytes + 1 bytes of a regular file, without blocking on a FIFO.
Outcome<std::string> read_config(std::string_view path);

Outcome<std::string> fixture_url(const Url& origin, std::string_view path);
Status write_evidence(const std::filesystem::path& path, const BrowserSurfaceQaEvidence& evidence);
std::uint64_t unix_ms_now();
// The running executable's SHA-256 in lower-case hexadecimal, read as a stream.
Outcome<std::string> executable_digest();

// One automation call as the owner window's page would make it; "QA window closed" when the
// owner webview is gone.
asio::awaitable<Outcome<json::Value>> call(shell::App app, std::string session_id,
                                           std::string method, json::Value args);

// The first setup step: false when no self-test is configured, true when the run has started
// (the rest of the setup must not run), or the text that fails the setup.
Outcome<bool> setup_if_configured(shell::App& app);

}  // namespace vexo::desktop::browser_surface_qa

namespace vexo::json {

template <>
struct Record<desktop::browser_surface_qa::BrowserSurfaceQaConfigFile> {
  using R = desktop::browser_surface_qa::BrowserSurfaceQaConfigFile;
  static constexpr std::string_view expectation = "struct BrowserSurfaceQaConfigFile";
  static constexpr bool positional = false;
  static constexpr auto fields =
      json::fields(required("origin", &R::origin), required("evidencePath", &R::evidence_path),
                   optional("frontendJoin", &R::frontend_join));
};

template <>
struct Record<desktop::browser_surface_qa::BrowserSurfaceQaAssertion> {
  using R = desktop::browser_surface_qa::BrowserSurfaceQaAssertion;
  static constexpr std::string_view expectation = "struct BrowserSurfaceQaAssertion";
  static constexpr auto fields =
      json::fields(required("name", &R::name), required("passed", &R::passed),
                   defaulted("expected", &R::expected), defaulted("observed", &R::observed));
};

template <>
struct Record<desktop::browser_surface_qa::BrowserSurfaceQaEvidence> {
  using R = desktop::browser_surface_qa::BrowserSurfaceQaEvidence;
  static constexpr std::string_view expectation = "struct BrowserSurfaceQaEvidence";
  static constexpr auto fields = json::fields(
      required("schemaVersion", &R::schema_version), required("passed", &R::passed),
      required("origin", &R::origin), required("desktopVersion", &R::desktop_version),
      required("platform", &R::platform), required("binarySha256", &R::binary_sha256),
      required("startedAtUnixMs", &R::started_at_unix_ms),
      required("finishedAtUnixMs", &R::finished_at_unix_ms), required("assertions", &R::assertions),
      required("focusDiagnostics", &R::focus_diagnostics), optional("error", &R::error));
};

}  // namespace vexo::json
