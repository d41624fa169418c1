// Reading and writing a manifest-like document of about 1 MiB (nested records, lists, maps,
// strings with escapes, numbers of every form), with nlohmann/json on the same bytes as the
// reference, and reading it and a 20 MiB document of the same shape beside simdjson's DOM
// parser. Each benchmark reports its throughput; the summary after the table gives ours, the
// reference's and their ratio from the same run.

#include <benchmark/benchmark.h>
#include <simdjson.h>

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "recording_reporter.hpp"
#include "vexo/foundation/json.hpp"

namespace json = vexo::json;

namespace {

// make_manifest() casts i % 3 straight to this type, so the enumerators must keep the values 0, 1
// and 2. A new one needs a pair in json::Enum<Format> as well, and a larger modulus there before
// the document contains it.
enum class Format { Onnx, Gguf, Safetensors };

// Filled by position in make_manifest() as path, digest, size. The first two are both strings, so
// swapping them would still compile and would put each text under the other's key.
struct File {
  std::string path;
  std::string digest;
  std::uint64_t size = 0;
};

// Mixes typed members with a json::Value, so the record reader and writer also have to handle an
// untyped tree inside every variant.
struct Variant {
  std::string id;
  std::string description;
  Format format = Format::Onnx;
  std::vector<File> files;
  std::optional<File> artifact;
  std::map<std::string, double> metrics;
  float threshold = 0;
  std::vector<std::int64_t> offsets;
  bool quantized = false;
  json::Value example;
};

struct Manifest {
  std::string name;
  std::string version;
  std::map<std::string, std::string> labels;
  std::vector<Variant> variants;
};

}  // namespace

template <>
struct json::Enum<Format> {
  static constexpr std::array values = {
      std::pair{Format::Onnx, std::string_view{"onnx"}},
      std::pair{Format::Gguf, std::string_view{"gguf"}},
      std::pair{Format::Safetensors, std::string_view{"safetensors"}}};
};

template <>
struct json::Record<File> {
  static constexpr std::string_view expectation = "struct File";
  static constexpr auto fields =
      json::fields(required("path", &File::path), required("digest", &File::digest),
                   required("size", &File::size));
};

template <>
struct json::Record<Variant> {
  static constexpr std::string_view expectation = "struct Variant";
  // Each entry ties a JSON key to a member through its pointer, so renaming a member leaves the
  // document as it is, while changing a key changes it. The containers and the flag are under
  // defaulted(), the std::optional under optional().
  static constexpr auto fields = json::fields(
      required("id", &Variant::id), required("description", &Variant::description),
      required("format", &Variant::format), defaulted("files", &Variant::files),
      optional("artifact", &Variant::artifact), defaulted("metrics", &Variant::metrics),
      required("threshold", &Variant::threshold), defaulted("offsets", &Variant::offsets),
      defaulted("quantized", &Variant::quantized), required("example", &Variant::example));
};

template <>
struct json::Record<Manifest> {
  static constexpr std::string_view expectation = "struct Manifest";
  static constexpr auto fields = json::fields(
      required("name", &Manifest::name), required("version", &Manifest::version),
      defaulted("labels", &Manifest::labels), defaulted("variants", &Manifest::variants));
};

