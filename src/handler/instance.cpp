#include "handler/instance.h"

#include "handler/cli.h"

#include <gio/gio.h>

#include <utility>

namespace handler {

std::unique_ptr<SingleInstance> SingleInstance::claim(std::string const& identifier, std::string* problem) {
    std::unique_ptr<SingleInstance> self(new SingleInstance());
    if (!g_application_id_is_valid(identifier.c_str())) {
        if (problem)
            *problem = "not a valid application identifier: " + identifier;
        return self;
    }
    self->m_app = g_application_new(identifier.c_str(), G_APPLICATION_HANDLES_COMMAND_LINE);
    g_signal_connect(self->m_app, "command-line",
                     G_CALLBACK(+[](GApplication*, GApplicationCommandLine* line, gpointer data) -> int {
                         auto* me = static_cast<SingleInstance*>(data);
                         int argc = 0;
                         char** argv = g_application_command_line_get_arguments(line, &argc);
                         std::vector<std::string> args;
                         for (int i = 1; i < argc; ++i)
                             args.emplace_back(argv[i]);
                         g_strfreev(argv);
                         // Checked again here: the sender may be another build.
                         auto invocation = parse_command_line(args);
                         if (invocation.mode != Mode::Run) {
                             g_application_command_line_printerr(line, "lark-gate: %s\n",
                                                                 invocation.mode == Mode::Invalid
                                                                     ? invocation.problem.c_str()
                                                                     : "only links can be sent to a running Lark Gate");
                             return 2;
                         }
                         if (me->m_on_links)
                             me->m_on_links(std::move(invocation.urls));
                         else
                             me->m_early.push_back(std::move(invocation.urls));
                         return 0;
                     }),
                     self.get());
    GError* e = nullptr;
    if (!g_application_register(self->m_app, nullptr, &e)) {
        if (problem)
            *problem = e ? e->message : "cannot register on the session bus";
        g_clear_error(&e);
        g_clear_object(&self->m_app);
        return self;
    }
    self->m_role = g_application_get_is_remote(self->m_app) ? Role::Remote : Role::Primary;
    return self;
}

SingleInstance::~SingleInstance() {
    if (m_app)
        g_object_unref(m_app);
}

int SingleInstance::forward(int argc, char** argv) { return m_app ? g_application_run(m_app, argc, argv) : 1; }

void SingleInstance::on_links(std::function<void(std::vector<std::string>)> fn) {
    m_on_links = std::move(fn);
    for (auto& links : std::exchange(m_early, {}))
        m_on_links(std::move(links));
}

} // namespace handler
