/*
 * Carries calls from web pages to native command handlers and sends their results back.
 * handle_message parses and checks the text, dispatch applies the access rules and runs a handler,
 * and Reply sends each call a single answer. Channels number their messages per page callback:
 * small ones are pushed as scripts posted to the main thread, and large ones wait in the page's
 * queue until the page fetches them with fetch_command. Per-page state (channels, queued data,
 * resource tables) is guarded by m_pages_lock, and a label's resource table outlives its pages.
 */
#include "bridge/bridge.h"

#include <fmt/format.h>

#include <charconv>

namespace bridge {

// Names a value's kind for error texts, with the value where it is short. For example, 5 gives
// integer `5` and the text a gives string "a", with the quotes coming from dump. Arrays and
// objects give only sequence or map, so no content is copied into the message.
std::string describe(json const& value) {
    switch (value.type()) {
    case json::value_t::null:
        return "null";
    case json::value_t::boolean:
        return fmt::format("boolean `{}`", value.get<bool>());
    case json::value_t::string:
        return fmt::format("string {}", value.dump());
    case json::value_t::number_integer:
        return fmt::format("integer `{}`", value.get<std::int64_t>());
    case json::value_t::number_unsigned:
        return fmt::format("integer `{}`", value.get<std::uint64_t>());
    case json::value_t::number_float:
        return fmt::format("floating point `{}`", value.dump());
    case json::value_t::array:
        return "sequence";
    case json::value_t::object:
        return "map";
    // Binary and discarded values have no kind of their own here.
    default:
        return "value";
    }
}

std::string invalid_resource(std::uint32_t rid) {
    return fmt::format("The resource id {} is invalid.", rid);
}

Reply::Reply(Sink sink) : m_state(std::make_shared<State>()) {
    m_state->sink = std::move(sink);
}

// An empty sink has nowhere to send the rejection, so it is skipped.
Reply::State::~State() {
    if (!done.load() && sink)
        sink(false, json("the command ended without an answer"));
}

void Reply::answer(bool ok, json value) const {
    // exchange sets done and returns the old value in one atomic step, so when two threads answer
    // at once only one reaches the sink; the later answer is dropped silently.
    if (m_state->done.exchange(true))
        return;
    m_state->sink(ok, std::move(value));
}

void Channel::send(json const& message) {
    // Serialized only to measure the size, with invalid UTF-8 replaced rather than thrown on. This
    // is done before taking the lock.
    auto text = message.dump(-1, ' ', false, json::error_handler_t::replace);
    std::lock_guard lock(m_lock);
    if (m_ended)
        return;
    // The index is taken under the lock whether the message is pushed or queued. So a Channel's
    // pushes and fetch notices carry consecutive indices in call order, starting at 0.
    auto const index = m_next_index++;
    // Up to 8191 bytes of text go inline in the script. Anything longer, say a 10000-byte message,
    // is stored, and the page gets only a fetch notice for that index.
    if (text.size() <= push_limit) {
        json packet = json::object();
        packet["index"] = index;
        packet["message"] = message;
        m_bridge.push(m_label, m_id, index, std::move(packet));
    } else {
        json data = json::object();
        data["message"] = message;
        // queue takes m_pages_lock while m_lock is held, so the lock order here is channel lock,
        // then pages lock.
        m_bridge.queue(m_label, m_id, index, std::move(data));
    }
}

void Channel::send_raw(std::vector<std::uint8_t> const& bytes) {
    std::lock_guard lock(m_lock);
    if (m_ended)
        return;
    auto const index = m_next_index++;
    json data = json::object();
    // The bytes become a JSON array of numbers. The limit counts bytes, so a 1024-byte buffer is
    // already queued.
    data["raw"] = bytes;
    if (bytes.size() <= raw_push_limit) {
        json packet = json::object();
        packet["index"] = index;
        // Moved out of data, which is then dropped, so the array is not built twice.
        packet["raw"] = std::move(data["raw"]);
        m_bridge.push(m_label, m_id, index, std::move(packet));
    } else {
        m_bridge.queue(m_label, m_id, index, std::move(data));
    }
}

void Channel::end() {
    std::lock_guard lock(m_lock);
    if (m_ended)
        return;
    // Set before the end packet is pushed, so any later send or send_raw returns without sending.
    m_ended = true;
    // The end marker takes the next index, so it is ordered after every message already sent on
    // this Channel.
    auto const index = m_next_index++;
    json packet = json::object();
    packet["index"] = index;
    packet["end"] = true;
    m_bridge.push(m_label, m_id, index, std::move(packet));
}

void Bridge::push(std::string const& label, std::uint32_t channel, std::uint32_t, json packet) {
    // Without both link functions the packet is dropped silently, for instance before
    // set_page_link has been called.
    if (!m_link.evaluate || !m_link.post)
        return;
    auto script = fmt::format("window.__LARK_GATE__.runCallback({}, {});", channel,
                              packet.dump(-1, ' ', false, json::error_handler_t::replace));
    // evaluate may run only on the main thread, so the script is posted. The lambda holds its own
    // copies of evaluate, label and script and does not touch the Bridge when it runs.
    m_link.post([evaluate = m_link.evaluate, label, script = std::move(script)] { evaluate(label, script); });
}

void Bridge::queue(std::string const& label, std::uint32_t channel, std::uint32_t index, json data) {
    {
        // The lock is released before push. A second queue for the same (channel, index) replaces
        // the stored data.
        std::lock_guard lock(m_pages_lock);
        page(label).queued[{channel, index}] = std::move(data);
    }
    // The page gets only the index and a fetch flag; it retrieves the data itself with
    // fetch_command.
    json packet = json::object();
    packet["index"] = index;
    packet["fetch"] = true;
    push(label, channel, index, std::move(packet));
}

void Bridge::fetch(Call const& call, Reply const& reply) {
    Args args(call.command, call.args);
    auto channel = args.required<std::uint32_t>("channel");
    auto index = args.required<std::uint32_t>("index");
    // Both keys must be present and valid; the channel's error is reported first if both fail.
    if (!channel || !index) {
        reply.reject(!channel ? channel.error() : index.error());
        return;
    }
    std::lock_guard lock(m_pages_lock);
    // Only the caller's own page is searched, so a page cannot take data queued under another
    // window label.
    auto page = m_pages.find(call.caller.window_label);
    if (page != m_pages.end()) {
        auto it = page->second->queued.find({*channel, *index});
        if (it != page->second->queued.end()) {
            auto data = std::move(it->second);
            // Erased on first read, so a second fetch of the same index is rejected.
            page->second->queued.erase(it);
            reply.resolve(std::move(data));
            return;
        }
    }
    reply.reject(fmt::format("no data queued for channel {} at index {}", *channel, *index));
}

void Bridge::register_command(std::string name, Handler handler, Access access) {
    // A name registered twice keeps only the later handler and access.
    m_commands[std::move(name)] = Command{std::move(handler), access};
}

core::Result<json> parse_message(std::string_view text) {
    bool too_deep = false;
    json message;
    try {
        // Values past the limit are dropped as they are read, so nothing deeper is ever built.
        message = json::parse(text, [&](int depth, json::parse_event_t event, json&) {
            // Only the start of a nested object or array can be too deep. Once one is, every later
            // value is discarded too, and parsing still ends normally, which is why too_deep is
            // checked afterwards.
            if ((event == json::parse_event_t::object_start || event == json::parse_event_t::array_start) &&
                depth >= message_depth_limit)
                too_deep = true;
            return !too_deep;
        });
    } catch (json::exception const& e) {
        // Past the library's "[json.exception.parse_error.N] " tag: the position and what is wrong.
        // A number too large for a double is well-formed JSON, just not one we can hold.
        std::string_view what = e.what();
        if (auto tag = what.find("] "); tag != std::string_view::npos)
            what.remove_prefix(tag + 2);
        // Only parse_error gets the "not JSON: " prefix; other library exceptions are reported
        // with the bare text.
        bool const syntax = dynamic_cast<json::parse_error const*>(&e) != nullptr;
        return core::error(fmt::format("invalid message: {}{}", syntax ? "not JSON: " : "", what));
    }
    if (too_deep)
        return core::error(
            fmt::format("invalid message: values nest deeper than {} levels", message_depth_limit));
    return message;
}

void Bridge::handle_message(std::string_view message_json, Caller caller, Reply reply) {
    auto parsed = parse_message(message_json);
    if (!parsed) {
        reply.reject(parsed.error());
        return;
    }
    auto& message = *parsed;
    // Anything that is not an object, or has no text cmd, is refused before any command lookup.
    if (!message.is_object() || !message.contains("cmd") || !message["cmd"].is_string()) {
        reply.reject("invalid message: expected an object with a `cmd` text");
        return;
    }
    Call call{message["cmd"].get<std::string>(), json::object(), std::move(caller), {}};
    // A missing args, or one that is not an object, leaves the empty object, so calls built here
    // always carry an object.
    if (auto it = message.find("args"); it != message.end() && it->is_object())
        call.args = std::move(*it);
    dispatch(std::move(call), reply);
}

void Bridge::dispatch(Call call, Reply const& reply) {
    // Handled before the registered commands and without the permission table; fetch only reads
    // data queued under the caller's own label.
    if (call.command == fetch_command) {
        fetch(call, reply);
        return;
    }
    if (auto it = m_commands.find(call.command); it != m_commands.end()) {
        // OwnPages commands skip the table and admit only callers reported as local origin.
        if (it->second.access == Access::OwnPages) {
            if (!call.caller.local_origin)
                reply.reject(fmt::format("Command {} not allowed by ACL", call.command));
            else
                it->second.handler(call, reply);
            return;
        }
        static bridge::PermissionTable const empty;
        // Without a table set, check_permission is given an empty table rather than a null
        // pointer.
        auto const& table = m_permissions ? *m_permissions : empty;
        call.grants = bridge::check_permission(
            table, call.command,
            bridge::PermissionCaller{call.caller.window_label, call.caller.window_label,
                                     call.caller.local_origin ? bridge::Origin::Local
                                                              : bridge::Origin::Remote,
                                     call.caller.page_url});
        // No grant means refusal. Otherwise the grants travel in the call for the handler to read.
        if (call.grants.empty()) {
            reply.reject(fmt::format("Command {} not allowed by ACL", call.command));
            return;
        }
        it->second.handler(call, reply);
        return;
    }
    reply.reject(fmt::format("Command {} not found", call.command));
}

core::Result<std::shared_ptr<Channel>> Bridge::channel(Args const& args, std::string_view key,
                                                       Caller const& caller) {
    // A valid value is this prefix followed by a decimal 32-bit id; for example, __CHANNEL__:42
    // gives id 42.
    constexpr std::string_view prefix = "__CHANNEL__:";
    auto it = args.raw().find(key);
    if (it == args.raw().end())
        return core::error(fmt::format("command {} missing required key {}", args.command(), key));
    auto bad = [&] {
        auto shown = it->is_string() ? it->get<std::string>() : it->dump();
        return core::error(args.invalid(
            key, fmt::format("invalid channel value `{}`, expected a string in the `{}ID` format", shown,
                             prefix)));
    };
    if (!it->is_string())
        return bad();
    auto const& text = it->get_ref<std::string const&>();
    if (!text.starts_with(prefix))
        return bad();
    std::uint32_t id = 0;
    auto const digits = std::string_view(text).substr(prefix.size());
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), id);
    // Rejects an empty suffix, a number beyond the 32-bit range, and trailing characters such as
    // in __CHANNEL__:42x.
    if (digits.empty() || ec != std::errc{} || end != digits.data() + digits.size())
        return bad();
    std::lock_guard lock(m_pages_lock);
    auto& slot = page(caller.window_label).channels[id];
    // A live Channel for this id is reused, so its indices continue across calls. Once every
    // holder has dropped it, a new Channel is made that numbers from 0 again.
    if (auto existing = slot.lock())
        return existing;
    auto channel = std::make_shared<Channel>(*this, caller.window_label, id);
    slot = channel;
    return channel;
}

