#pragma once

#include "bridge/acl.h"
#include "bridge/args.h"
#include "bridge/resources.h"

#include <nlohmann/json.hpp>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace bridge {

// Insertion-ordered: answers keep their keys in the order they were written.
using json = nlohmann::ordered_json;

// Who made a call, as the web view reports it: never taken from the message itself.
struct Caller {
    std::string window_label;
    std::string page_url;
    bool local_origin{false};
};

struct Call {
    std::string command;
    json args;
    Caller caller;
    std::vector<bridge::Grant const*> grants; // the grants that let the call through
};

// Exactly one answer per call. Copies share one state; the first answer wins, and a call whose
// every copy is dropped unanswered is rejected rather than left hanging in the page.
class Reply {
  public:
    using Sink = std::function<void(bool ok, json value)>;
    explicit Reply(Sink sink);

    void resolve(json value) const { answer(true, std::move(value)); }
    void reject(json value) const { answer(false, std::move(value)); }
    template <typename T> void finish(core::Result<T> result) const {
        if (!result)
            reject(result.error());
        else if constexpr (std::is_void_v<T>)
            resolve(nullptr);
        else
            resolve(json(std::move(*result)));
    }
    bool answered() const { return m_state->done.load(); }
    // For calls that end the process and are never answered.
    void abandon() const { m_state->done.store(true); }

  private:
    struct State {
        Sink sink;
        std::atomic<bool> done{false};
        ~State();
    };
    void answer(bool ok, json value) const;
    std::shared_ptr<State> m_state;
};

using Handler = std::function<void(Call const&, Reply const&)>;

// Who may call a command: what the permission table grants, or any page the application serves
// itself (for the program's own commands, which the table does not list).
enum class Access { Table, OwnPages };

// How the bridge reaches pages: run a script in the page of a window (main thread only), and post
// work to the main thread from anywhere.
struct PageLink {
    std::function<void(std::string const& label, std::string const& script)> evaluate;
    std::function<void(std::function<void()>)> post;
};

class Bridge;

// Deeper values are refused as a message is read: everything after (copies, answers, the SQL
// binding's text form) walks values recursively, on threads with small stacks.
inline constexpr int message_depth_limit = 256;

// A page's message text as JSON; not JSON, or nested deeper than the limit, is an error text.
core::Result<json> parse_message(std::string_view text);

// A stream of messages to one page callback; every message arrives once and in order.
class Channel {
  public:
    static constexpr std::size_t push_limit = 8191;
    static constexpr std::size_t raw_push_limit = 1023;

    Channel(Bridge& bridge, std::string label, std::uint32_t id)
        : m_bridge(bridge), m_label(std::move(label)), m_id(id) {}
    std::uint32_t id() const { return m_id; }
    std::string const& label() const { return m_label; }
    // Thread-safe.
    void send(json const& message);
    void send_raw(std::vector<std::uint8_t> const& bytes);
    void end();

  private:
    Bridge& m_bridge;
    std::string m_label;
    std::uint32_t m_id;
    std::mutex m_lock;
    std::uint32_t m_next_index{0};
    bool m_ended{false};
};

class Bridge {
  public:
    static constexpr std::string_view fetch_command = "__channel_fetch";

    void set_permissions(bridge::PermissionTable const* table) { m_permissions = table; }
    void set_page_link(PageLink link) { m_link = std::move(link); }
    void register_command(std::string name, Handler, Access = Access::Table);
    bool has_command(std::string const& name) const { return m_commands.contains(name); }

    // Decodes one raw message ({cmd, args}) and dispatches it.
    void handle_message(std::string_view message_json, Caller caller, Reply reply);
    void dispatch(Call call, Reply const&);

    // A "__CHANNEL__:ID" argument of the calling page.
    core::Result<std::shared_ptr<Channel>> channel(Args const&, std::string_view key, Caller const&);

    // Per page: menus, menu entries, tray icons, images. For the whole application: stores. Ids
    // are drawn from one counter, so an id a page holds names one object in one of the two.
    // A page's table lives as long as the bridge: a closed page's table is emptied, not freed, and
    // serves the next page of that label, so a command still running when its page closes never
    // holds a dangling table.
    ResourceTable& page_resources(std::string const& label);
    ResourceTable& app_resources() { return m_app_resources; }
    // Closes the page's object with that id, else the application's.
    core::Result<void> close_resource(std::string const& label, std::uint32_t rid);
    void page_closed(std::string const& label);
    void release_all();

  private:
    friend class Channel;
    void push(std::string const& label, std::uint32_t channel, std::uint32_t index, json packet);
    void queue(std::string const& label, std::uint32_t channel, std::uint32_t index, json data);
    void fetch(Call const&, Reply const&);

    struct Page {
        explicit Page(ResourceTable& table) : resources(table) {}
        ResourceTable& resources; // in m_tables
        // One native channel per page callback, so its message numbering carries on across calls.
        std::map<std::uint32_t, std::weak_ptr<Channel>> channels;
        std::map<std::pair<std::uint32_t, std::uint32_t>, json> queued; // (channel, index) → data
    };
    Page& page(std::string const& label); // with m_pages_lock held

    bridge::PermissionTable const* m_permissions{nullptr};
    PageLink m_link;
    struct Command {
        Handler handler;
        Access access;
    };
    std::unordered_map<std::string, Command> m_commands;
    std::mutex m_pages_lock;
    std::map<std::string, std::unique_ptr<Page>, std::less<>> m_pages;
    // One per label ever seen, never erased (see page_resources); nodes of a map do not move.
    std::map<std::string, ResourceTable, std::less<>> m_tables;
    ResourceIds m_resource_ids{1};
    ResourceTable m_app_resources{m_resource_ids};
};

} // namespace bridge
