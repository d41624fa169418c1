// Loading a large Solution folder (thousands of artifacts, tens of MiB) through load_directory,
// beside `sha256sum` over the same files as the floor: reading and hashing every byte once.
// Validating the documents of a large synthetic Solution (hundreds of documents of every kind)
// through validate_documents, beside nlohmann/json parsing the same bytes: reading each document
// once without a rule.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <random>

#include "vexo/domain_pack_core/documents.hpp"
#include "vexo/domain_pack_core/load.hpp"
#include "vexo/foundation/digest.hpp"
#include "vexo/test_support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;

constexpr int kArtifactCount = 4000;
// Sizes are drawn evenly from this closed range, about 10.5 KiB on average, so 4000 artifacts come
// to roughly 41 MiB.
constexpr std::size_t kMinArtifactBytes = 1024;
constexpr std::size_t kMaxArtifactBytes = 20 * 1024;

struct SyntheticSolution {
  // Must stay declared above root: members are initialised in declaration order, and root takes
  // its value from dir.
  vexo::test_support::TempDir dir{"vexo-domain-pack-bench"};
  std::string root = dir.string();
  std::string file_list;  // NUL-separated artifact paths, for xargs
  std::int64_t artifact_bytes = 0;

  SyntheticSolution() {
    // The list sits beside the folder, not in it, so load_directory does not meet a stray file.
    // For the same reason the destructor has to remove it by itself.
    file_list = root + ".list";
    // The fixed seed gives the same folder on every run with the same standard library, so timings
    // can be compared between runs.
    std::mt19937_64 random(42);
    std::uniform_int_distribution<std::size_t> size(kMinArtifactBytes, kMaxArtifactBytes);
    std::string modules;
    // The stream is local to the constructor, so the list is flushed and closed before any
    // benchmark hands it to xargs.
    std::ofstream list(file_list, std::ios::binary);
    for (int i = 0; i < kArtifactCount; ++i) {
      // Spreads the files over 50 directories of 80 each; i = 123 gives
      // modules/group-23/module-00123.wasm.
      auto relative = fmt::format("modules/group-{:02}/module-{:05}.wasm", i % 50, i);
      std::string content(size(random), '\0');
      for (auto& c : content) c = static_cast<char>(random());
      fs::create_directories((fs::path(root) / relative).parent_path());
      std::ofstream(fs::path(root) / relative, std::ios::binary) << content;
      artifact_bytes += static_cast<std::int64_t>(content.size());
      // The digest comes from the same string that was just written, so the manifest agrees with
      // the file on disk. The comma goes before each entry but the first.
      modules += fmt::format(R"({}{{"path":"{}","sha256":"{}"}})", i == 0 ? "" : ",", relative,
                             vexo::sha256_hex(content));
      list << root << '/' << relative << '\0';
    }
    // Written last, once modules holds every entry. Doubled braces are fmt's escape for a literal
    // brace; the single pair takes the module list.
    std::ofstream(fs::path(root) / "vexo-domain-pack.json", std::ios::binary) << fmt::format(
        R"({{"schemaVersion":1,"kind":"vexo.domain-pack.v1","id":"bench","version":"1.0.0",)"
        R"("purpose":{{"id":"bench","label":"Bench","description":""}},"modules":[{}]}})",
        modules);
  }
  ~SyntheticSolution() { fs::remove(file_list); }
};

// Builds the folder on the first call and shares it between both folder benchmarks. A run filtered
// down to other benchmarks writes no files, and the static's destructor cleans up at program exit.
const SyntheticSolution& solution() {
  static const SyntheticSolution instance;
  return instance;
}

void BM_LoadDirectory(benchmark::State& state) {
  // Taken before the loop, so that writing thousands of files is not timed.
  const auto& s = solution();
  for (auto _ : state) {
    auto loaded = vexo::domain_pack::load_directory(s.root);
    if (!loaded) {
      state.SkipWithError(loaded.error().message().c_str());
      return;
    }
    benchmark::DoNotOptimize(loaded->files.size());
  }
  // Counts artifact bytes alone, without the manifest that is also in the folder. The sha256sum
  // benchmark uses the same total, so the two rates share one base.
  state.SetBytesProcessed(state.iterations() * s.artifact_bytes);
  state.counters["artifacts"] = kArtifactCount;
}
BENCHMARK(BM_LoadDirectory)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Sha256sumFloor(benchmark::State& state) {
  const auto& s = solution();
  // The -0 option matches the NUL after each path in the list. xargs may split the list over
  // several sha256sum processes to fit the command-line limit, and it exits non-zero if one of
  // them fails. Starting the shell and these processes is part of the measured time.
  auto command = fmt::format("xargs -0 -a '{}' sha256sum > /dev/null", s.file_list);
  for (auto _ : state) {
    if (std::system(command.c_str()) != 0) {
      state.SkipWithError("sha256sum failed");
      return;
    }
  }
  state.SetBytesProcessed(state.iterations() * s.artifact_bytes);
}
// The hashing happens in child processes, whose CPU time is not this process's own, so wall-clock
// time is needed. UseRealTime also appends "/real_time" to the name, which main relies on for its
// lookup.
BENCHMARK(BM_Sha256sumFloor)->Unit(benchmark::kMillisecond)->UseRealTime();

