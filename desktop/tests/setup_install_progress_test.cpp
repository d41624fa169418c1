// The installer's standard error as Setup reads it: progress lines however the pipe cuts them,
// and the error a failed run shows, which is never a progress record.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "package_center/install_progress.hpp"

namespace vexo::desktop::package_center {
namespace {

std::string record(std::string_view phase, std::uint64_t done, std::uint64_t total) {
  return R"({"protocol":"vexo-model-install-progress/1","phase":")" + std::string(phase) +
         R"(","completedBytes":)" + std::to_string(done) + R"(,"totalBytes":)" +
         std::to_string(total) + "}";
}

// A setup job fed `chunks` in turn; answers its download record ("none" without one) and
// message.
std::string drained(const std::vector<std::string>& chunks) {
  PackageCenterJobSnapshot initial;
  initial.id = "setup-1-1";
  initial.operation = PackageCenterJobOperation::SetupInstallation;
  initial.message = "Downloading and verifying\u2026";
  initial.setup_result = json::Value(json::Object{});
  auto [job, receiver] = new_job(initial);
  InstallProgressStream stream;
  for (const auto& chunk : chunks) {
    drain_install_progress(*job, chunk, stream, [] { return SteadyClock::now(); });
  }
  auto snapshot = job->copy();
  const json::Value* download = snapshot.setup_result->find("download");
  return (download ? json::to_compact(*download) : std::string("none")) + " " + snapshot.message;
}

TEST(InstallProgressReader, AppliesEveryCompleteLineWhereverTheChunksEnd) {
  const auto verifying = record("verifying", 7, 9);
  const auto installing = record("installing", 9, 9);
  // Stored records come out in the key order of the job's writer.
  const auto stored = [](const std::string& line) {
    return json::to_compact(json::parse(line).value());
  };
  const auto verified = stored(verifying) + " Verifying signed model\u2026";
  const auto installed = stored(installing) + " Installing model\u2026";
  const std::string over_long = verifying.substr(0, verifying.size() - 1) + R"(,"pad":")" +
                                std::string(kProgressLineMaxBytes, 'x') + "\"}";
  struct Case {
    std::string name;
    std::vector<std::string> chunks;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"one line", {verifying + "\n"}, verified},
      {"split inside the record", {verifying.substr(0, 9), verifying.substr(9) + "\n"}, verified},
      {"split before the feed", {verifying, "\n"}, verified},
      {"two in one chunk, the last wins", {verifying + "\n" + installing + "\n"}, installed},
      {"a carriage return is white space", {verifying + "\r\n"}, verified},
      {"plain text and blank lines pass",
       {"downloading...\n\n" + verifying + "\nnot json\n"},
       verified},
      // Only a record naming the protocol is progress: other JSON is passed over.
      {"JSON without a protocol passes",
       {verifying + "\n" + R"({"error":"disk full"})" + "\n"},
       verified},
      {"JSON whose protocol is not a string passes",
       {verifying + "\n" + R"({"protocol":1,"phase":"installing"})" + "\n"},
       verified},
      {"the last line without a feed is never read", {verifying + "\n" + installing}, verified},
      // The line keeps its first 8192 bytes, so the record no longer closes.
      {"an over-long line is cut and ignored",
       {over_long + "\n"},
       "none Downloading and "
       "verifying\u2026"},
      {"the line after an over-long one is whole",
       {over_long + "\n" + installing + "\n"},
       installed},
  };
  for (const auto& c : cases) EXPECT_EQ(drained(c.chunks), c.expected) << c.name;
}

TEST(InstallProgressReader, AFailedRunShowsTheToolsLastWordsNotAProgressRecord) {
  const auto progress = record("downloading", 5, 10);
  struct Case {
    std::string name;
    std::string stderr_text;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"the last plain line", "starting\nregistry refused the download\n",
       "registry refused the download"},
      {"records after it are passed over",
       "registry refused the download\r\n" + progress + "\n" + progress + "\n  \n",
       "registry refused the download"},
      {"no line ending at the end", progress + "\ndisk full", "disk full"},
      {"JSON of another kind is plain text", progress + "\n{\"error\":\"quota\"}\n",
       "{\"error\":\"quota\"}"},
      {"only records: the runner's text", progress + "\n" + progress + "\n", "runner text"},
      {"nothing at all", "", "runner text"},
      {"blank lines only", "\n \r\n\t\n", "runner text"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(install_failure_text(c.stderr_text, "runner text"), c.expected) << c.name;
  }
}

}  // namespace
}  // namespace vexo::desktop::package_center
