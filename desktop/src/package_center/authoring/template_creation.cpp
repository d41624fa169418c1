/*
 * Writes a starter Template project to disk and, in a separate step, holds the result to what was
 * requested. The create function composes the README and manifest in memory first, so the digests
 * are known before any file exists, then makes the folder, writes the files and returns a JSON
 * receipt. The verify_created function trusts none of that memory: it reads the manifest again,
 * runs inspect as a check and compares disk, receipt and request with one another.
 */
#include "package_center/authoring/template_creation.hpp"

#include <fcntl.h>
#include <fmt/format.h>

#include <array>

#include "package_center/authoring/template.hpp"
#include "package_center/field_rules.hpp"
#include "package_center/workspace.hpp"
#include "vexo/foundation/files.hpp"
#include "vexo/foundation/text.hpp"
#include "vexo/ns_templates/manifest.hpp"
#include "vexo/ns_templates/rules.hpp"

namespace vexo::desktop::package_center::authoring::template_project {
namespace fs = std::filesystem;

namespace {

std::unexpected<ProcessFailure> failed(std::string message) {
  return std::unexpected(ProcessFailure{ProcessFailure::Kind::Failed, std::move(message), {}});
}

// Carries no message; callers tell a cancellation from a failure by its kind.
std::unexpected<ProcessFailure> cancelled() {
  return std::unexpected(ProcessFailure{ProcessFailure::Kind::Cancelled, {}, {}});
}

// The readme passed in must be the very text that create writes, since its size and digest are
// recorded here. Any difference would show up as a changed file in verify_created.
ns_templates::TemplateManifest starter_manifest(const ScaffoldRequest& request,
                                                std::string_view readme) {
  const std::string label = request.label.value_or("");
  ns_templates::TemplateManifest manifest;
  manifest.protocol = std::string(ns_templates::kManifestProtocolV2);
  manifest.coordinate = coordinate_text(request);
  manifest.metadata = ns_templates::TemplateMetadata{
      label,
      fmt::format("A reusable {} model.", label),
      "A starting model for your team. Customize its source and catalog description before "
      "publishing.",
      {"starter"},
      "general",
      std::nullopt,
      "blue"};
  // Byte order of the paths, as the manifest's rules require.
  manifest.files = {{std::string(kReadmeFile), ns_templates::sha256_digest(readme), readme.size()},
                    {std::string(kStarterModelFile), ns_templates::sha256_digest(kStarterModel),
                     kStarterModel.size()}};
  return manifest;
}

// Creates the file new (never replacing anything), writes all of it and flushes it to stable
// storage before it is closed.
files::Result<void> write_new_file(const files::Fd& dir, std::string_view name,
                                   std::string_view content) {
  // O_EXCL makes the open fail if the name is already taken, even by a link. The process umask
  // narrows the 0666 mode.
  auto file = files::open_entry(dir, name, O_WRONLY | O_CREAT | O_EXCL, 0666);
  if (!file) return std::unexpected(file.error());
  if (auto written = files::write_all(*file, as_bytes(content)); !written) return written;
  // The flush result is returned, so data that was written but could not be flushed counts as a
  // failed creation.
  return files::sync(*file);
}

}  // namespace

std::string coordinate_text(const ScaffoldRequest& request) {
  return fmt::format("template:{}@{}", request.name, request.version);
}

// The guidance names Revenue, Growth and Forecast, which are defined in kStarterModel, so the two
// texts have to change together.
std::string readme_text(std::string_view label) {
  return fmt::format(
      "# {}\n"
      "\n"
      "Open main.vexo as a model to explore Revenue, Growth and Forecast.\n"
      "\n"
      "Edit the saved source in Code. Use Check Template files to compare the declared\n"
      "file hashes, then Synchronize hashes to update the manifest after editing.\n"
      "Only files listed in vexo-template.json are included in publication.\n"
      "Review the catalog metadata before preparing a signed publication.\n",
      label);
}

TextResult<void> validate_request(const ScaffoldRequest& request) {
  if (auto parsed = ns_templates::TemplateCoordinate::parse(coordinate_text(request)); !parsed) {
    return std::unexpected(parsed.error().text());
  }
  // A missing label is checked as empty text and so meets the same rules as an empty one.
  const std::string label = request.label.value_or("");
  if (auto valid = validate_field(label, kTemplateLabelField, kScaffoldLabelMaxBytes, false);
      !valid) {
    return valid;
  }
  // A label such as " Plan" is refused, not trimmed on the caller's behalf. A request that sets a
  // compiler gets the same message, which names both rules.
  if (trim_unicode_whitespace(label) != label || request.compiler) {
    return failure(kTrimmedLabelText);
  }
  return {};
}

RunOutcome create(const fs::path& destination, const ScaffoldRequest& request,
                  const std::function<bool()>& cancellation_requested) {
  if (auto valid = validate_request(request); !valid) return failed(std::move(valid.error()));
  if (cancellation_requested()) return cancelled();
  const std::string readme = readme_text(request.label.value_or(""));
  const auto manifest = starter_manifest(request, readme);
  // The last check before the disk is touched: a manifest that breaks its own rules leaves no
  // folder behind.
  if (auto valid = manifest.validate(); !valid) return failed(valid.error().text());

  // The destination must end in a folder name. With a trailing slash, filename() is empty and
  // parent_path() is the folder itself.
  auto parent = files::open_directory(destination.parent_path().string(), files::Links::Refuse);
  if (!parent) return failed(files_error_text(parent.error()));
  // The files are created relative to this descriptor and not by path, so they all land in the
  // folder made here even if it is renamed meanwhile.
  auto folder = files::create_new_directory(*parent, destination.filename().string(), 0777);
  if (!folder) return failed(files_error_text(folder.error()));
  const std::string manifest_content = manifest_text(manifest);

  // The manifest last: once it exists, both files it declares are complete and flushed.
  const std::array<std::pair<std::string_view, std::string_view>, 3> written = {{
      {kReadmeFile, readme},
      {kStarterModelFile, kStarterModel},
      {kTemplateManifestFile, manifest_content},
  }};
  // The array holds views into readme and manifest_content, which therefore have to stay alive and
  // unmodified until the loop ends.
  for (const auto& [name, content] : written) {
    if (cancellation_requested()) return cancelled();
    if (auto made = write_new_file(*folder, name, content); !made) {
      return failed(files_error_text(made.error()));
    }
  }
  // All three files are in place by now, so a cancel seen here is reported as Cancelled although
  // the project on disk is complete.
  if (cancellation_requested()) return cancelled();

  // The receipt's digest comes from reading the file back through read_file, the same route
  // verify_created uses, so the two can be compared directly.
  auto read = read_file(destination, kTemplateManifestFile);
  if (!read) return failed(std::move(read.error()));
  json::Value receipt = json::Object{};
  receipt.set("coordinate", manifest.coordinate);
  receipt.set("manifestDigest", read->digest);
  receipt.set("ok", true);
  receipt.set("path", path_text(destination));
  return ProcessOutput{json::write_compact(receipt), {}};
}

RunOutcome create(const fs::path& destination, const ScaffoldRequest& request,
                  const CancelReceiver& cancellation) {
  // The lambda borrows the receiver, which is enough because create runs to its end before
  // returning.
  return create(destination, request, [&cancellation] { return cancellation.requested(); });
}

TextResult<void> verify_created(const fs::path& destination, const ScaffoldRequest& request,
                                const ScaffoldReceipt& receipt) {
  auto read = read_file(destination, kTemplateManifestFile);
  if (!read) return std::unexpected(std::move(read.error()));
  // Parsed here as well as inside inspect, because the report carries the coordinate but not the
  // metadata needed for the label.
  auto manifest = ns_templates::TemplateManifest::from_json(read->text);
  if (!manifest) return std::unexpected(manifest.error().text());
  // Handing over the digest just read makes inspect fail if the manifest is replaced between the
  // two reads, so both parses concern the same text.
  auto report = inspect(destination, read->digest, TemplateOperation::Check);
  if (!report) return std::unexpected(std::move(report.error()));

  // With metadata the requested label must equal the display name; without it, only a request that
  // has no label matches.
  const bool label_matches =
      manifest->metadata ? request.label == manifest->metadata->display_name : !request.label;
  // The coordinate is compared along a chain, receipt to report to request, so all three agree. A
  // check lists differing files without failing, which is why report->changed has to be tested
  // here.
  if (!receipt.ok || !names_destination(receipt, destination) ||
      receipt.manifest_digest != read->digest || receipt.coordinate != report->coordinate ||
      report->coordinate != coordinate_text(request) || !label_matches ||
      !report->changed.empty()) {
    return failure(kTemplateMismatchText);
  }
  return {};
}

}  // namespace vexo::desktop::package_center::authoring::template_project
