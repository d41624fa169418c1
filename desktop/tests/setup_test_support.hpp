#pragma once

// What the Setup tests share: a registry on loopback HTTPS whose certificate authority the test
// made, valid registries to save, and tasks awaited on a runtime of their own.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "commands/dispatch.hpp"
#include "context/application_context.hpp"
#include "headless_app.hpp"
#include "package_center/setup/registry.hpp"
#include "package_center/state.hpp"
#include "package_center_test_support.hpp"
#include "registry.hpp"
#include "shell/headless.hpp"
#include "shell/runtime.hpp"
#include "sidecars_test_support.hpp"
#include "vexo/test_support/test_certificates.hpp"
#include "vexo/test_support/build_paths.hpp"

namespace vexo::desktop::setup_testing {

namespace setup = package_center::setup;

// The model library's golden manifest, in the source tree.
inline std::filesystem::path golden_manifest_path() {
  return vexo::test_support::source_root() /
         "libraries/model_core/tests/data/golden-manifest.json";
}

// A fingerprint of the right form that no key of these tests has.
inline constexpr std::string_view kOtherPin = "ed25519:AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA";

inline setup::SetupRegistry registry_named(std::string name, std::string origin,
                                           std::string pin = std::string(kOtherPin)) {
  return {std::move(name), std::move(origin), std::move(pin)};
}

// The stand-in registry over TLS, with the trust settings a client of it needs.
struct TlsRegistry {
  TlsRegistry()
      : server("unused",
               stand_in::TlsFiles{certificates.certificate_file(), certificates.key_file()}) {}

  setup::SetupRegistry registry(std::string name = "Stand-in") const {
    return {std::move(name), server.endpoint(), server.name_service_fingerprint()};
  }
  setup::PinCheckOptions pin_options() const {
    setup::PinCheckOptions options;
    options.ca_file = certificates.ca_file();
    return options;
  }

  test_support::TestCertificates certificates;
  stand_in::StandInRegistry server;
};

// A runtime with a blocking pool for the tasks of one test.
struct Tasks {
  template <class T>
  T await(asio::awaitable<T> task) {
    return package_center::testing::await(runtime, std::move(task));
  }
  asio::any_io_executor pool() { return runtime.blocking(); }

  shell::AsyncRuntime runtime{1, 2};
};

// A headless application with a "main" window and the Package Center state managed, its Setup
// trust pointed at the test registry's authority; commands go through the shell's access check.
using Answer = std::expected<std::string, std::string>;

class SetupDesktop {
 public:
  // `tool` is how the package tool starts (none by default).
  explicit SetupDesktop(package_center::VexoctlCommand tool = {}) {
    state = package_center::PackageCenterState::new_with_app_data(std::move(tool), data.path());
    state->set_setup_ca_file(served.certificates.ca_file());
    app_.app().manage(state);
    app_.start();
    app_.open_main_window();
  }

  Answer invoke(std::string command, const json::Value& arguments = json::Object{}) {
    return app_.invoke(std::move(command), arguments);
  }

  testing::TempDir data{"vexo-setup-commands"};
  setup_testing::TlsRegistry served;
  std::shared_ptr<package_center::PackageCenterState> state;

 private:
  testing::HeadlessApp app_;
};

}  // namespace vexo::desktop::setup_testing
