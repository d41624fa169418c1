// A stand-in for the local AI core: answers "--model-capabilities" with a valid capability
// report of this computer on its standard output. VEXO_AI_CORE_FAULT spoils the answer:
//   "stderr-exit"    two lines and a blank line on standard error, then exit status 1
//   "silent-exit"    exit status 1 with nothing written
//   "blank-lines"    the report between blank lines (still valid)
//   "two-records"    the report twice
//   "wrong-protocol" a report of another protocol
//   "oversized"      a report of more than 256 KiB
//   "endless"        never ends
// Any other argument list is refused with exit status 2.

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

constexpr std::size_t kOversizedBytes = 300 * 1024;

std::string report(const std::string& protocol, const std::string& triple) {
  return R"({"protocol":")" + protocol + R"(","targetTriple":")" + triple +
         R"(","availableMemoryBytes":17179869184,"runtimes":["llm-cpu","onnx-cpu"],)"
         R"("formats":["onnx","gguf"],"accelerators":["cpu"]})";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2 || std::strcmp(argv[1], "--model-capabilities") != 0) {
    std::fputs("vexo-ai-core: usage: vexo-ai-core --model-capabilities\n", stderr);
    return 2;
  }
  const char* set = std::getenv("VEXO_AI_CORE_FAULT");
  const std::string fault = set ? set : "";
  const std::string protocol = "vexo-node-model-capabilities/1";
  const std::string triple = "x86_64-unknown-linux-gnu";
  if (fault == "stderr-exit") {
    std::fputs("loading accelerator table\nno usable accelerator driver\n\n", stderr);
    return 1;
  }
  if (fault == "silent-exit") return 1;
  if (fault == "endless") {
    for (;;) ::pause();
  }
  if (fault == "blank-lines") {
    std::printf("\n\n%s\n\n", report(protocol, triple).c_str());
  } else if (fault == "two-records") {
    std::printf("%s\n%s\n", report(protocol, triple).c_str(), report(protocol, triple).c_str());
  } else if (fault == "wrong-protocol") {
    std::printf("%s\n", report("vexo-node-model-capabilities/2", triple).c_str());
  } else if (fault == "oversized") {
    std::printf("%s\n", report(protocol, std::string(kOversizedBytes, 'x')).c_str());
  } else {
    std::printf("%s\n", report(protocol, triple).c_str());
  }
  return 0;
}
