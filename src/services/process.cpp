/*
 * Registers two deferred main-thread commands, one that exits with a code and one that restarts.
 * Each abandons its reply and posts the action, so the action runs after the handler has returned.
 */
#include "services/process.h"

namespace services {

void ProcessFacility::register_commands(app::Commands& commands) {
    // The process ends: the call is never answered.
    commands.add_deferred("process_exit", app::On::Main,
                          [this](bridge::Call const&, bridge::Args const& args, bridge::Reply const& reply) {
                              // A missing or non-int32 code rejects the call, and the process
                              // keeps running.
                              auto code = args.required<std::int32_t>("code");
                              if (!code)
                                  return reply.reject(code.error());
                              reply.abandon();
                              // The code is captured by value; the Result object does not outlive
                              // the handler.
                              m_app->platform().post([app = m_app, code = *code] { app->exit(code); });
                          });
    commands.add_deferred("process_restart", app::On::Main,
                          [this](bridge::Call const&, bridge::Args const&, bridge::Reply const& reply) {
                              reply.abandon();
                              m_app->platform().post([app = m_app] { app->restart(); });
                          });
}

} // namespace services
