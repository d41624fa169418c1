// Saves registries into the setup files of an application data directory in an endless loop,
// for the test that kills it at random moments: each round selects the next of 20 registries.
//
//   vexo_setup_registry_writer APP_DATA

#include <cstdio>
#include <string>

#include "package_center/setup/registry.hpp"

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  namespace setup = vexo::desktop::package_center::setup;
  for (unsigned round = 0;; ++round) {
    const auto n = std::to_string(round % 20);
    setup::SetupRegistry registry{"Registry " + n, "https://registry-" + n + ".test",
                                  "ed25519:AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA" +
                                      std::string(1, static_cast<char>('A' + round % 20))};
    if (auto written = setup::write_saved_registry(argv[1], registry); !written) {
      std::fprintf(stderr, "%s\n", written.error().c_str());
      return 1;
    }
  }
}