// ---- document validation ------------------------------------------------------------------

constexpr int kContracts = 100;
constexpr int kEntitiesPerContract = 4;
constexpr int kFieldsPerEntity = 8;
constexpr int kWorkflows = 200;
constexpr int kStepsPerWorkflow = 12;
constexpr int kAiPolicies = 50;
constexpr int kDataProfiles = 50;
// Must divide kWorkflows evenly: governance() gives each document 200 / 10 = 20 workflows, and a
// remainder would leave some workflows naming an approval policy that no document defines.
constexpr int kGovernanceDocuments = 10;
constexpr int kExperiences = 20;
// Shared by workflow(), which makes this step the review, and governance(), which names it in the
// approval. It must stay below kStepsPerWorkflow, or the approvals would point at a step that does
// not exist.
constexpr int kReviewStep = 5;

// Holds a whole Solution in memory, with cross-references that resolve between documents, so
// validation runs through to the end instead of stopping at an error. The counts add up to 432
// documents: 430 from the loops, one qualification and one standard profile.
struct SyntheticDocuments {
  vexo::domain_pack::DomainPackManifest manifest;
  vexo::domain_pack::ArtifactFiles files;
  std::int64_t document_bytes = 0;
  std::size_t documents = 0;

  std::map<std::string, std::string> lists;  // manifest list texts by key

  // Records a document twice: as an entry in the manifest list and as bytes under its path. Paths
  // must be unique, since emplace keeps the first entry for a repeated key while the byte and
  // document totals would still grow.
  void add(const std::string& list, const std::string& id, const std::string& path,
           const std::string& text) {
    auto& entries_of = lists[list];
    if (!entries_of.empty()) entries_of += ",";
    entries_of +=
        fmt::format(R"({{"id":"{}","path":"{}","sha256":"{}"}})", id, path, vexo::sha256_hex(text));
    files.emplace(path, vexo::to_bytes(text));
    document_bytes += static_cast<std::int64_t>(text.size());
    ++documents;
  }

  // Each contract has 4 entities of 8 fields, 32 fields in all. Every entity relates its f1 to f0
  // of e0, so e0 refers to itself and the others refer back to it. Data profiles rely on e1, f0
  // and f3 being present.
  static std::string contract(int c) {
    std::string entities;
    for (int e = 0; e < kEntitiesPerContract; ++e) {
      std::string fields;
      for (int f = 0; f < kFieldsPerEntity; ++f) {
        fields += fmt::format(
            R"({}{{"id":"f{}","type":"string","required":{},"aliases":["F{}"],"privacy":["p"]}})",
            f == 0 ? "" : ",", f, f == 0 ? "true" : "false", f);
      }
      entities += fmt::format(
          R"({}{{"id":"e{}","label":"E","key":"f0","fields":[{}],"relationships":[)"
          R"({{"id":"r","fromField":"f1","toEntity":"e0","toField":"f0","cardinality":"many-to-one"}}]}})",
          e == 0 ? "" : ",", e, fields);
    }
    return fmt::format(
        R"({{"schemaVersion":2,"kind":"vexo.domain-contract.v2","id":"c{}","label":"C",)"
        R"("entities":[{}]}})",
        c, entities);
  }

  // The steps form a chain in which each needs the one before and, on failure, goes two ahead.
  // Step 4 needs s3 and fails over to s6; steps 10 and 11 get no onFailure, because s12 would not
  // exist.
  static std::string workflow(int w) {
    std::string steps;
    for (int i = 0; i < kStepsPerWorkflow; ++i) {
      // The review step carries an approval policy and actor roles in place of a capability. The
      // policy id p-w{w} must match the one governance() writes for the same workflow.
      const bool review = i == kReviewStep;
      steps += fmt::format(
          R"({}{{"id":"s{}","label":"S","kind":"{}",{}{}"needs":[{}]{}}})", i == 0 ? "" : ",", i,
          review ? "review" : "job", review ? "" : R"("capability":"job.run",)",
          review ? fmt::format(R"("approvalPolicy":"p-w{}","actorRoles":["r0"],)", w) : "",
          i == 0 ? "" : fmt::format(R"("s{}")", i - 1),
          i + 2 < kStepsPerWorkflow ? fmt::format(R"(,"onFailure":"s{}")", i + 2) : "");
    }
    // Workflows outnumber contracts, so the index wraps: both w50 and w150 take c50/e0 as input.
    return fmt::format(
        R"({{"schemaVersion":2,"kind":"vexo.domain-workflow.v2","id":"w{}","label":"W",)"
        R"("inputContracts":["c{}/e0"],"roles":["r0","r1"],"steps":[{}]}})",
        w, w % kContracts, steps);
  }

