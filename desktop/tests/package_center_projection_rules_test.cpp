// The projected export rules: one table of projection lists per ecosystem, each to nothing or
// to its first failure.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <functional>

#include "package_center/projection.hpp"

namespace vexo::desktop::package_center {
namespace {

using Projection = PackageCenterProjectionRequest;
using Edit = std::function<void(Projection&)>;

// Builds a projection that passes in any row unless `edit` spoils it: only the export name and
// result type are set, and the rest keeps the request's defaults. The first row of the table sends
// it unedited and expects no failure, so the text a later row gets comes from that row's own edit.
Projection make(const Edit& edit = {}) {
  Projection p;
  p.upstream_export = "load";
  p.result_type = "string";
  // The edit runs last, so it can override the two base values, as the blank export row does. The
  // default `edit` is an empty function, and calling one throws `std::bad_function_call`, hence
  // the test.
  if (edit) edit(p);
  return p;
}

// A static action with one capability, as the native ecosystems take it.
Projection native_action(std::string_view ecosystem, const Edit& edit = {}) {
  // Layers a second set of defaults over `make`, then the row's edit over both. Capturing by
  // reference is enough here because `make` runs the lambda before it returns and keeps no copy.
  return make([&](Projection& p) {
    p.execution = "effectful";
    // NuGet and cargo actions need `await`, while vcpkg refuses it. With one value for all three,
    // the baseline itself would fail the adapter rule and hide the rule a row is after.
    p.result_adapter = ecosystem == "vcpkg" ? "direct" : "await";
    p.capabilities = {"network:api.example.com"};
    // The declared parameter is `client` and the injected one below is `http`. The two names must
    // differ, since an injected client that shares a declared name is refused, which the collision
    // row shows by declaring `http:string`.
    p.parameters = {"client:string"};
    // The client kind depends on the ecosystem: `http:http_client` for NuGet,
    // `http:vexo_http_client` for the others. The NuGet row with `h:vexo_http_client` shows that
    // the kinds are not interchangeable.
    p.parameter_adapters = {std::string("http:") +
                            (ecosystem == "nuget" ? "http_client" : "vexo_http_client")};
    // Assigning a list in the edit replaces the whole list, so a row that sets
    // `parameter_adapters` also drops the `http` client unless it names one again.
    if (edit) edit(p);
  });
}

// Builds one member of a stateful component. A valid group needs one `instanceCreate`, at least
// one `instanceCall` and one `instanceDispose`, and the dispose member must have the upstream
// export `drop`.
Projection component(std::string_view style, std::string_view name, const Edit& edit = {}) {
  return make([&](Projection& p) {
    p.upstream_export = std::string(name);
    p.call_style = std::string(style);
    p.execution = "effectful";
    // `direct` is the one adapter that the create, call and dispose styles all accept, so the same
    // helper serves the three of them.
    p.result_adapter = "direct";
    // All members of a group must share module and library. The module is fixed here and the
    // library stays unset, so a row breaks the match by editing a single member.
    p.module = "Acme.Store";
    if (edit) edit(p);
  });
}

// Makes a list of distinct entries for the limit rows: `strings(3, "p", ":number")` gives
// `p0:number`, `p1:number`, `p2:number`. The index matters, because equal entries could fail as
// repeated instead of as too many.
std::vector<std::string> strings(std::size_t count, std::string_view prefix,
                                 std::string_view suffix) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < count; ++i) out.push_back(fmt::format("{}{}{}", prefix, i, suffix));
  return out;
}

// One row of the table. The P number in `name` groups rows by rule, and the name is what a failed
// expectation prints.
struct Case {
  std::string name;
  std::string ecosystem;
  // One entry is enough for rules about a single projection. Several entries are for rules that
  // compare projections with one another, such as repeated Vexo exports and the make-up of a
  // component.
  std::vector<Projection> projections;
  std::string failure;  // empty: passes
};

