#pragma once

#include <nlohmann/json.hpp>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>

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
};

// Exactly one answer per call. Copies share one state; the first answer wins, and a call whose
// every copy is dropped unanswered is rejected rather than left hanging in the page.
class Reply {
public:
    using Sink = std::function<void(bool ok, json value)>;
    explicit Reply(Sink sink);

    void resolve(json value) const { answer(true, std::move(value)); }
    void reject(json value) const { answer(false, std::move(value)); }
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
// The program's own command handler: returns false when it does not know the command.
using AppHandler = std::function<bool(Call const&, Reply const&)>;

class Bridge {
public:
    void register_command(std::string name, Handler);
    void set_app_handler(AppHandler);
    bool has_command(std::string const& name) const { return m_commands.contains(name); }

    // Decodes one raw message ({cmd, args}) and dispatches it.
    void handle_message(std::string_view message_json, Caller caller, Reply reply) const;
    void dispatch(Call const&, Reply const&) const;

private:
    std::unordered_map<std::string, Handler> m_commands;
    AppHandler m_app_handler;
};

} // namespace bridge
