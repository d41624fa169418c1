#pragma once

// A new Template source project, created in process: a README, a small starter model and the
// manifest "vexo-template.json" declaring both, each file created new and flushed, the manifest
// last, so that a folder whose manifest exists holds both declared files complete. The
// completion receipt has the form of a package tool run's, and the check of what was created
// is the Template check of Code.

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "package_center/authoring/scaffold.hpp"
#include "package_center/jobs.hpp"
#include "package_center/runner.hpp"
#include "vexo/foundation/json.hpp"

namespace vexo::desktop::package_center::authoring::template_project {

inline constexpr std::string_view kStarterModel =
    "Revenue = 100\nGrowth = 0.1\nForecast = Revenue * (1 + Growth)\n";
inline constexpr std::string_view kStarterModelFile = "main.vexo";
inline constexpr std::string_view kReadmeFile = "README.md";
inline constexpr std::string_view kTemplateLabelField = "Template label";
inline constexpr std::string_view kTrimmedLabelText =
    "Use a trimmed Template label. Templates do not use an extension compiler.";
inline constexpr std::string_view kTemplateMismatchText =
    "Generated Template does not match its requested identity, label, destination or file "
    "hashes.";

// "template:{name}@{version}".
std::string coordinate_text(const ScaffoldRequest& request);
// The README of a new Template: a heading with the label and the four lines of guidance.
std::string readme_text(std::string_view label);

// The rules of a Template request: the coordinate, then the label.
TextResult<void> validate_request(const ScaffoldRequest& request);

// Creates the project in a new folder at `destination` (below an existing parent); cancellation
// is seen before the folder, before each file and after the last. Files already written stay
// on failure or cancellation.
RunOutcome create(const std::filesystem::path& destination, const ScaffoldRequest& request,
                  const CancelReceiver& cancellation);
// The same, asking `cancellation_requested` at each of those checks.
RunOutcome create(const std::filesystem::path& destination, const ScaffoldRequest& request,
                  const std::function<bool()>& cancellation_requested);

// The created project held to the request and to the creation's receipt.
TextResult<void> verify_created(const std::filesystem::path& destination,
                                const ScaffoldRequest& request, const ScaffoldReceipt& receipt);

}  // namespace vexo::desktop::package_center::authoring::template_project
