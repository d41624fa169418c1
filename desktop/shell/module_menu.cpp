// The menu module: menus that pages build out of resources (menus, submenus, items, check and
// icon items, predefined items), shown as the application's menu, as one window's menu bar or
// as a context menu. A chosen item is sent to the page that built the menu as kMenuItemEvent
// with the item's id. The backend shows a copy that stays in step with the resources: a check
// item the user turns over is reported back, and a change of an item's text, enabled or checked
// state or icon reaches every shown copy of it; a change to a menu's items is shown by setting
// the menu again.

#include <fmt/format.h>

#include <algorithm>

#include "shell/modules.hpp"

namespace vexo::shell {
namespace menu_args {

// One argument record serves nearly all the commands. Only `rid` and `kind` are required by the
// record; a command that needs another field checks for it itself. The json::Value fields take any
// JSON type, so their shape is also checked where they are used.
struct Menu {
  std::uint64_t rid = 0;
  std::string kind;
  json::Value items;  // [[rid, kind] | options, ...]
  json::Value item;   // [rid, kind]
  std::optional<std::uint64_t> position;
  std::optional<std::string> id;
  std::optional<std::string> text;
  std::optional<bool> enabled;
  std::optional<bool> checked;
  json::Value accelerator;  // a text, or null for none
  json::Value icon;         // an image resource id, or null for none
  std::optional<std::string> window;
  json::Value at;  // {x, y}
};
// `options` may be left out or null, which makes a node with default values, except for a
// predefined item, which must name its item.
struct New {
  std::string kind;
  json::Value options;
};

}  // namespace menu_args
}  // namespace vexo::shell

namespace vexo::json {

template <>
struct Record<shell::menu_args::Menu> {
  using T = shell::menu_args::Menu;
  static constexpr std::string_view expectation = "struct MenuArgs";
  static constexpr bool deny_unknown_fields = false;
  static constexpr auto fields = json::fields(
      required("rid", &T::rid), required("kind", &T::kind), optional("items", &T::items),
      optional("item", &T::item), optional("position", &T::position), optional("id", &T::id),
      optional("text", &T::text), optional("enabled", &T::enabled),
      optional("checked", &T::checked), optional("accelerator", &T::accelerator),
      optional("icon", &T::icon), optional("window", &T::window), optional("at", &T::at));
};
template <>
struct Record<shell::menu_args::New> {
  using T = shell::menu_args::New;
  static constexpr std::string_view expectation = "struct NewMenu";
  static constexpr bool deny_unknown_fields = false;
  static constexpr auto fields =
      json::fields(required("kind", &T::kind), optional("options", &T::options));
};

}  // namespace vexo::json

