// The rules deciding which projected exports each ecosystem admits, checked before the package
// tool runs.

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <set>

#include "package_center/field_rules.hpp"
#include "package_center/projection.hpp"
#include "package_center/text_result.hpp"

namespace vexo::desktop::package_center {
namespace {

using Check = std::expected<void, std::string>;

// Shown in the sentences that name the Rust ecosystem's registry.
constexpr std::string_view kCargoRegistryName = "crates.io";

// The failure texts further down spell out 16, 8 and 64 as literals, so changing one of these
// counts also means changing its sentence.
constexpr std::size_t kMaxCapabilitiesPerAction = 16;
constexpr std::size_t kMaxHttpxInjections = 8;
constexpr std::size_t kMaxNativeAdapters = 64;
constexpr std::size_t kMaxParametersPerExport = 64;
// The byte limits are not compared here: projection_rule and text_field_rule hand them to
// validate_field together with the label of the field.
constexpr std::size_t kExportMaxBytes = 256;
constexpr std::size_t kResultTypeMaxBytes = 128;
constexpr std::size_t kParameterMaxBytes = 256;
constexpr std::size_t kModuleMaxBytes = 512;
constexpr std::size_t kLibraryMaxBytes = 256;
constexpr std::size_t kVexoExportMaxBytes = 256;

// projection_rule refuses a spelling outside this list before the later rules branch on it, so
// from there on a style that is not persistent is either `static` or `instance`.
constexpr std::array<std::string_view, 5> kCallStyles = {"static", "instance", "instanceCreate",
                                                         "instanceCall", "instanceDispose"};

// Matches whole names and is case-sensitive, so `NuGet` does not match `nuget`.
bool in(std::string_view text, std::initializer_list<std::string_view> names) {
  return std::find(names.begin(), names.end(), text) != names.end();
}

// These three styles make up a stateful component. Using one of them binds the whole selection to
// stateful_component_rule.
bool persistent(std::string_view call_style) {
  return in(call_style, {"instanceCreate", "instanceCall", "instanceDispose"});
}

// The ecosystems that may use call styles other than `static`, and whose parameter adapters go
// through native_adapter_rule.
bool native_ecosystem(std::string_view ecosystem) {
  return in(ecosystem, {"nuget", "cargo", "vcpkg"});
}

// Called for native ecosystems, so the second value serves both cargo and vcpkg.
std::string_view http_client_kind(std::string_view ecosystem) {
  return ecosystem == "nuget" ? "http_client" : "vexo_http_client";
}

// Without a colon, find gives npos and substr returns the whole text, so callers that need a real
// name must test for the colon themselves. The view borrows from the argument.
std::string_view name_before_colon(std::string_view text) {
  return text.substr(0, text.find(':'));
}

// Gives a pointer into p.parameters, or null when no entry has the name. Entries without a colon
// are skipped, since their whole text would otherwise pass as a name. If two entries share a name,
// the first is found.
const std::string* parameter_named(const PackageCenterProjectionRequest& p, std::string_view name) {
  auto found = std::find_if(p.parameters.begin(), p.parameters.end(), [&](const auto& text) {
    return text.find(':') != std::string::npos && name_before_colon(text) == name;
  });
  return found == p.parameters.end() ? nullptr : &*found;
}

// Relies on projection_rule having limited the adapter to `direct` or `await` and the call style
// to the known five.
Check result_adapter_rule(std::string_view ecosystem, const PackageCenterProjectionRequest& p,
                          bool action) {
  const std::string& adapter = p.result_adapter;
  if (ecosystem == "nuget" || ecosystem == "cargo") {
    // Stays true for `instanceCall`, the one style where NuGet and cargo accept both adapters.
    bool fits = true;
    if (p.call_style == "instanceCreate" || p.call_style == "instanceDispose") {
      fits = adapter == "direct";
    } else if (p.call_style != "instanceCall") {
      // For `static` and `instance` the adapter follows from the execution: an effectful export
      // must say `await` and a pure one `direct`, so an effectful `static` export with `direct`
      // fails.
      fits = adapter == (action ? "await" : "direct");
    }
    if (fits) return {};
    if (ecosystem == "nuget") {
      return failure(
          "NuGet pure projections use `direct`; ordinary Task<T>/ValueTask<T> actions use "
          "`await`; persistent constructors/disposal use `direct`, and methods accept `direct` "
          "or `await`");
    }
    return failure(fmt::format(
        "{} pure projections use `direct`; ordinary Future actions use `await`; persistent "
        "factories/disposal use `direct`, and methods accept `direct` or `await`",
        kCargoRegistryName));
  }
  // Outside NuGet and cargo even an effectful action keeps `direct`; this covers PyPI and vcpkg
  // actions.
  if (adapter == "direct") return {};
  return failure(fmt::format("Only NuGet Task<T>/ValueTask<T> and {} Future actions use `await`",
                             kCargoRegistryName));
}

// After this passes, a non-empty capability list implies an effectful action. The later check in
// projection_rule for a missing client adapter depends on that.
Check capability_rule(const PackageCenterProjectionRequest& p, bool action) {
  if (p.capabilities.empty()) return {};
  if (!action)
    return failure(
        "Package Center brokered capabilities require an effectful native package action");
  // Counted before the loop, so at most 16 entries are validated.
  if (p.capabilities.size() > kMaxCapabilitiesPerAction) {
    return failure("Package Center accepts at most 16 capabilities per action");
  }
  // Holds views into p.capabilities, which stays unchanged for the whole call.
  std::set<std::string_view> seen;
  for (const auto& capability : p.capabilities) {
    if (auto ok = validate_package_center_network_capability(capability); !ok) return ok;
    if (!seen.insert(capability).second) {
      return failure(fmt::format("Package Center capability `{}` is repeated", capability));
    }
  }
  return {};
}

// Reached through adapter_rule when at least one adapter is given, so a PyPI action with
// capabilities and no adapters is not refused here.
Check httpx_rule(const PackageCenterProjectionRequest& p, bool action) {
  if (!action || p.capabilities.empty()) {
    return failure("Package Center HTTPX injection requires a brokered-capability PyPI action");
  }
  if (p.parameter_adapters.size() > kMaxHttpxInjections) {
    return failure("Package Center accepts at most 8 injected HTTPX clients");
  }
  std::set<std::string_view> names;
  for (const auto& adapter : p.parameter_adapters) {
    auto colon = adapter.find(':');
    if (colon == std::string::npos) {
      return failure(
          "Package Center HTTPX injection must use parameter:httpx_client or "
          "parameter:httpx_async_client");
    }
    // For `client:httpx_client` the colon is at 6, giving the name `client` and the kind
    // `httpx_client`. A second colon would stay in the kind and fail the comparison below.
    std::string_view name = std::string_view(adapter).substr(0, colon);
    std::string_view kind = std::string_view(adapter).substr(colon + 1);
    // The insert comes last so that it runs after the name and kind have passed. Names are
    // compared without their kind: `client:httpx_client` and `client:httpx_async_client` count as
    // a repeat.
    if (!package_center_identifier(name) || !in(kind, {"httpx_client", "httpx_async_client"}) ||
        !names.insert(name).second) {
      return failure(
          fmt::format("Package Center HTTPX injection `{}` is invalid or repeated", adapter));
    }
  }
  return {};
}

// Checks one `owned` or `borrow` adapter against the declared type of the parameter it names.
Check array_adapter_rule(const PackageCenterProjectionRequest& p, std::string_view name,
                         std::string_view kind) {
  const std::string* parameter = parameter_named(p, name);
  if (parameter == nullptr) {
    return failure(
        fmt::format("Package Center native array adapter names unknown parameter `{}`", name));
  }
  // parameter_named returns entries that contain a colon, so find cannot give npos here. From
  // `items:array<string>` the text `array<string>` is parsed.
  auto value =
      package_center_value_type(std::string_view(*parameter).substr(parameter->find(':') + 1));
  if (!value) return std::unexpected(std::move(value.error()));
  const json::Value* value_kind = value->find("kind");
  const json::Value* nullable = value->find("nullable");
  bool array = value_kind != nullptr && *value_kind == json::Value("array");
  // `owned` takes an array whether or not it is nullable. `borrow` also needs `nullable` to be
  // present and false, so a type description without that key fails.
  bool fits =
      kind == "owned" ? array : array && nullable != nullptr && *nullable == json::Value(false);
  if (fits) return {};
  return failure(fmt::format("Package Center `{}` adapter requires {}array<T> parameter `{}`", kind,
                             kind == "owned" ? "an " : "a required ", name));
}

// Handles two opposite kinds of adapter: `owned` and `borrow` must name a declared parameter,
// while the HTTP client must use a name that no parameter has.
Check native_adapter_rule(std::string_view ecosystem, const PackageCenterProjectionRequest& p,
                          bool action) {
  if (p.parameter_adapters.size() > kMaxNativeAdapters) {
    return failure("Package Center accepts at most 64 native value adapters");
  }
  const std::string_view client_kind = http_client_kind(ecosystem);
  std::set<std::string_view> names;
  bool has_client = false;
  for (const auto& adapter : p.parameter_adapters) {
    auto colon = adapter.find(':');
    if (colon == std::string::npos) {
      return failure(
          "Package Center native adapters use parameter:owned, parameter:borrow, or the "
          "ecosystem HTTP client adapter");
    }
    std::string_view name = std::string_view(adapter).substr(0, colon);
    std::string_view kind = std::string_view(adapter).substr(colon + 1);
    // The name alone decides a repeat, so `items:owned` followed by `items:borrow` is refused.
    if (!package_center_identifier(name) || !names.insert(name).second) {
      return failure(
          fmt::format("Package Center native adapter `{}` is invalid or repeated", adapter));
    }
    if (kind == client_kind) {
      // has_client is still false for the first client, so a second one under another name fails
      // here. The last term keeps the injected client from colliding with a declared parameter.
      bool admitted = !has_client && action && !p.capabilities.empty() &&
                      !persistent(p.call_style) && parameter_named(p, name) == nullptr;
      if (!admitted) {
        return failure(
            fmt::format("Package Center injected HTTP client `{}` requires one collision-free, "
                        "non-persistent brokered action",
                        adapter));
      }
      has_client = true;
    } else if (kind == "owned" || kind == "borrow") {
      if (auto ok = array_adapter_rule(p, name, kind); !ok) return ok;
    } else {
      return failure(fmt::format("Package Center native adapter `{}` must use owned, borrow, or {}",
                                 adapter, client_kind));
    }
  }
  // Catches a brokered action whose adapters are all array adapters, such as a lone `items:owned`.
  // An empty list never gets this far, because adapter_rule returns first.
  if (action && !p.capabilities.empty() && !has_client) {
    return failure(
        fmt::format("Package Center {} brokered actions require one hidden {} adapter", ecosystem,
                    ecosystem == "nuget" ? "parameter:http_client" : "parameter:vexo_http_client"));
  }
  return {};
}

// An empty list passes for any ecosystem. A non-empty one is refused for npm, which has no adapter
// rules.
Check adapter_rule(std::string_view ecosystem, const PackageCenterProjectionRequest& p,
                   bool action) {
  if (p.parameter_adapters.empty()) return {};
  if (ecosystem == "pypi") return httpx_rule(p, action);
  if (native_ecosystem(ecosystem)) return native_adapter_rule(ecosystem, p, action);
  return failure("Package Center parameter adapters are unavailable for this ecosystem");
}

// The flags run parallel to p.parameters, one for each position.
Check optional_parameter_rule(std::string_view ecosystem, const PackageCenterProjectionRequest& p) {
  const auto& optional = p.optional_parameters;
  if (optional.empty()) return {};
  if (optional.size() != p.parameters.size()) {
    return failure("Package Center optional-parameter metadata must match the parameter list");
  }
  auto first = std::find(optional.begin(), optional.end(), true);
  // A list of nothing but false means the same as no list, so it is accepted before the ecosystem
  // is looked at.
  if (first == optional.end()) return {};
  if (!in(ecosystem, {"npm", "pypi"})) {
    return failure(fmt::format(
        "Package Center does not support optional parameters for the {} profile", ecosystem));
  }
  // The search starts at the first true flag, so any later false breaks the suffix: {false, true,
  // true} passes and {true, false} fails.
  if (std::find(first, optional.end(), false) != optional.end()) {
    return failure("Package Center optional parameters must form a suffix");
  }
  return {};
}

// Module, library and Vexo export are checked when present; leaving one out is no error here.
Check text_field_rule(const PackageCenterProjectionRequest& p) {
  for (const auto& parameter : p.parameters) {
    if (auto ok = validate_field(parameter, "parameter", kParameterMaxBytes, false); !ok) return ok;
  }
  if (p.module) {
    if (auto ok = validate_field(*p.module, "module or header", kModuleMaxBytes, false); !ok) {
      return ok;
    }
  }
  if (p.library) {
    if (auto ok = validate_field(*p.library, "library", kLibraryMaxBytes, false); !ok) return ok;
  }
  if (p.vexo_export) {
    if (auto ok = validate_field(*p.vexo_export, "Vexo export", kVexoExportMaxBytes, false); !ok) {
      return ok;
    }
  }
  return {};
}

// P1 to P14 for one projection.
Check projection_rule(std::string_view ecosystem, const PackageCenterProjectionRequest& p) {
  // The first failing rule ends the check and supplies the text, so this order decides which
  // message a projection with several problems shows.
  if (auto ok = validate_field(p.upstream_export, "export", kExportMaxBytes, false); !ok) return ok;
  if (auto ok = validate_field(p.result_type, "result type", kResultTypeMaxBytes, false); !ok) {
    return ok;
  }
  if (std::find(kCallStyles.begin(), kCallStyles.end(), p.call_style) == kCallStyles.end()) {
    return failure(
        "Package Center call style must be `static`, `instance`, `instanceCreate`, "
        "`instanceCall`, or `instanceDispose`");
  }
  if (p.call_style != "static" && !native_ecosystem(ecosystem)) {
    return failure(fmt::format("Package Center instance projections require NuGet, {}, or vcpkg",
                               kCargoRegistryName));
  }
  // result_adapter_rule depends on this check, because it accepts the adapter of an `instanceCall`
  // without looking at it.
  if (!in(p.result_adapter, {"direct", "await"})) {
    return failure("Package Center result adapter must be `direct` or `await`");
  }
  bool action = p.execution == "effectful";
  if (action && !in(ecosystem, {"pypi", "nuget", "cargo", "vcpkg"})) {
    return failure(fmt::format(
        "Package Center package actions are currently available for PyPI, NuGet, {}, and vcpkg "
        "callables",
        kCargoRegistryName));
  }
  // An unknown execution value leaves action false and so slips past the test above; it is refused
  // here, before the rules that take action as an argument.
  if (!action && p.execution != "pure") {
    return failure("Package Center execution must be `pure` or `effectful`");
  }
  if (persistent(p.call_style) && !action) {
    return failure("Package Center persistent components are action-only");
  }
  if (auto ok = result_adapter_rule(ecosystem, p, action); !ok) return ok;
  if (auto ok = capability_rule(p, action); !ok) return ok;
  if (auto ok = adapter_rule(ecosystem, p, action); !ok) return ok;
  // adapter_rule lets an empty list through, so a native brokered action without adapters has to
  // be caught here. PyPI is left out of this demand.
  if (native_ecosystem(ecosystem) && !p.capabilities.empty() && p.parameter_adapters.empty()) {
    return failure(fmt::format(
        "Package Center {} brokered actions require an injected HTTP client adapter", ecosystem));
  }
  if (p.parameters.size() > kMaxParametersPerExport) {
    return failure("Package Center accepts at most 64 parameters per export");
  }
  if (auto ok = optional_parameter_rule(ecosystem, p); !ok) return ok;
  return text_field_rule(p);
}

// Looks at the selection as a whole: a single persistent export turns it into a component, and
// then no `static` or `instance` export may stand beside it.
Check stateful_component_rule(const std::vector<PackageCenterProjectionRequest>& projections) {
  auto is_persistent = [](const auto& p) { return persistent(p.call_style); };
  if (std::none_of(projections.begin(), projections.end(), is_persistent)) return {};
  auto count = [&](std::string_view style) {
    return std::count_if(projections.begin(), projections.end(),
                         [&](const auto& p) { return p.call_style == style; });
  };
  // The early return above guarantees that a persistent export exists, so the dereference is
  // valid.
  const auto& first = *std::find_if(projections.begin(), projections.end(), is_persistent);
  bool shared = std::all_of(projections.begin(), projections.end(), [&](const auto& p) {
    // Module and library must match the first persistent export exactly. Absent in both counts as
    // equal; absent in one does not.
    return is_persistent(p) && p.module == first.module && p.library == first.library;
  });
  // The smallest accepted component has three exports: one create, one call, one dispose. Further
  // calls are allowed, but a create and a dispose alone fail.
  if (!shared || count("instanceCreate") != 1 || count("instanceCall") < 1 ||
      count("instanceDispose") != 1) {
    return failure(
        "A stateful Package Center component requires exactly one constructor/factory, one or "
        "more methods, one generated disposal action, one shared module/header and library, and "
        "no unrelated exports");
  }
  // The count above proved there is exactly one disposal, so find_if cannot return end.
  const auto& dispose = *std::find_if(projections.begin(), projections.end(), [](const auto& p) {
    return p.call_style == "instanceDispose";
  });
  if (dispose.upstream_export != "drop" || !dispose.parameters.empty()) {
    return failure(
        "The generated stateful disposal action must use upstream export `drop` and no upstream "
        "parameters");
  }
  return {};
}

}  // namespace

// Runs the rules for single projections first and the rule for the whole selection last, when call
// styles are known to be valid. An empty selection passes.
std::expected<void, std::string> validate_projected_exports(
    std::string_view ecosystem, const std::vector<PackageCenterProjectionRequest>& projections) {
  // The views point into projections, so the vector must not change while this set is in use.
  std::set<std::string_view> export_names;
  for (const auto& projection : projections) {
    if (auto ok = projection_rule(ecosystem, projection); !ok) return ok;
    // Uniqueness applies to the final name: an export `parse` without a chosen name clashes with
    // an export `load` that is given the Vexo name `parse`.
    std::string_view name = projection.vexo_export ? *projection.vexo_export
                                                   : std::string_view(projection.upstream_export);
    if (!export_names.insert(name).second) {
      return failure(fmt::format("Vexo export `{}` is selected more than once", name));
    }
  }
  return stateful_component_rule(projections);
}

}  // namespace vexo::desktop::package_center
