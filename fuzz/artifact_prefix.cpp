// Where a fuzz target leaves the inputs that fail it when it is run by hand: in the fuzz build's
// folder of artifacts, as scripts/fuzz runs it, never in the working directory (libFuzzer's own
// default), where a checkout would take them up. A prefix given on the command line still wins:
// libFuzzer takes the last of a flag given twice, and this one goes first.

#include <filesystem>
#include <system_error>
#include <vector>

namespace {

char kArtifactPrefix[] = "-artifact_prefix=" VEXO_FUZZ_ARTIFACTS_DIR "/";

// The arguments libFuzzer reads from here on: they must last as long as the process.
std::vector<char*> arguments;

}  // namespace

// libFuzzer calls this once, before it reads its flags.
extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  // libFuzzer writes into the folder without making it.
  std::error_code ignored;
  std::filesystem::create_directories(VEXO_FUZZ_ARTIFACTS_DIR, ignored);
  arguments.assign(*argv, *argv + *argc);
  arguments.insert(arguments.begin() + (arguments.empty() ? 0 : 1), kArtifactPrefix);
  arguments.push_back(nullptr);
  *argc = static_cast<int>(arguments.size()) - 1;
  *argv = arguments.data();
  return 0;
}
