/*
 * Turns command arguments into menu nodes and keeps each node's children list in step with its
 * native menu. Pages name nodes by `[rid, kind]` pairs: parse_kind and pair_arg read such a pair,
 * lookup resolves it in the page's resource table and refuses a kind mismatch, and handle_of gives
 * a node back to a page. MenuBuilder::node builds one node with its native item and, for
 * containers, its children through entries, recording each finished node in created so they can
 * all be lent together afterwards. insert and take_out change the native entries and the children
 * vector together, so both keep the same order.
 */
#include "commands/menu_model.h"

#include <limits>
#include <set>

namespace commands {

// Linear search over kind_names; a value not listed there yields "?".
std::string name_of(Kind kind) {
    for (auto [k, name] : kind_names)
        if (k == kind)
            return name;
    return "?";
}

// Matching is exact and case-sensitive against kind_names, so "menu" is refused. A non-string
// value fails before any comparison.
core::Result<Kind> parse_kind(Args const& args, std::string_view key, json const& value) {
    if (!value.is_string())
        return core::error(
            args.invalid(key, "invalid type: " + bridge::describe(value) + ", expected a string"));
    auto const text = value.get<std::string>();
    for (auto [k, name] : kind_names)
        if (text == name)
            return k;
    return core::error(
        args.invalid(key, fmt::format("unknown variant `{}`, expected one of `Menu`, `MenuItem`, "
                                      "`Predefined`, `Submenu`, `Check`, `Icon`",
                                      text)));
}

// Reads "kind" as raw JSON so parse_kind can report both the type error and the unknown-variant
// error itself.
core::Result<Kind> kind_arg(Args const& args) {
    auto value = LG_TRY(args.required<json>("kind"));
    return parse_kind(args, "kind", value);
}

// The [rid, kind] handle a page knows an object by; a handle the page closed is lent again.
json handle_of(bridge::ResourceTable& table, std::shared_ptr<Node> const& node) {
    // Clearing closed before re-adding means a second call reuses the stored rid instead of adding
    // the node to the table twice.
    if (node->closed) {
        node->closed = false;
        node->rid = table.add(node);
    }
    return json::array({node->rid, name_of(node->kind)});
}

core::Result<std::shared_ptr<Node>> lookup(bridge::ResourceTable& table, std::uint32_t rid, Kind kind) {
    // table.get fails for an unknown rid; a rid holding a node of another kind is refused below
    // with invalid_resource, so a Submenu handle cannot stand in for a Check.
    auto node = LG_TRY(table.get<Node>(rid));
    if (node->kind != kind)
        return core::error(bridge::invalid_resource(rid));
    return node;
}

// A [rid, kind] pair naming an object of the calling page.
core::Result<std::shared_ptr<Node>> pair_arg(bridge::ResourceTable& table, Args const& args,
                                             std::string_view key, json const& value) {
    // Only a two-element array whose first element is an unsigned integer passes, so `[-1,
    // "Menu"]` and `[1.5, "Menu"]` fail here with a type error.
    if (!value.is_array() || value.size() != 2 || !value[0].is_number_unsigned())
        return core::error(args.invalid(
            key, fmt::format("invalid type: {}, expected a `[rid, kind]` pair", bridge::describe(value))));
    // The rid is read as 64 bits so that a value above the 32-bit range is caught here rather than
    // wrapping around to a small rid.
    auto const rid = value[0].get<std::uint64_t>();
    if (rid > std::numeric_limits<std::uint32_t>::max())
        return core::error(bridge::invalid_resource(static_cast<std::uint32_t>(rid)));
    auto kind = LG_TRY(parse_kind(args, key, value[1]));
    return lookup(table, static_cast<std::uint32_t>(rid), kind);
}

// Resolves the call's top-level "rid" and "kind" arguments in the calling page's table.
core::Result<std::shared_ptr<Node>> node_arg(State& s, Call const& call, Args const& args) {
    auto rid = LG_TRY(args.required<std::uint32_t>("rid"));
    auto kind = LG_TRY(kind_arg(args));
    return lookup(s.table(call), rid, kind);
}

// Every item is checked before anything changes, so a failure leaves both the native menu and
// children untouched. Only containers (a Menu, or an item with a native submenu) accept items.
core::Result<void> insert(Node& into, std::vector<std::shared_ptr<Node>> const& items, std::size_t position) {
    auto* list = into.entries();
    if (!list)
        return core::error(fmt::format("a {} has no items", name_of(into.kind)));
    // position may equal the child count, which appends at the end.
    if (position > into.children.size())
        return core::error(fmt::format("position {} is out of range: the menu has {} items", position,
                                       into.children.size()));
    // seen catches the same node listed twice in one call, which the parent check alone misses
    // because both copies still have no parent.
    std::set<Node const*> seen;
    for (auto const& n : items) {
        if (n->kind == Kind::Menu)
            return core::error("a Menu cannot go inside another menu; use a Submenu");
        if (n->parent || !seen.insert(n.get()).second)
            return core::error(
                fmt::format("the menu item `{}` is already in a menu; remove it from there first", n->id));
        // Walks up from the target container; if the item is the target or any of its ancestors,
        // inserting it would make a cycle. For example, submenu A cannot go into its own child B,
        // because B's parent is A.
        for (Node const* up = &into; up; up = up->parent)
            if (up == n.get())
                return core::error(fmt::format("the submenu `{}` cannot go inside itself", n->id));
    }
    // position advances after each item so the items keep their given order: inserting [x, y] at 1
    // into [a, b] gives [a, x, y, b], natively and in children alike.
    for (auto const& n : items) {
        list->insert(*n->item, position);
        into.children.insert(into.children.begin() + static_cast<std::ptrdiff_t>(position++), n);
        n->parent = &into;
    }
    return {};
}

// Callers must pass a valid index into a container; nothing is checked here. The child is held in
// a local shared_ptr so it stays alive after erase while its native item is removed.
void take_out(Node& from, std::size_t index) {
    auto child = from.children[index];
    from.children.erase(from.children.begin() + static_cast<std::ptrdiff_t>(index));
    child->parent = nullptr;
    from.entries()->remove(*child->item);
}

core::Result<std::shared_ptr<Node>> MenuBuilder::node(Kind kind, json const& options,
                                                      std::shared_ptr<bridge::Channel> channel) {
    // Options must be a JSON object; an empty or missing "id" is replaced by a generated one.
    if (!options.is_object())
        return core::error(
            Args(call.command, call.args)
                .invalid("options", "invalid type: " + bridge::describe(options) + ", expected a map"));
    Args o(call.command, options);
    auto id = LG_TRY(o.optional<std::string>("id")).value_or("");
    if (id.empty())
        id = s.generated_id(kind == Kind::Menu || kind == Kind::Submenu ? "menu" : "item");
    auto n = std::make_shared<Node>(kind, id);

    platform::MenuItemOptions item;
    // Entries are enabled unless "enabled" is given as false.
    item.enabled = LG_TRY(o.optional<bool>("enabled")).value_or(true);
    n->enabled = item.enabled;
    switch (kind) {
    case Kind::Menu:
        n->menu = menus.create_menu();
        break;
    case Kind::Icon:
        // Icon is always refused, before any native object is created.
        return core::error("`Icon` menu items are not supported by Lark Gate on Linux");
    case Kind::Predefined: {
        auto which = LG_TRY(predefined_name(o));
        // Only Separator and Quit are accepted. A Quit entry calls host.quit on click, and an
        // optional "text" may relabel either one.
        if (which == "Separator") {
            item.type = platform::MenuItemType::Separator;
        } else if (which == "Quit") {
            item.text = "Quit";
            item.on_activate = s.host.quit;
        } else {
            return core::error(
                fmt::format("the predefined menu item `{}` is not supported by Lark Gate on Linux; "
                            "`Separator` and `Quit` are",
                            which));
        }
        if (auto text = LG_TRY(o.optional<std::string>("text")))
            item.text = *text;
        break;
    }
    case Kind::MenuItem:
    case Kind::Check:
    case Kind::Submenu:
        // These kinds need "text"; "checked" defaults to false and only has an effect on a Check
        // entry.
        item.text = LG_TRY(o.required<std::string>("text"));
        item.type = kind == Kind::Check     ? platform::MenuItemType::Check
                    : kind == Kind::Submenu ? platform::MenuItemType::Submenu
                                            : platform::MenuItemType::Normal;
        item.checked = LG_TRY(o.optional<bool>("checked")).value_or(false);
        // Submenus get no click handler, and neither does an entry built without a channel, so its
        // clicks reach no page.
        if (kind != Kind::Submenu && channel)
            item.on_activate = [channel, id, without_page = s.host.without_page] {
                // If the host takes the click natively, the page is not sent `{"id": id}`.
                if (without_page && without_page(channel->label(), id))
                    return;
                channel->send(json{{"id", id}});
            };
        break;
    }
    n->text = item.text;
    // Every kind except Menu gets a native item built from the collected options.
    if (kind != Kind::Menu)
        n->item = menus.create_item(std::move(item));
    // Accelerators are read only for plain and check entries, once the native item exists to carry
    // them.
    if (kind == Kind::MenuItem || kind == Kind::Check)
        if (auto accelerator = LG_TRY(o.optional<std::string>("accelerator")))
            LG_TRY(n->item->set_accelerator(*accelerator));
    // Nested "items" are built with this node's channel as the inherited handler and inserted at
    // the front of the new, empty container.
    if (kind == Kind::Menu || kind == Kind::Submenu)
        if (auto items = LG_TRY(o.optional<json>("items")))
            LG_TRY(insert(*n, LG_TRY(entries(*items, channel)), 0));
    // A node is recorded only once it is fully built; nested items are recorded before their
    // container.
    created.push_back(n);
    return n;
}

// Accepts a bare name or an object with exactly one key, whose key is the name and whose value is
// ignored; `{"Quit": null}` gives "Quit".
core::Result<std::string> MenuBuilder::predefined_name(Args const& o) {
    auto item = LG_TRY(o.required<json>("item"));
    if (item.is_string())
        return item.get<std::string>();
    if (item.is_object() && item.size() == 1)
        return item.begin().key();
    return core::error(
        o.invalid("item", "invalid type: " + bridge::describe(item) + ", expected a predefined item"));
}

core::Result<std::vector<std::shared_ptr<Node>>>
MenuBuilder::entries(json const& items, std::shared_ptr<bridge::Channel> inherited) {
    Args args(call.command, call.args);
    if (!items.is_array())
        return core::error(
            args.invalid("items", "invalid type: " + bridge::describe(items) + ", expected a sequence"));
    // A lone `[number, string]` is read as one handle, not as a list of two entries: `[3,
    // "MenuItem"]` names rid 3. pair_arg still requires the number to be unsigned.
    if (items.size() == 2 && items[0].is_number() && items[1].is_string())
        return std::vector{LG_TRY(pair_arg(table, args, "items", items))};
    std::vector<std::shared_ptr<Node>> out;
    for (auto const& e : items) {
        // Nested arrays name nodes that already exist in this page's table.
        if (e.is_array()) {
            out.push_back(LG_TRY(pair_arg(table, args, "items", e)));
            continue;
        }
        if (!e.is_object())
            return core::error(
                args.invalid("items", fmt::format("invalid type: {}, expected a `[rid, kind]` pair or "
                                                  "an item",
                                                  bridge::describe(e))));
        Args inline_args(call.command, e);
        // An inline entry's own "handler" overrides the inherited channel.
        auto channel = LG_TRY(s.channel(inline_args, "handler", call));
        // The kind is inferred from the keys present, checked in this order: "item", then "items",
        // then "checked". `{"text": "A", "checked": false}` therefore becomes a Check entry even
        // though the value is false.
        Kind const kind = e.contains("item")      ? Kind::Predefined
                          : e.contains("items")   ? Kind::Submenu
                          : e.contains("checked") ? Kind::Check
                                                  : Kind::MenuItem;
        out.push_back(LG_TRY(node(kind, e, channel ? channel : inherited)));
    }
    return out;
}

// Looks the tray up only in the calling page's table, so a page reaches only trays it holds a rid
// for.
core::Result<std::shared_ptr<TrayResource>> tray_arg(State& s, Call const& call, Args const& args) {
    auto rid = LG_TRY(args.required<std::uint32_t>("rid"));
    return s.table(call).get<TrayResource>(rid);
}

} // namespace commands