// Expected both for a static action that uses `direct` and for a pure projection that uses
// `await`, so the two rows have to change together if the wording does.
const char* kNuGetAdapterText =
    "NuGet pure projections use `direct`; ordinary Task<T>/ValueTask<T> actions use `await`; "
    "persistent constructors/disposal use `direct`, and methods accept `direct` or `await`";
// Four rows expect this text: an unrelated static export, a second constructor, a differing
// library and no methods. The text does not tell which condition broke, so each row breaks just
// one.
const char* kComponentText =
    "A stateful Package Center component requires exactly one constructor/factory, one or more "
    "methods, one generated disposal action, one shared module/header and library, and no "
    "unrelated exports";

// Each row passes its whole list to `validate_projected_exports` and compares the complete error
// text, so any change of wording in a rule shows up here.
TEST(PackageCenterProjectionRules, Table) {
  // Some rows also pin the order of checks. The one with sixty-five native adapters declares no
  // parameters, so `a0:owned` would fail as an unknown parameter if the count were not checked
  // first.
  const std::vector<Case> cases = {
      {"static pure in any ecosystem", "hex", {make()}, ""},
      {"P1 blank export",
       "npm",
       {make([](Projection& p) { p.upstream_export = " "; })},
       "Package Center export is invalid"},
      {"P2 long result type",
       "npm",
       {make([](Projection& p) { p.result_type = std::string(129, 'a'); })},
       "Package Center result type is invalid"},
      {"P3 unknown call style",
       "nuget",
       {make([](Projection& p) { p.call_style = "Static"; })},
       "Package Center call style must be `static`, `instance`, `instanceCreate`, "
       "`instanceCall`, or `instanceDispose`"},
      {"P4 instance in pypi",
       "pypi",
       {make([](Projection& p) { p.call_style = "instance"; })},
       "Package Center instance projections require NuGet, crates.io, or vcpkg"},
      {"P5 unknown result adapter",
       "npm",
       {make([](Projection& p) { p.result_adapter = "wait"; })},
       "Package Center result adapter must be `direct` or `await`"},
      {"P6 action in npm",
       "npm",
       {make([](Projection& p) { p.execution = "effectful"; })},
       "Package Center package actions are currently available for PyPI, NuGet, crates.io, and "
       "vcpkg callables"},
      {"P6 unknown execution",
       "pypi",
       {make([](Projection& p) { p.execution = "lazy"; })},
       "Package Center execution must be `pure` or `effectful`"},
      {"P7 pure constructor",
       "nuget",
       {make([](Projection& p) { p.call_style = "instanceCreate"; })},
       "Package Center persistent components are action-only"},
      {"P8 nuget static action direct",
       "nuget",
       {native_action("nuget", [](Projection& p) { p.result_adapter = "direct"; })},
       kNuGetAdapterText},
      {"P8 nuget pure await",
       "nuget",
       {make([](Projection& p) { p.result_adapter = "await"; })},
       kNuGetAdapterText},
      {"P8 cargo pure await",
       "cargo",
       {make([](Projection& p) { p.result_adapter = "await"; })},
       "crates.io pure projections use `direct`; ordinary Future actions use `await`; "
       "persistent factories/disposal use `direct`, and methods accept `direct` or `await`"},
      {"P8 vcpkg await",
       "vcpkg",
       {native_action("vcpkg", [](Projection& p) { p.result_adapter = "await"; })},
       "Only NuGet Task<T>/ValueTask<T> and crates.io Future actions use `await`"},
      {"P9 capability on a function",
       "pypi",
       {make([](Projection& p) { p.capabilities = {"network:a.example"}; })},
       "Package Center brokered capabilities require an effectful native package action"},
      {"P9 seventeen capabilities",
       "pypi",
       {make([](Projection& p) {
         // Capabilities are refused on a pure projection, as the row before this one shows, so the
         // capability rows have to switch to `effectful` to get as far as their own rule.
         p.execution = "effectful";
         // Seventeen different hosts, `network:h0.example` to `network:h16.example`, one above the
         // limit of 16.
         p.capabilities = strings(17, "network:h", ".example");
       })},
       "Package Center accepts at most 16 capabilities per action"},
      {"P9 repeated capability",
       "pypi",
       {make([](Projection& p) {
         p.execution = "effectful";
         // Each entry is valid alone, so only the second occurrence can be the cause of the
         // failure.
         p.capabilities = {"network:a.example", "network:a.example"};
       })},
       "Package Center capability `network:a.example` is repeated"},
      {"P9 capability rule",
       "pypi",
       {make([](Projection& p) {
         p.execution = "effectful";
         // The host part is as valid as in the other rows, but the prefix is `net:` and not
         // `network:`.
         p.capabilities = {"net:a.example"};
       })},
       "Package Center currently authors only exact network:<host> capabilities"},
      {"P10 httpx both kinds",
       "pypi",
       {make([](Projection& p) {
         p.execution = "effectful";
         p.capabilities = {"network:a.example"};
         // Both client kinds may be used in one action. Neither `c` nor `d` is declared in
         // `parameters`, and the row still passes, so an injected HTTPX parameter need not be
         // listed there.
         p.parameter_adapters = {"c:httpx_client", "d:httpx_async_client"};
       })},
       ""},
      {"P10 httpx without capability",
       "pypi",
       {make([](Projection& p) { p.parameter_adapters = {"c:httpx_client"}; })},
       "Package Center HTTPX injection requires a brokered-capability PyPI action"},
      {"P10 nine httpx",
       "pypi",
       {make([](Projection& p) {
         p.execution = "effectful";
         p.capabilities = {"network:a.example"};
         // Nine clients, `c0` to `c8`, against a limit of 8. The capability set above is needed,
         // or the row would stop at the rule that HTTPX injection requires one.
         p.parameter_adapters = strings(9, "c", ":httpx_client");
       })},
       "Package Center accepts at most 8 injected HTTPX clients"},
      {"P10 httpx other kind",
       "pypi",
       {make([](Projection& p) {
         p.execution = "effectful";
         p.capabilities = {"network:a.example"};
         // Well formed but of an unknown kind, which gives the text shared with repeated entries.
         // An entry with no colon, as in the next row, gets a text of its own.
         p.parameter_adapters = {"c:requests"};
       })},
       "Package Center HTTPX injection `c:requests` is invalid or repeated"},
      {"P10 httpx without colon",
       "pypi",
       {make([](Projection& p) {
         p.execution = "effectful";
         p.capabilities = {"network:a.example"};
         p.parameter_adapters = {"c"};
       })},
       "Package Center HTTPX injection must use parameter:httpx_client or "
       "parameter:httpx_async_client"},
      {"P10 cargo client passes",
       "cargo",
       {native_action("cargo", [](Projection& p) { p.parameters.clear(); })},
       ""},
      {"P10 cargo client collides with parameter",
       "cargo",
       {native_action("cargo", [](Projection& p) { p.parameters = {"http:string"}; })},
       "Package Center injected HTTP client `http:vexo_http_client` requires one collision-free, "
       "non-persistent brokered action"},
      {"P10 persistent client",
       "cargo",
       {native_action("cargo", [](Projection& p) { p.call_style = "instanceCall"; })},
       "Package Center injected HTTP client `http:vexo_http_client` requires one "
       "collision-free, non-persistent brokered action"},
      {"P10 owned only",
       "cargo",
       {native_action("cargo",
                      [](Projection& p) {
                        // The array parameter makes `xs:owned` a valid adapter in itself. What
                        // fails is that the new list no longer holds the HTTP client, which the
                        // capability kept from `native_action` still calls for.
                        p.parameters = {"xs:array<number>"};
                        p.parameter_adapters = {"xs:owned"};
                      })},
       "Package Center cargo brokered actions require one hidden parameter:vexo_http_client "
       "adapter"},
      {"P10 nuget foreign client kind",
       "nuget",
       {native_action("nuget",
                      [](Projection& p) { p.parameter_adapters = {"h:vexo_http_client"}; })},
       "Package Center native adapter `h:vexo_http_client` must use owned, borrow, or http_client"},
      {"P10 borrow nullable array",
       "nuget",
       {make([](Projection& p) {
         // The trailing `?` makes the array nullable, which `borrow` refuses. The next row gives
         // `owned` the same parameter and passes, so the two rows together mark where the adapters
         // differ.
         p.parameters = {"xs:array<number>?"};
         p.parameter_adapters = {"xs:borrow"};
       })},
       "Package Center `borrow` adapter requires a required array<T> parameter `xs`"},
      {"P10 owned nullable array",
       "nuget",
       {make([](Projection& p) {
         p.parameters = {"xs:array<number>?"};
         p.parameter_adapters = {"xs:owned"};
       })},
       ""},
      {"P10 owned number",
       "vcpkg",
       {make([](Projection& p) {
         // A known parameter of the wrong type. `owned` tolerates a nullable array but not a
         // scalar.
         p.parameters = {"xs:number"};
         p.parameter_adapters = {"xs:owned"};
       })},
       "Package Center `owned` adapter requires an array<T> parameter `xs`"},
      {"P10 unknown parameter",
       "vcpkg",
       {make([](Projection& p) { p.parameter_adapters = {"ys:owned"}; })},
       "Package Center native array adapter names unknown parameter `ys`"},
      {"P10 repeated native adapter",
       "vcpkg",
       {make([](Projection& p) {
         p.parameters = {"xs:array<number>"};
         // The two texts differ, yet the second is refused: an adapter counts as repeated when its
         // parameter name `xs` is already taken, whatever the kind.
         p.parameter_adapters = {"xs:owned", "xs:borrow"};
       })},
       "Package Center native adapter `xs:borrow` is invalid or repeated"},
      {"P10 sixty-five native adapters",
       "vcpkg",
       {make([](Projection& p) { p.parameter_adapters = strings(65, "a", ":owned"); })},
       "Package Center accepts at most 64 native value adapters"},
      {"P10 native without colon",
       "vcpkg",
       {make([](Projection& p) { p.parameter_adapters = {"xs"}; })},
       "Package Center native adapters use parameter:owned, parameter:borrow, or the ecosystem "
       "HTTP client adapter"},
      {"P10 adapters in npm",
       "npm",
       {make([](Projection& p) { p.parameter_adapters = {"x:owned"}; })},
       "Package Center parameter adapters are unavailable for this ecosystem"},
      {"P11 cargo action without adapters",
       "cargo",
       {native_action("cargo", [](Projection& p) { p.parameter_adapters.clear(); })},
       "Package Center cargo brokered actions require an injected HTTP client adapter"},
      {"P12 sixty-five parameters",
       "npm",
       {make([](Projection& p) { p.parameters = strings(65, "p", ":number"); })},
       "Package Center accepts at most 64 parameters per export"},
      {"P13 suffix passes",
       "npm",
       {make([](Projection& p) {
         p.parameters = strings(3, "p", ":number");
         // Flags match parameters by position: `p0` is required, `p1` and `p2` are optional. Once
         // a flag is true, the later ones must be true as well.
         p.optional_parameters = {false, true, true};
       })},
       ""},
      {"P13 not a suffix",
       "pypi",
       {make([](Projection& p) {
         p.parameters = strings(2, "p", ":number");
         // The count matches, but the required `p1` follows the optional `p0`, so the optional
         // ones are no suffix.
         p.optional_parameters = {true, false};
       })},
       "Package Center optional parameters must form a suffix"},
      {"P13 all false anywhere",
       "maven",
       {make([](Projection& p) {
         p.parameters = strings(2, "p", ":number");
         // A list of false flags makes nothing optional and passes. It has the same length as the
         // parameter list, as the count rule demands.
         p.optional_parameters = {false, false};
       })},
       ""},
      {"P13 count mismatch",
       "npm",
       {make([](Projection& p) {
         p.parameters = strings(3, "p", ":number");
         // Two flags for three parameters. The flags form a proper suffix by themselves, so the
         // length alone is at fault.
         p.optional_parameters = {false, true};
       })},
       "Package Center optional-parameter metadata must match the parameter list"},
      {"P13 optional in nuget",
       "nuget",
       {make([](Projection& p) {
         p.parameters = strings(1, "p", ":number");
         // One parameter with one true flag satisfies both the count and the suffix rule, which
         // leaves the ecosystem as the reason for the refusal.
         p.optional_parameters = {true};
       })},
       "Package Center does not support optional parameters for the nuget profile"},
      {"P14 control character in parameter",
       "npm",
       {make([](Projection& p) { p.parameters = {"x:\x01"}; })},
       "Package Center parameter is invalid"},
      {"P14 long module",
       "npm",
       {make([](Projection& p) { p.module = std::string(513, 'm'); })},
       "Package Center module or header is invalid"},
      {"P14 blank library",
       "npm",
       {make([](Projection& p) { p.library = ""; })},
       "Package Center library is invalid"},
      {"P14 blank export name",
       "npm",
       {make([](Projection& p) { p.vexo_export = " "; })},
       "Package Center Vexo export is invalid"},
      {"P15 same vexo export",
       "npm",
       {make([](Projection& p) { p.vexo_export = "read"; }), make([](Projection& p) {
          // The upstream names `load` and `other` differ, so the clash lies in the Vexo names
          // alone. The next row adds that a projection without a Vexo export takes part under its
          // upstream name.
          p.upstream_export = "other";
          p.vexo_export = "read";
        })},
       "Vexo export `read` is selected more than once"},
      {"P15 vexo export equals upstream",
       "npm",
       {make([](Projection& p) { p.upstream_export = "read"; }),
        make([](Projection& p) { p.vexo_export = "read"; })},
       "Vexo export `read` is selected more than once"},
      {"component passes",
       "nuget",
       {component("instanceCreate", "new"), component("instanceCall", "get"),
        component("instanceDispose", "drop")},
       ""},
      {"component dispose close",
       "nuget",
       {component("instanceCreate", "new"), component("instanceCall", "get"),
        component("instanceDispose", "close")},
       "The generated stateful disposal action must use upstream export `drop` and no upstream "
       "parameters"},
      {"component with static export",
       "nuget",
       {component("instanceCreate", "new"), component("instanceCall", "get"),
        component("instanceDispose", "drop"), make()},
       kComponentText},
      {"component with two constructors",
       "nuget",
       {component("instanceCreate", "new"), component("instanceCreate", "open"),
        component("instanceCall", "get"), component("instanceDispose", "drop")},
       kComponentText},
      {"component with another library",
       "nuget",
       {component("instanceCreate", "new"),
        component("instanceCall", "get", [](Projection& p) { p.library = "other"; }),
        component("instanceDispose", "drop")},
       kComponentText},
      {"component without methods",
       "nuget",
       {component("instanceCreate", "new"), component("instanceDispose", "drop")},
       kComponentText},
  };
  for (const auto& c : cases) {
    auto checked = validate_projected_exports(c.ecosystem, c.projections);
    // Success becomes an empty string, so passing and failing rows go through one comparison.
    // `EXPECT_EQ` lets the loop go on after a mismatch, and one run reports all the rows that
    // differ.
    EXPECT_EQ(checked ? std::string() : checked.error(), c.failure) << c.name;
  }
}

}  // namespace
}  // namespace vexo::desktop::package_center