namespace {

// Lower bounds for the generated text, 1,048,576 and 20,971,520 bytes: make_manifest() stops at
// the first variant that reaches the target, so the document runs over by at most part of one
// variant plus the name, version and labels.
constexpr std::size_t kDocumentBytes = std::size_t{1} << 20;
constexpr std::size_t kLargeDocumentBytes = std::size_t{20} << 20;

// Deterministic: the same bytes in every run.
Manifest make_manifest(std::size_t target_bytes) {
  Manifest m{"publisher/vision-model", "1.4.2", {}, {}};
  for (int i = 0; i < 16; ++i) {
    // Quotes and a tab in every value force escapes: label 3 holds value "3", a tab, then "and
    // more", which takes two escaped quotes and an escaped tab in JSON.
    m.labels["label-" + std::to_string(i)] = "value \"" + std::to_string(i) + "\"\tand more";
  }
  std::uint64_t state = 42;
  // A linear congruential step that wraps modulo 2^64 by unsigned arithmetic. The shift keeps the
  // upper 31 bits, so every draw is below 2^31. Each call advances the shared state, so adding,
  // dropping or moving a call changes all the values after it.
  auto next = [&state] {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    return state >> 33;
  };
  std::size_t bytes = 0;
  for (int i = 0; bytes < target_bytes; ++i) {
    Variant v;
    v.id = "variant-" + std::to_string(i);
    // The bytes beyond ASCII are valid UTF-8, which nlohmann's parser insists on. A hex escape
    // runs on for as long as hex digits follow, so the space after each sequence also ends it.
    v.description = "Line one of variant " + std::to_string(i) +
                    "\nline two with \"quotes\", a back\\slash, caf\xc3\xa9 and \xe2\x82\xac " +
                    std::to_string(next());
    // Format and flag move together, the artifact on its own cycle: variant 0 is Onnx, quantized
    // and has an artifact; variant 1 is Gguf with neither; variant 2 is Safetensors with an
    // artifact only.
    v.format = static_cast<Format>(i % 3);
    for (int f = 0; f < 4; ++f) {
      // Braced initialisers are evaluated left to right, so the digest's draw comes before the
      // size's with every compiler. The digest is one hex digit repeated 64 times; the size stays
      // below about 2.2e12, which a double also holds exactly.
      v.files.push_back({"models/part-" + std::to_string(f) + ".bin",
                         "sha256:" + std::string(64, "0123456789abcdef"[next() % 16]),
                         next() * 1000});
    }
    // A copy of the first file, so this has to follow the loop that fills files.
    if (i % 2 == 0) v.artifact = v.files.front();
    // Three kinds of fraction: up to four decimals, quarter steps up to 249.75, and tiny values
    // from 0 to 9.9e-6.
    v.metrics = {{"accuracy", static_cast<double>(next() % 10000) / 10000.0},
                 {"latencyMs", static_cast<double>(next() % 1000) * 0.25},
                 {"score", 1e-7 * static_cast<double>(next() % 100)}};
    v.threshold = static_cast<float>(next() % 1000) / 1000.0F;
    // One positive, one negative and a zero; draws of 31 bits fit the signed type, so neither the
    // cast nor the negation can overflow.
    v.offsets = {static_cast<std::int64_t>(next()), -static_cast<std::int64_t>(next()), 0};
    v.quantized = i % 3 == 0;
    json::Value example;
    // Puts an integer, a fraction, a string, null and a boolean in one array. Below, an empty
    // array and a control character, which JSON allows in a string only as an escape, add two edge
    // cases.
    example.set("input", json::Value(json::Array{1, 2.5, "text", nullptr, true}));
    example.set("nested", json::Value(json::Object{{"a", json::Value(json::Array{})},
                                                   {"b", json::Value("x\u0001y")}}));
    v.example = std::move(example);
    // Writes the variant once just to learn its length, plus one byte for the comma between array
    // elements. It has to happen before the move below empties v.
    bytes += json::to_compact(v).size() + 1;
    m.variants.push_back(std::move(v));
  }
  return m;
}

// Built on the first call and then shared, so the readers compared with each other get identical
// bytes. The reference stays valid until the program exits.
const std::string& document() {
  static const std::string text = json::to_compact(make_manifest(kDocumentBytes));
  return text;
}

const std::string& large_document() {
  static const std::string text = json::to_compact(make_manifest(kLargeDocumentBytes));
  return text;
}

// Widens to 64 bits before multiplying, as the total over all iterations can pass 4 GiB.
// Benchmarks compared with each other must pass the same size, or the ratio of their rates is no
// longer the ratio of their times.
void report(benchmark::State& state, std::size_t bytes) {
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes) * state.iterations());
}

void VexoReadValue(benchmark::State& state) {
  // The parsed result is a temporary that dies at the end of the statement, so each iteration pays
  // for freeing the tree as well as for building it.
  for (auto _ : state) benchmark::DoNotOptimize(json::parse(document()));
  report(state, document().size());
}

void VexoReadRecord(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(json::read_document<Manifest>(document()));
  report(state, document().size());
}

