#pragma once

// What the Setup tests share: a registry on loopback HTTPS whose certificate authority the test
// made, valid registries to save, and tasks awaited on a runtime of their own.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "package_center/setup/registry.hpp"
#include "package_center/state.hpp"
#include "package_center_test_support.hpp"
#include "registry.hpp"
#include "shell/runtime.hpp"
#include "sidecars_test_support.hpp"
#include "vexo/test_support/test_certificates.hpp"

namespace vexo::desktop::setup_testing {

namespace setup = package_center::setup;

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

}  // namespace vexo::desktop::setup_testing