  // Document g covers its own run of workflows, for example 60 to 79 for g = 3, so each workflow
  // gets exactly one approval. Its eligible role r1 differs from the review step's actor role r0.
  static std::string governance(int g) {
    std::string approvals;
    const int per = kWorkflows / kGovernanceDocuments;
    for (int w = g * per; w < (g + 1) * per; ++w) {
      approvals += fmt::format(
          R"({}{{"id":"p-w{}","workflow":"w{}","steps":["s{}"],"eligibleRoles":["r1"]}})",
          w == g * per ? "" : ",", w, w, kReviewStep);
    }
    return fmt::format(
        R"({{"schemaVersion":1,"kind":"vexo.domain-governance.v1","id":"g{}","label":"G",)"
        R"("roles":[{{"id":"r0","label":"R"}},{{"id":"r1","label":"R"}}],"approvals":[{}]}})",
        g, approvals);
  }

  SyntheticDocuments() {
    for (int c = 0; c < kContracts; ++c) {
      add("contracts", fmt::format("c{}", c), fmt::format("contracts/c{}.json", c), contract(c));
    }
    for (int w = 0; w < kWorkflows; ++w) {
      add("workflows", fmt::format("w{}", w), fmt::format("workflows/w{}.json", w), workflow(w));
    }
    for (int a = 0; a < kAiPolicies; ++a) {
      // The tool job.run is also in the manifest's requestedCapabilities, and w{a} exists as long
      // as there are no more policies than workflows.
      add("aiPolicies", fmt::format("a{}", a), fmt::format("ai/a{}.json", a),
          fmt::format(R"({{"schemaVersion":2,"kind":"vexo.domain-ai-policy.v2","id":"a{}",)"
                      R"("label":"A","allowedTools":["job.run","workflow:w{}"],)"
                      R"("intendedUse":"triage"}})",
                      a, a));
    }
    for (int d = 0; d < kDataProfiles; ++d) {
      // Profile d maps onto contract c{d}, so kDataProfiles must not exceed kContracts.
      add("dataProfiles", fmt::format("d{}", d), fmt::format("profiles/d{}.json", d),
          fmt::format(
              R"({{"schemaVersion":1,"kind":"vexo.domain-data-profile.v1","id":"d{}",)"
              R"("label":"D","standard":"std","contract":"c{}/e1","direction":"egress",)"
              R"("mappings":[{{"source":"a","target":"f0"}},{{"source":"b","target":"f3"}}]}})",
              d, d));
    }
    for (int g = 0; g < kGovernanceDocuments; ++g) {
      add("governance", fmt::format("g{}", g), fmt::format("governance/g{}.json", g),
          governance(g));
    }
    for (int x = 0; x < kExperiences; ++x) {
      add("experiences", fmt::format("x{}", x), fmt::format("experiences/x{}.json", x),
          fmt::format(R"({{"schemaVersion":1,"kind":"vexo.domain-experience.v1","id":"x{}",)"
                      R"("label":"X","roles":["r0"],"surfaces":[{{"id":"home","kind":"queue"}}]}})",
                      x));
    }
    add("qualifications", "q", "qualifications/q.json",
        R"({"schemaVersion":1,"kind":"vexo.domain-qualification.v1","id":"q","label":"Q",)"
        R"("intendedUse":"release","cases":[{"id":"adapter","runner":"adapter-conformance",)"
        R"("target":"profile","resources":["sample"],"expected":{"ok":true}},)"
        R"({"id":"trace","runner":"workflow-trace","target":"w0","expected":{"ok":true}}]})");
    const std::string profile =
        R"({"schemaVersion":1,"kind":"vexo.standard-profile.v1","id":"profile","label":"P",)"
        R"("standard":{"id":"std","version":"1"},"adapter":{"id":"acme.adapter","version":"1.0.0",)"
        R"("sha256":")" +
        std::string(64, 'a') +
        R"("},"direction":"import","supportedConstructs":["x"],"unknownConstructPolicy":"reject",)"
        R"("canonicalization":"none","identityMapping":"preserve",)"
        R"("semanticLossPolicy":"declared-loss-allowed","roundTripClass":"not-supported",)"
        R"("conformanceResources":["sample"]})";
    // Resource entries also need a kind, media type and licence, which add() does not write, so
    // the files are stored here and their entries spelled out in the manifest below. The profile
    // is counted by hand; the XML sample is left out of both totals, as the parsing reference
    // skips it.
    files.emplace("resources/profile.json", vexo::to_bytes(profile));
    files.emplace("resources/sample.xml", vexo::to_bytes("<sample/>"));
    document_bytes += static_cast<std::int64_t>(profile.size());
    ++documents;

    std::string named;
    // Each list is written with a leading comma, such as ,"aiPolicies":[...], so the joined text
    // can follow the resources array directly.
    for (const auto& [key, list] : lists) named += fmt::format(R"(,"{}":[{}])", key, list);
    auto text = fmt::format(
        R"({{"schemaVersion":2,"kind":"vexo.domain-pack.v2","id":"bench","version":"1.0.0",)"
        R"("purpose":{{"id":"bench","label":"Bench","description":""}},)"
        R"("requestedCapabilities":["job.run"],"runtime":{{"minVexoVersion":"1.0.0"}},)"
        R"("standards":[{{"id":"std","name":"Standard","version":"1"}}],"resources":[)"
        R"({{"id":"profile","kind":"standard-profile","path":"resources/profile.json",)"
        R"("sha256":"{0}","mediaType":"application/json","license":"CC0-1.0"}},)"
        R"({{"id":"sample","kind":"fixture","path":"resources/sample.xml","sha256":"{0}",)"
        R"("mediaType":"application/xml","license":"CC0-1.0"}}]{1}}})",
        std::string(64, 'a'), named);
    auto read = vexo::domain_pack::DomainPackManifest::from_json(text);
    // Stops at set-up when the manifest does not read, instead of timing validation on an empty
    // one.
    if (!read) throw std::runtime_error(read.error().message());
    manifest = std::move(*read);
  }
};