namespace vexo::shell {
namespace {

using namespace menu_args;
using Reply = std::optional<ModuleReply>;

// A menu tree from a page is bounded in depth, width and text, and holds no cycle.
constexpr std::size_t kMaxMenuDepth = 8;
// Used for three counts: the nodes one call creates, the length of one `items` array, and the
// children a menu holds after an addition.
constexpr std::size_t kMaxMenuItems = 1024;
// Counted in bytes, not characters, and applied to ids and accelerators as well as to captions.
constexpr std::size_t kMaxMenuTextBytes = 4096;

// Read in both directions, by kind_name and parse_kind, so a kind left out here could neither be
// named to a page nor asked for by one.
constexpr std::array<std::pair<MenuKind, std::string_view>, 6> kKindNames{{
    {MenuKind::Menu, "Menu"},
    {MenuKind::MenuItem, "MenuItem"},
    {MenuKind::Predefined, "Predefined"},
    {MenuKind::Submenu, "Submenu"},
    {MenuKind::Check, "Check"},
    {MenuKind::Icon, "Icon"},
}};

// Predefined items by name; "Separator" stands for a separator.
constexpr std::array<std::pair<std::string_view, PredefinedItem>, 12> kPredefinedNames{{
    {"About", PredefinedItem::About},
    {"CloseWindow", PredefinedItem::CloseWindow},
    {"Copy", PredefinedItem::Copy},
    {"Cut", PredefinedItem::Cut},
    {"Fullscreen", PredefinedItem::FullScreen},
    {"Hide", PredefinedItem::Hide},
    {"HideOthers", PredefinedItem::HideOthers},
    {"Minimize", PredefinedItem::Minimize},
    {"Paste", PredefinedItem::Paste},
    {"SelectAll", PredefinedItem::SelectAll},
    {"Services", PredefinedItem::Services},
    {"ShowAll", PredefinedItem::ShowAll},
}};
constexpr std::string_view kSeparator = "Separator";

// A kind without a row gives an empty name.
std::string_view kind_name(MenuKind kind) {
  for (auto [value, name] : kKindNames) {
    if (value == kind) return name;
  }
  return {};
}

// The match is exact, so `menu` is refused where `Menu` is accepted.
std::expected<MenuKind, std::string> parse_kind(std::string_view text) {
  for (auto [value, name] : kKindNames) {
    if (name == text) return value;
  }
  return std::unexpected(fmt::format("unknown menu kind `{}`", text));
}

// Only these two kinds may be given children or be shown as a bar or a popup. node_of does not
// test this, so callers that go through `items` ask here.
bool holds_items(MenuKind kind) {
  return kind == MenuKind::Menu || kind == MenuKind::Submenu;
}

// The form in which `get`, `items` and `remove_at` describe a child to the page.
json::Value descriptor(std::uint64_t rid, const MenuNode& node) {
  return json::Value(json::Object{{"id", json::Value(node.id)},
                                  {"kind", json::Value(kind_name(node.kind))},
                                  {"rid", json::Value(rid)}});
}

// The menu node `rid`, which must be of `kind`.
std::expected<MenuNode, std::string> node_of(const ModuleState& state, std::uint64_t rid,
                                             std::optional<MenuKind> kind = std::nullopt) {
  // The node returned belongs to the caller: changing it leaves the stored one as it was, which is
  // why edits go through ModuleState::with.
  auto resource = state.get(rid);
  if (!resource) return std::unexpected(resource.error());
  auto* node = std::get_if<MenuNode>(&*resource);
  if (!node) return std::unexpected(fmt::format("resource {} is not a menu", rid));
  if (kind && node->kind != *kind) {
    return std::unexpected(fmt::format("resource {} is not a {}", rid, kind_name(*kind)));
  }
  return std::move(*node);
}

// A text of exactly 4096 bytes still passes.
std::expected<void, std::string> check_text(std::string_view text) {
  if (text.size() > kMaxMenuTextBytes) {
    return std::unexpected(fmt::format("a menu text is at most {} bytes", kMaxMenuTextBytes));
  }
  return {};
}

// True when `descendant` is `root` or lies below it.
bool reaches(const ModuleState& state, std::uint64_t root, std::uint64_t descendant,
             std::size_t depth = 0) {
  // Compared before the lookup, so a menu added to itself is caught at once. If A already holds B,
  // adding A to B asks reaches(A, B): A is not B, but its child B is, so the addition is refused.
  if (root == descendant) return true;
  if (depth > kMaxMenuDepth) return true;  // too deep to tell: treat as a cycle
  auto node = node_of(state, root);
  // An id that is gone or is no menu node has no children and so cannot close a cycle.
  if (!node) return false;
  return std::ranges::any_of(node->items, [&](std::uint64_t child) {
    return reaches(state, child, descendant, depth + 1);
  });
}

// Turns the options of one call into stored nodes owned by `owner`. One builder serves the whole
// call, so `created` counts nodes across all nesting levels and not per menu. It keeps a reference
// to the state and must not outlive it.
struct Builder {
  ModuleState& state;
  std::string owner;
  std::size_t created = 0;