// Creates the page on first use. Its table is found or made in m_tables, bound to the shared id
// counter, so a reopened label gets the same table back.
Bridge::Page& Bridge::page(std::string const& label) {
    auto& slot = m_pages[label];
    if (!slot) {
        auto table = m_tables.try_emplace(label, m_resource_ids).first;
        slot = std::make_unique<Page>(table->second);
    }
    return *slot;
}

ResourceTable& Bridge::page_resources(std::string const& label) {
    std::lock_guard lock(m_pages_lock);
    // Asking for an unknown label creates its page.
    return page(label).resources;
}

core::Result<void> Bridge::close_resource(std::string const& label, std::uint32_t rid) {
    // The page's table is tried first. When it lacks the id, the result, including its error text,
    // comes from the application's table.
    if (page_resources(label).close(rid))
        return {};
    return m_app_resources.close(rid);
}

void Bridge::page_closed(std::string const& label) {
    std::unique_ptr<Page> page;
    {
        std::lock_guard lock(m_pages_lock);
        auto it = m_pages.find(label);
        if (it == m_pages.end())
            return;
        // The page is taken out under the lock and its resources are closed afterwards, so
        // Resource::close runs without m_pages_lock held. Queued data and channel entries are
        // dropped with the Page.
        page = std::move(it->second);
        m_pages.erase(it);
    }
    page->resources.clear();
}

void Bridge::release_all() {
    std::map<std::string, std::unique_ptr<Page>, std::less<>> pages;
    {
        std::lock_guard lock(m_pages_lock);
        // Every page is handled the same way at once. The tables in m_tables remain, emptied, and
        // the application's resources are closed last.
        pages.swap(m_pages);
    }
    for (auto& [_, page] : pages)
        page->resources.clear();
    m_app_resources.clear();
}

} // namespace bridge