void VexoWriteValue(benchmark::State& state) {
  // Parsed once outside the loop, so only writing is timed. The rate is based on the input's size,
  // not on the length of what is written, and the other two writers do the same.
  const json::Value value = *json::parse(document());
  for (auto _ : state) benchmark::DoNotOptimize(json::write_compact(value));
  report(state, document().size());
}

void VexoWriteRecord(benchmark::State& state) {
  const Manifest manifest = *json::read_document<Manifest>(document());
  for (auto _ : state) benchmark::DoNotOptimize(json::to_compact(manifest));
  report(state, document().size());
}

void VexoReadLargeValue(benchmark::State& state) {
  const std::string& text = large_document();  // made before the clock runs
  for (auto _ : state) benchmark::DoNotOptimize(json::parse(text));
  report(state, text.size());
}

// simdjson's DOM as its users run it: one parser reused, the input padded once beforehand.
void simdjson_read(benchmark::State& state, const std::string& text) {
  // The parser owns the memory behind its elements and reuses it on the next parse, so unlike the
  // other readers this loop neither allocates nor frees a tree per iteration.
  simdjson::dom::parser parser;
  const simdjson::padded_string padded(text);
  for (auto _ : state) {
    auto element = parser.parse(padded);
    // The error is checked before value_unsafe(), which does no check of its own. SkipWithError()
    // does not leave the loop, hence the return.
    if (element.error() != simdjson::SUCCESS) {
      state.SkipWithError(simdjson::error_message(element.error()));
      return;
    }
    benchmark::DoNotOptimize(element.value_unsafe());
  }
  report(state, text.size());
}

void SimdjsonDomRead(benchmark::State& state) {
  simdjson_read(state, document());
}

void SimdjsonDomReadLarge(benchmark::State& state) {
  simdjson_read(state, large_document());
}

void NlohmannRead(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(nlohmann::json::parse(document()));
  report(state, document().size());
}

// ordered_json keeps keys in input order, while the plain json type of NlohmannRead sorts them
// into a map. Only this one enters the summary; the other appears in the table alone.
void NlohmannReadOrdered(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(nlohmann::ordered_json::parse(document()));
  report(state, document().size());
}

void NlohmannWrite(benchmark::State& state) {
  const nlohmann::ordered_json value = nlohmann::ordered_json::parse(document());
  for (auto _ : state) benchmark::DoNotOptimize(value.dump());
  report(state, document().size());
}

}  // namespace

// Each function is registered under its own name, and main() looks the results up by that text.
// Renaming one means changing the strings there too, which the compiler will not point out.
BENCHMARK(VexoReadValue)->Unit(benchmark::kMillisecond);
BENCHMARK(VexoReadRecord)->Unit(benchmark::kMillisecond);
BENCHMARK(NlohmannRead)->Unit(benchmark::kMillisecond);
BENCHMARK(SimdjsonDomRead)->Unit(benchmark::kMillisecond);
BENCHMARK(VexoReadLargeValue)->Unit(benchmark::kMillisecond);
BENCHMARK(SimdjsonDomReadLarge)->Unit(benchmark::kMillisecond);
BENCHMARK(NlohmannReadOrdered)->Unit(benchmark::kMillisecond);
BENCHMARK(VexoWriteValue)->Unit(benchmark::kMillisecond);
BENCHMARK(VexoWriteRecord)->Unit(benchmark::kMillisecond);
BENCHMARK(NlohmannWrite)->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
  return vexo::bench::run_with_summary(argc, argv, [](const vexo::bench::RecordingReporter& r) {
    // nlohmann's ordered reader keeps input order, as ours does; the record reader has no
    // counterpart there, so it is set against the same value reader.
    r.print_ratio("value reader against nlohmann::ordered_json", "VexoReadValue",
                  "NlohmannReadOrdered");
    r.print_ratio("record reader against nlohmann::ordered_json", "VexoReadRecord",
                  "NlohmannReadOrdered");
    r.print_ratio("value reader against simdjson's DOM, 1 MiB", "VexoReadValue", "SimdjsonDomRead");
    r.print_ratio("value reader against simdjson's DOM, 20 MiB", "VexoReadLargeValue",
                  "SimdjsonDomReadLarge");
    r.print_ratio("value writer against nlohmann::ordered_json", "VexoWriteValue", "NlohmannWrite");
  });
}