const SyntheticDocuments& synthetic_documents() {
  static const SyntheticDocuments instance;
  return instance;
}

void BM_ValidateDocuments(benchmark::State& state) {
  const auto& s = synthetic_documents();
  for (auto _ : state) {
    // Works on documents already in memory, so no file access enters the time.
    auto summary = vexo::domain_pack::documents::validate_documents(s.manifest, s.files);
    if (!summary) {
      state.SkipWithError(summary.error().message().c_str());
      return;
    }
    benchmark::DoNotOptimize(summary->fields);
  }
  state.SetBytesProcessed(state.iterations() * s.document_bytes);
  state.counters["documents"] = static_cast<double>(s.documents);
}
BENCHMARK(BM_ValidateDocuments)->Unit(benchmark::kMillisecond);

// The reference: every document's bytes parsed once into a tree, no rule applied.
void BM_NlohmannParseDocuments(benchmark::State& state) {
  const auto& s = synthetic_documents();
  for (auto _ : state) {
    for (const auto& [path, bytes] : s.files) {
      // The XML sample would make the parser throw. What remains is exactly the set of documents
      // counted in document_bytes.
      if (path.ends_with(".json"))
        benchmark::DoNotOptimize(nlohmann::json::parse(vexo::as_text(bytes)));
    }
  }
  state.SetBytesProcessed(state.iterations() * s.document_bytes);
}
BENCHMARK(BM_NlohmannParseDocuments)->Unit(benchmark::kMillisecond);

// Keeps the real time of each run, for the ratios printed after the table.
class RecordingReporter : public benchmark::ConsoleReporter {
 public:
  // Stores the times, then passes the runs on so that the usual table is still printed. Runs
  // without iterations have no time to keep. When a name is repeated, the last run replaces the
  // earlier ones.
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& run : runs) {
      if (run.iterations > 0) {
        seconds[run.benchmark_name()] = run.GetAdjustedRealTime();
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
  // Keyed by full benchmark name. The values are in each run's own time unit, milliseconds for all
  // benchmarks here, so a quotient of two is free of units.
  std::map<std::string, double> seconds;
};

void print_ratio(const RecordingReporter& reporter, const std::string& ours,
                 const std::string& reference) {
  auto a = reporter.seconds.find(ours);
  auto b = reporter.seconds.find(reference);
  // A benchmark left out by a filter or skipped has no entry, and then no ratio is printed. The
  // last test prevents a division by zero.
  if (a == reporter.seconds.end() || b == reporter.seconds.end() || b->second <= 0) return;
  // With 30 ms against 20 ms this prints 1.50x; below 1 means the first benchmark was faster.
  std::printf("%-28s %6.2fx the time of %s\n", ours.c_str(), a->second / b->second,
              reference.c_str());
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  // Initialize has already taken out the flags it knows, so anything left is a mistake on the
  // command line.
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RecordingReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  // The names must match the registered ones exactly, suffix included; a mismatch prints nothing
  // instead of failing.
  print_ratio(reporter, "BM_LoadDirectory/real_time", "BM_Sha256sumFloor/real_time");
  print_ratio(reporter, "BM_ValidateDocuments", "BM_NlohmannParseDocuments");
  benchmark::Shutdown();
  return 0;
}