  std::expected<std::uint64_t, std::string> create(MenuKind kind, const json::Value& options,
                                                   std::size_t depth) {
    // The node made by `new` is at depth 0 and its children at depth 1; depth 8 still passes and 9
    // is refused. This also bounds the recursion between create and resolve_items.
    if (depth > kMaxMenuDepth) {
      return std::unexpected(fmt::format("a menu is at most {} levels deep", kMaxMenuDepth));
    }
    // Counts this node too: the 1024th node of a call is made and the 1025th is refused.
    if (++created > kMaxMenuItems) {
      return std::unexpected(fmt::format("a menu holds at most {} items", kMaxMenuItems));
    }
    if (!options.is_null() && !options.is_object()) {
      return std::unexpected(std::string("menu options are an object"));
    }
    MenuNode node;
    node.kind = kind;
    node.owner = owner;
    // A value of the wrong type is treated like a missing one, so `"text": 5` leaves the caption
    // empty and is no error. The pointer refers into `options`.
    auto text = [&](std::string_view key) -> const json::Value* {
      const auto* value = options.is_object() ? options.find(key) : nullptr;
      return value && value->is_string() ? value : nullptr;
    };
    // Same leniency as `text`: anything but a boolean gives the fallback.
    auto flag = [&](std::string_view key, bool fallback) {
      const auto* value = options.is_object() ? options.find(key) : nullptr;
      return value && value->is_bool() ? value->as_bool() : fallback;
    };
    if (const auto* id = text("id")) node.id = id->as_string();
    if (const auto* caption = text("text")) node.text = caption->as_string();
    if (const auto* accelerator = text("accelerator")) node.accelerator = accelerator->as_string();
    // All three texts are checked before the node is stored, so an overlong one never reaches the
    // state.
    for (const auto* value : {&node.id, &node.text, &node.accelerator}) {
      if (auto checked = check_text(*value); !checked) return std::unexpected(checked.error());
    }
    node.enabled = flag("enabled", true);
    node.checked = flag("checked", false);
    // Only the number is taken. Whether it names an image is found out when the item is shown,
    // where a wrong id gives an empty picture.
    if (const auto* icon = options.is_object() ? options.find("icon") : nullptr;
        icon && icon->is_u64()) {
      node.icon = icon->as_u64();
    }
    // The one kind with a mandatory option: without a known `item` the node is refused.
    if (kind == MenuKind::Predefined) {
      auto chosen = predefined(options.is_object() ? options.find("item") : nullptr);
      if (!chosen) return std::unexpected(chosen.error());
      node.predefined = *chosen;
    }
    // Children are made before their parent, because the parent is stored with their resource ids.
    // For other kinds an `items` option is ignored.
    if (holds_items(kind) && options.is_object()) {
      if (const auto* items = options.find("items")) {
        auto children = resolve_items(*items, depth);
        if (!children) return std::unexpected(children.error());
        node.items = std::move(*children);
      }
    }
    // Noted before the node is moved into the state, as its id cannot be relied on afterwards.
    bool generated = node.id.empty();
    auto rid = state.add(owner, std::move(node));
    if (!rid) return rid;
    // The generated id is the resource id as text, known only once the node is stored: resource 7
    // gets the id `7`. Hence the second step through `with`.
    if (generated) {
      (void)state.with(*rid, [&](Resource& resource) {
        std::get<MenuNode>(resource).id = fmt::format("{}", *rid);
        return true;
      });
    }
    return rid;
  }

  // nullopt stands for a separator.
  static std::expected<std::optional<PredefinedItem>, std::string> predefined(
      const json::Value* item) {
    if (!item || !item->is_string()) {
      return std::unexpected(std::string("a predefined item names its item"));
    }
    // This is a success holding an empty optional, not an error; flatten later turns it into a
    // separator.
    if (item->as_string() == kSeparator) return std::nullopt;
    for (auto [name, value] : kPredefinedNames) {
      if (name == item->as_string()) return value;
    }
    return std::unexpected(fmt::format("unknown predefined item `{}`", item->as_string()));
  }

  // Children given as [rid, kind] of existing items or as options of new ones.
  std::expected<std::vector<std::uint64_t>, std::string> resolve_items(const json::Value& items,
                                                                       std::size_t depth) {
    if (!items.is_array()) return std::unexpected(std::string("menu items are an array"));
    // References to existing nodes do not go through create and are not in `created`, so the
    // length of the list is bounded separately.
    if (items.as_array().size() > kMaxMenuItems) {
      return std::unexpected(fmt::format("a menu holds at most {} items", kMaxMenuItems));
    }
    std::vector<std::uint64_t> out;
    for (const auto& item : items.as_array()) {
      // An array is taken as a reference and anything else as options for a new node. A null makes
      // a plain item with default values, while a bare text or number is refused by create.
      auto rid = item.is_array() ? existing(item) : create(inferred_kind(item), item, depth + 1);
      if (!rid) return std::unexpected(rid.error());
      out.push_back(*rid);
    }
    return out;
  }

  // The order of the tests settles options with several keys: `item` with `checked` is a
  // predefined item, and `checked` with `icon` a check item. Presence counts, not value, so
  // `"checked": false` still makes a check item.
  static MenuKind inferred_kind(const json::Value& options) {
    if (!options.is_object()) return MenuKind::MenuItem;
    if (options.find("item")) return MenuKind::Predefined;
    if (options.find("items")) return MenuKind::Submenu;
    if (options.find("checked")) return MenuKind::Check;
    if (options.find("icon")) return MenuKind::Icon;
    return MenuKind::MenuItem;
  }

