#pragma once

#include "bridge/bridge.h"
#include "core/result.h"
#include "core/worker_pool.h"

#include <string>
#include <type_traits>
#include <utility>

namespace app {

// Where a command's body runs. Main: window and toolkit work, and answers from memory. Workers:
// files, databases, processes, anything that may block. The answer reaches the page either way.
enum class On { Main, Workers };

// The one way commands are added. A body gets the call and its arguments and returns a Result:
// its value is the page's answer, its error the page's rejection.
class Commands {
  public:
    Commands(bridge::Bridge& bridge, core::WorkerPool& workers) : m_bridge(bridge), m_workers(workers) {}

    // body: core::Result<T>(bridge::Call const&, bridge::Args const&)
    template <typename Body>
    void add(std::string name, On on, Body body, bridge::Access access = bridge::Access::Table) {
        add_deferred(
            std::move(name), on,
            [body = std::move(body)](bridge::Call const& call, bridge::Args const& args,
                                     bridge::Reply const& reply) { reply.finish(body(call, args)); },
            access);
    }

    // For the few commands that answer later (after a process ends, a window closes, a list is
    // ready): body: void(bridge::Call const&, bridge::Args const&, bridge::Reply const&). A body that
    // drops every copy of the reply unanswered gets the call rejected, never left hanging.
    template <typename Body>
    void add_deferred(std::string name, On on, Body body, bridge::Access access = bridge::Access::Table) {
        if (on == On::Main) {
            m_bridge.register_command(
                std::move(name),
                [body = std::move(body)](bridge::Call const& call, bridge::Reply const& reply) {
                    bridge::Args const args(call.command, call.args);
                    body(call, args, reply);
                },
                access);
            return;
        }
        m_bridge.register_command(
            std::move(name),
            [workers = &m_workers, body = std::move(body)](bridge::Call const& call,
                                                           bridge::Reply const& reply) {
                workers->post([body, call, reply] {
                    bridge::Args const args(call.command, call.args);
                    body(call, args, reply);
                });
            },
            access);
    }

    bridge::Bridge& bridge() { return m_bridge; }

  private:
    bridge::Bridge& m_bridge;
    core::WorkerPool& m_workers;
};

} // namespace app