  // Expects `pair` to be an array, which resolve_items has tested.
  std::expected<std::uint64_t, std::string> existing(const json::Value& pair) const {
    const auto& parts = pair.as_array();
    if (parts.size() != 2 || !parts[0].is_u64() || !parts[1].is_string()) {
      return std::unexpected(std::string("a menu item reference is [rid, kind]"));
    }
    auto kind = parse_kind(parts[1].as_string());
    if (!kind) return std::unexpected(kind.error());
    // Refused by the kind the page states. A page that passes a menu off as another kind fails at
    // the lookup below, which compares the stated kind with the stored one.
    if (*kind == MenuKind::Menu) {
      return std::unexpected(std::string("a menu cannot be an item of another menu"));
    }
    auto node = node_of(state, parts[0].as_u64(), *kind);
    if (!node) return std::unexpected(node.error());
    return parts[0].as_u64();
  }
};

// --- Showing -----------------------------------------------------------------------------------

// The picture of the image resource `rid`; empty when there is none.
Image icon_of(const ModuleState& state, std::optional<std::uint64_t> rid) {
  // A missing icon, an id that is gone and a resource that is no image all give an empty image, so
  // a bad icon does not keep the item from being shown.
  if (!rid) return {};
  auto resource = state.get(*rid);
  auto* image = resource ? std::get_if<Image>(&*resource) : nullptr;
  return image ? std::move(*image) : Image{};
}

// A plain, check or icon item, or the title of a submenu, as the backend shows it.
MenuItem shown_item(const ModuleState& state, std::uint64_t rid, const MenuNode& node) {
  MenuItem item;
  item.kind = MenuItem::Kind::Custom;
  item.id = node.id;
  item.caption = node.text;
  item.accelerator = node.accelerator;
  item.enabled = node.enabled;
  // Ties the shown copy to its node: show_again passes the same id to the backend to update it.
  item.resource = rid;
  // The checked state is passed on for check items alone, though the node has the field whatever
  // its kind.
  if (node.kind == MenuKind::Check) item.checked = node.checked;
  if (node.kind == MenuKind::Icon) item.icon = icon_of(state, node.icon);
  return item;
}

// The node `rid` shown anew wherever it is shown (main thread).
void show_again(const App& app, const ModuleState& state, std::uint64_t rid) {
  // A node that has gone in the meantime is left as it is shown.
  if (auto node = node_of(state, rid)) {
    app.backend().update_menu_item(rid, shown_item(state, rid, *node));
  }
}

// The items of `node` as a backend submenu shows them; nested submenus are shown inline,
// between separators, since a shown submenu holds plain items.
std::expected<void, std::string> flatten(const ModuleState& state, const MenuNode& node,
                                         std::vector<MenuItem>& out, std::size_t depth) {
  // Guards the recursion when showing. It is needed besides the check in create, because menus can
  // also be nested step by step with later additions.
  if (depth > kMaxMenuDepth) {
    return std::unexpected(fmt::format("a menu is at most {} levels deep", kMaxMenuDepth));
  }
  for (auto rid : node.items) {
    auto child = node_of(state, rid);
    // One child that is gone fails the whole menu, unlike in `items` and `get`, which pass over
    // it.
    if (!child) return std::unexpected(child.error());
    MenuItem item;
    switch (child->kind) {
      case MenuKind::Menu:
      case MenuKind::Submenu: {
        item.kind = MenuItem::Kind::Separator;
        // The same separator goes in before and after the nested items. A, a submenu of B and C,
        // then D come out as A, separator, B, C, separator, D; the submenu's own text does not
        // appear.
        out.push_back(item);
        if (auto inner = flatten(state, *child, out, depth + 1); !inner) return inner;
        out.push_back(item);
        // Skips the shared tail below, which would add the separator a third time.
        continue;
      }
      case MenuKind::Predefined:
        // A predefined node without a value is a separator.
        item.kind = child->predefined ? MenuItem::Kind::Predefined : MenuItem::Kind::Separator;
        if (child->predefined) item.predefined = *child->predefined;
        item.about_name = child->text;
        break;
      case MenuKind::MenuItem:
      case MenuKind::Check:
      case MenuKind::Icon:
        item = shown_item(state, rid, *child);
        break;
    }
    // Matters for predefined items and separators; for the other kinds shown_item has already set
    // it.
    item.enabled = child->enabled;
    out.push_back(std::move(item));
  }
  return {};
}

// The label is held by value because the handler is called long after the command that made it has
// returned. Events go to the webview whose call showed the menu, with the item's id as a JSON
// text; a failed delivery is ignored.
MenuEventHandler item_event_handler(std::string owner) {
  return [owner = std::move(owner)](App& app, std::string_view id) {
    (void)app.emit_to(owner, kMenuItemEvent, json::write_compact(json::Value(id)));
  };
}

// Fetches the node a command names and makes sure it can hold items. Nothing has to be on screen
// for this. The kind sent must match the stored one, so a submenu addressed as `Menu` is refused.
std::expected<MenuNode, std::string> shown_node(ModuleCall& call, const Menu& args) {
  auto kind = parse_kind(args.kind);
  if (!kind) return std::unexpected(kind.error());
  auto state = ModuleState::of(call.app);
  auto node = node_of(*state, args.rid, *kind);
  if (!node) return node;
  if (!holds_items(node->kind)) {
    return std::unexpected(fmt::format("resource {} holds no items", args.rid));
  }
  return node;
}

// --- Commands ----------------------------------------------------------------------------------

std::expected<Menu, std::string> menu_args_of(ModuleCall& call) {
  return module_args<Menu>(call);
}

// Turns an absent optional field into the same kind of argument error a malformed call gets,
// naming the command and the key. The value comes back as a copy, which the caller may move from.
template <class T>
std::expected<T, std::string> need(const ModuleCall& call, const std::optional<T>& value,
                                   std::string_view key) {
  if (!value)
    return std::unexpected(
        invalid_module_args(call.command, fmt::format("missing field `{}`", key)));
  return *value;
}

// Changes the node `rid` (of the kind named) under the state's lock.
template <class F>
Reply change_node(ModuleCall& call, F change) {
  auto args = menu_args_of(call);
  if (!args) return std::unexpected(args.error());
  auto kind = parse_kind(args->kind);
  if (!kind) return std::unexpected(kind.error());
  auto state = ModuleState::of(call.app);
  // There are two layers of result: the outer one fails when the resource is not found, the inner
  // one is the reply of `change` or the kind mismatch. The kind is compared inside the callback,
  // on the stored node itself.
  auto changed = state->with(args->rid, [&](Resource& resource) -> ModuleReply {
    auto* node = std::get_if<MenuNode>(&resource);
    if (!node || node->kind != *kind) {
      return std::unexpected(fmt::format("resource {} is not a {}", args->rid, kind_name(*kind)));
    }
    return change(*args, *node);
  });
  if (!changed) return std::unexpected(changed.error());
  return *changed;
}

// change_node, then the changed node shown anew wherever it is shown.
template <class F>
Reply change_shown(ModuleCall& call, F change) {
  auto changed = change_node(call, change);
  // An empty reply or a failed change leaves the shown copies alone.
  if (!changed || !*changed) return changed;
  // The arguments are parsed a second time. That cannot fail here, since change_node succeeded
  // with the same call. The node is read afresh after `with` has returned, so the backend gets the
  // new values.
  show_again(call.app, *ModuleState::of(call.app), menu_args_of(call)->rid);
  return changed;
}

// Serves `append`, `prepend` and `insert`. The parent is checked first so that a wrong id is
// refused before any child is created; then the children are resolved, tested for cycles and
// inserted in one step.
Reply add_items(ModuleCall& call, bool front, bool at_position) {
  auto args = menu_args_of(call);
  if (!args) return std::unexpected(args.error());
  auto state = ModuleState::of(call.app);
  auto parent = shown_node(call, *args);
  if (!parent) return std::unexpected(parent.error());
  Builder builder{*state, call.call.webview_label};
  // A single options object may be sent without a list. A single reference may not: `[5,
  // "MenuItem"]` would be read as two items, 5 and a text, and be refused, so it is sent as `[[5,
  // "MenuItem"]]`.
  json::Value items = args->items.is_array() ? args->items : json::Value(json::Array{args->items});
  auto children = builder.resolve_items(items, 0);
  if (!children) return std::unexpected(children.error());
  // New children are tested too, as their options may refer to existing menus further down.
  for (auto child : *children) {
    if (reaches(*state, child, args->rid)) {
      return std::unexpected(std::string("a menu cannot hold itself"));
    }
  }
  return change_node(call, [&](const Menu&, MenuNode& node) -> ModuleReply {
    // Counts the items of the stored node and not those of the earlier copy in `parent`, which may
    // be out of date by now.
    if (node.items.size() + children->size() > kMaxMenuItems) {
      return std::unexpected(fmt::format("a menu holds at most {} items", kMaxMenuItems));
    }
    std::size_t at = front ? 0 : node.items.size();
    if (at_position) {
      // A position equal to the size is allowed and appends: a menu of 3 items takes 0 to 3 and
      // refuses 4.
      if (!args->position || *args->position > node.items.size()) {
        return std::unexpected(
            fmt::format("position out of range (the menu holds {} items)", node.items.size()));
      }
      at = static_cast<std::size_t>(*args->position);
    }
    // The children go in as one block and keep their order: prepending x and y to a gives x, y, a.
    node.items.insert(node.items.begin() + static_cast<std::ptrdiff_t>(at), children->begin(),
                      children->end());
    return json::Value(nullptr);
  });
}

// Makes a node of the kind asked for, not only menus. The id is read back from the state because a
// generated one is set there after the node is stored.
Reply new_menu(ModuleCall& call) {
  auto args = module_args<New>(call);
  if (!args) return std::unexpected(args.error());
  auto kind = parse_kind(args->kind);
  if (!kind) return std::unexpected(kind.error());
  auto state = ModuleState::of(call.app);
  Builder builder{*state, call.call.webview_label};
  auto rid = builder.create(*kind, args->options, 0);
  if (!rid) return std::unexpected(rid.error());
  auto node = node_of(*state, *rid);
  return json::Value(json::Array{json::Value(*rid), json::Value(node ? node->id : "")});
}

// Builds an Edit and a Window submenu through the same path as a page's own options, so the result
// is made of ordinary resources that can be changed later.
Reply create_default(ModuleCall& call) {
  auto state = ModuleState::of(call.app);
  Builder builder{*state, call.call.webview_label};
  auto options = json::parse(
      R"({"items":[{"text":"Edit","items":[{"item":"Cut"},{"item":"Copy"},{"item":"Paste"},)"
      R"({"item":"Separator"},{"item":"SelectAll"}]},{"text":"Window","items":[)"
      R"({"item":"Minimize"},{"item":"Separator"},{"item":"CloseWindow"}]}]})");
  // The parse result is used unchecked, as the text is a constant. Kinds come from the keys:
  // entries with `items` become submenus, which is what menu_bar_of demands, and those with `item`
  // become predefined. The call makes 11 nodes, the menu included.
  auto rid = builder.create(MenuKind::Menu, *options, 0);
  if (!rid) return std::unexpected(rid.error());
  auto node = node_of(*state, *rid);
  return json::Value(json::Array{json::Value(*rid), json::Value(node ? node->id : "")});
}

// Needs both coordinates as numbers; with one missing, popup passes no point to the backend.
std::optional<Position> point_of(const json::Value& at) {
  if (!at.is_object()) return std::nullopt;
  const auto* x = at.find("x");
  const auto* y = at.find("y");
  if (!x || !y || !x->is_number() || !y->is_number()) return std::nullopt;
  return Position{x->as_f64(), y->as_f64()};
}

// One body for the application's menu and for a single window's. The bar is looked up by `rid`
// alone: `kind` has to be sent but is not compared.
template <bool kWindowOnly>
Reply show_as_bar(ModuleCall& call) {
  auto args = menu_args_of(call);
  if (!args) return std::unexpected(args.error());
  auto bar = menu_bar_of(*ModuleState::of(call.app), args->rid);
  if (!bar) return std::unexpected(bar.error());
  auto handler = item_event_handler(call.call.webview_label);
  auto shown = kWindowOnly ? call.app.backend().set_window_menu(call.target(args->window),
                                                                std::move(*bar), handler)
                           : call.app.backend().set_menu(std::move(*bar), handler);
  if (!shown) return std::unexpected(shown.error());
  return json::Value(nullptr);
}

// Works for a menu as well as for a submenu, and shows a copy built at this moment.
Reply popup(ModuleCall& call) {
  auto args = menu_args_of(call);
  if (!args) return std::unexpected(args.error());
  auto menu = submenu_of(*ModuleState::of(call.app), args->rid);
  if (!menu) return std::unexpected(menu.error());
  auto shown =
      call.app.backend().popup_menu(call.target(args->window), std::move(*menu), point_of(args->at),
                                    item_event_handler(call.call.webview_label));
  if (!shown) return std::unexpected(shown.error());
  return json::Value(nullptr);
}

Reply get_item(ModuleCall& call) {
  auto args = menu_args_of(call);
  if (!args) return std::unexpected(args.error());
  auto id = need(call, args->id, "id");
  if (!id) return std::unexpected(id.error());
  auto state = ModuleState::of(call.app);
  auto parent = shown_node(call, *args);
  if (!parent) return std::unexpected(parent.error());
  // Looks at direct children only, not into submenus. With duplicate ids the first one wins, and
  // children that are gone are passed over.
  for (auto rid : parent->items) {
    if (auto child = node_of(*state, rid); child && child->id == *id)
      return descriptor(rid, *child);
  }
  // No match is answered with null and is not an error.
  return json::Value(nullptr);
}

Reply items(ModuleCall& call) {
  auto args = menu_args_of(call);
  if (!args) return std::unexpected(args.error());
  auto state = ModuleState::of(call.app);
  auto parent = shown_node(call, *args);
  if (!parent) return std::unexpected(parent.error());
  json::Array out;
  for (auto rid : parent->items) {
    // A child that is gone is left out, so the reply can be shorter than the stored list. With 4,
    // 5, 6 stored and 5 gone, 6 comes second here but is still at position 2 for `insert` and
    // `remove_at`.
    if (auto child = node_of(*state, rid)) out.push_back(descriptor(rid, *child));
  }
  return json::Value(std::move(out));
}

Reply remove(ModuleCall& call) {
  return change_node(call, [](const Menu& args, MenuNode& node) -> ModuleReply {
    const auto& item = args.item;
    if (!item.is_array() || item.as_array().empty() || !item.as_array()[0].is_u64()) {
      return std::unexpected(std::string("a menu item reference is [rid, kind]"));
    }
    // Takes out every occurrence: removing 4 from 4, 7, 4 leaves 7. An id that is not there
    // changes nothing and still succeeds. The kind in the reference is not looked at, and the
    // item's resource stays in the state.
    std::erase(node.items, item.as_array()[0].as_u64());
    return json::Value(nullptr);
  });
}

Reply remove_at(ModuleCall& call) {
  auto state = ModuleState::of(call.app);
  std::optional<std::uint64_t> removed;
  auto done = change_node(call, [&](const Menu& args, MenuNode& node) -> ModuleReply {
    // A missing or too large position is answered with null, and `removed` stays empty. Unlike for
    // `insert`, a position equal to the size is out of range.
    if (!args.position || *args.position >= node.items.size()) return json::Value(nullptr);
    removed = node.items[static_cast<std::size_t>(*args.position)];
    node.items.erase(node.items.begin() + static_cast<std::ptrdiff_t>(*args.position));
    return json::Value(nullptr);
  });
  if (!done || !*done || !removed) return done;
  // The removed item is only taken off the list, so it can still be looked up and described. This
  // happens after change_node has returned, not inside its callback.
  auto child = node_of(*state, *removed);
  return child ? descriptor(*removed, *child) : json::Value(nullptr);
}

// Commands that only read or change the state run inline; those that call the backend run on the
// main thread. A command that starts to use the backend, for example through change_shown, has to
// move to `M`.
constexpr auto I = Runs::Inline;
constexpr auto M = Runs::MainThread;

constexpr std::array<ModuleCommand, 22> kMenuCommands{{
    {"append", I, [](ModuleCall& call) { return add_items(call, false, false); }},
    {"create_default", I, create_default},
    {"get", I, get_item},
    {"insert", I, [](ModuleCall& call) { return add_items(call, false, true); }},
    {"is_checked", I,
     [](ModuleCall& call) {
       // Changes nothing; change_node is used for its argument parsing, lookup and kind check. The
       // answer is the stored flag, which menu_check_toggled keeps up to date when the user turns
       // the item over.
       return change_node(call, [](const Menu&, MenuNode& node) -> ModuleReply {
         return json::Value(node.checked);
       });
     }},
    {"is_enabled", I,
     [](ModuleCall& call) {
       return change_node(call, [](const Menu&, MenuNode& node) -> ModuleReply {
         return json::Value(node.enabled);
       });
     }},
    {"items", I, items},
    {"new", I, new_menu},
    {"popup", M, popup},
    {"prepend", I, [](ModuleCall& call) { return add_items(call, true, false); }},
    {"remove", I, remove},
    {"remove_at", I, remove_at},
    {"set_accelerator", I,
     [](ModuleCall& call) {
       // Goes through change_node and not change_shown, so a copy already shown keeps its old
       // accelerator until the menu is set again.
       return change_node(call, [&](const Menu& args, MenuNode& node) -> ModuleReply {
         if (!args.accelerator.is_null() && !args.accelerator.is_string()) {
           return std::unexpected(
               invalid_module_args(call.command, "an accelerator is a text or null"));
         }
         // Null clears the accelerator by storing an empty text.
         auto text = args.accelerator.is_string() ? args.accelerator.as_string() : std::string();
         if (auto checked = check_text(text); !checked) return std::unexpected(checked.error());
         node.accelerator = std::move(text);
         return json::Value(nullptr);
       });
     }},
    {"set_as_app_menu", M, show_as_bar<false>},
    // A macOS application's Help and Window menus are special; here they are ordinary.
    {"set_as_help_menu_for_nsapp", I, [](ModuleCall&) -> Reply { return json::Value(nullptr); }},
    {"set_as_window_menu", M, show_as_bar<true>},
    {"set_as_windows_menu_for_nsapp", I, [](ModuleCall&) -> Reply { return json::Value(nullptr); }},
    {"set_checked", M,
     [](ModuleCall& call) {
       // The flag is stored on a node of whatever kind, but shown_item passes it to the backend
       // for check items only.
       return change_shown(call, [&](const Menu& args, MenuNode& node) -> ModuleReply {
         auto checked = need(call, args.checked, "checked");
         if (!checked) return std::unexpected(checked.error());
         node.checked = *checked;
         return json::Value(nullptr);
       });
     }},
    {"set_enabled", M,
     [](ModuleCall& call) {
       return change_shown(call, [&](const Menu& args, MenuNode& node) -> ModuleReply {
         auto enabled = need(call, args.enabled, "enabled");
         if (!enabled) return std::unexpected(enabled.error());
         node.enabled = *enabled;
         return json::Value(nullptr);
       });
     }},
    {"set_icon", M,
     [](ModuleCall& call) {
       return change_shown(call, [&](const Menu& args, MenuNode& node) -> ModuleReply {
         if (!args.icon.is_null() && !args.icon.is_u64()) {
           return std::unexpected(
               invalid_module_args(call.command, "an icon is an image resource id or null"));
         }
         // Null removes the icon. The id is not checked to be an image here; icon_of shows an
         // empty picture if it is not.
         node.icon = args.icon.is_u64() ? std::optional(args.icon.as_u64()) : std::nullopt;
         return json::Value(nullptr);
       });
     }},
    {"set_text", M,
     [](ModuleCall& call) {
       return change_shown(call, [&](const Menu& args, MenuNode& node) -> ModuleReply {
         auto text = need(call, args.text, "text");
         if (!text) return std::unexpected(text.error());
         // Checked before the assignment, so a refused text leaves the old caption in place, and
         // change_shown then skips the update.
         if (auto checked = check_text(*text); !checked) return std::unexpected(checked.error());
         node.text = std::move(*text);
         return json::Value(nullptr);
       });
     }},
    {"text", I,
     [](ModuleCall& call) {
       return change_node(
           call, [](const Menu&, MenuNode& node) -> ModuleReply { return json::Value(node.text); });
     }},
}};

}  // namespace

// Builds the bar the backend shows from the state as it is now. Each direct child must be a
// submenu, and one wrong or missing child fails the whole bar, so nothing is shown half built.
std::expected<MenuBar, std::string> menu_bar_of(const ModuleState& state, std::uint64_t rid) {
  auto menu = node_of(state, rid);
  if (!menu) return std::unexpected(menu.error());
  if (!holds_items(menu->kind))
    return std::unexpected(fmt::format("resource {} holds no items", rid));
  MenuBar bar;
  for (auto child_rid : menu->items) {
    auto child = node_of(state, child_rid);
    if (!child) return std::unexpected(child.error());
    if (child->kind != MenuKind::Submenu) {
      return std::unexpected(std::string("a menu bar holds submenus only"));
    }
    Submenu submenu{child->text, child->enabled, {}, child_rid};
    // Starts at depth 1, because these submenus already lie one level below the bar.
    if (auto items = flatten(state, *child, submenu.items, 1); !items) {
      return std::unexpected(items.error());
    }
    bar.submenus.push_back(std::move(submenu));
  }
  return bar;
}

// Here the node itself is what is shown, so its items are flattened from depth 0. Its children may
// be of any kind flatten handles, not just submenus.
std::expected<Submenu, std::string> submenu_of(const ModuleState& state, std::uint64_t rid) {
  auto menu = node_of(state, rid);
  if (!menu) return std::unexpected(menu.error());
  if (!holds_items(menu->kind))
    return std::unexpected(fmt::format("resource {} holds no items", rid));
  Submenu submenu{menu->text, menu->enabled, {}, rid};
  if (auto items = flatten(state, *menu, submenu.items, 0); !items) {
    return std::unexpected(items.error());
  }
  return submenu;
}

void menu_check_toggled(const App& app, std::uint64_t rid, bool checked) {
  auto state = app.state<ModuleState>();
  // Without a module state there are no nodes to update.
  if (!state) return;
  auto toggled = state->with(rid, [&](Resource& resource) {
    auto* node = std::get_if<MenuNode>(&resource);
    // The id may be gone or belong to something else by the time the report comes. Returning false
    // then also prevents the update below.
    if (!node || node->kind != MenuKind::Check) return false;
    node->checked = checked;
    return true;
  });
  // The same node can be shown in several places, so the others are brought in line with the copy
  // the user turned over. This runs after `with` has returned, as show_again reads the state
  // itself.
  if (toggled && *toggled) show_again(app, *state, rid);
}

// The table has static storage, so the span stays valid for the whole run.
std::span<const ModuleCommand> menu_commands() {
  return kMenuCommands;
}

}  // namespace vexo::shell
