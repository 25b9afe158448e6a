// The installed-applications catalogue with N desktop entries (XDG_DATA_HOME prepared by run.py):
// the old way (a full listing on the calling thread per call) side by side with the kept list, and
// the longest the main loop went without running while the kept list was built and asked (on a
// loaded machine this includes waiting for a core), and the longest the catalogue itself held the
// main thread.
// Prints one line of key=value figures in milliseconds.
#include "commands/installed_apps.h"

#include <glib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <thread>
#include <vector>

namespace {

double ms_since(std::chrono::steady_clock::time_point t) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t).count();
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

struct Gaps {
    gint64 last = g_get_monotonic_time();
    gint64 worst = 0;
};

} // namespace

int main(int argc, char** argv) {
    int const rounds = argc > 1 ? std::atoi(argv[1]) : 15;

    std::vector<double> direct;
    std::size_t entries = 0;
    for (int i = 0; i < std::max(3, rounds / 3); ++i) {
        auto t = std::chrono::steady_clock::now();
        entries = commands::get_installed_apps().size();
        direct.push_back(ms_since(t));
    }

    // The main loop's heartbeat: a 1 ms timer whose late runs are the loop's stalls.
    Gaps gaps;
    g_timeout_add(
        1,
        [](gpointer g) -> gboolean {
            auto* s = static_cast<Gaps*>(g);
            gint64 const now = g_get_monotonic_time();
            s->worst = std::max(s->worst, now - s->last);
            s->last = now;
            return G_SOURCE_CONTINUE;
        },
        &gaps);
    double worst_task = 0;
    auto apps = std::make_shared<commands::InstalledApps>(
        [](std::function<void()> task) { std::thread(std::move(task)).detach(); },
        [&worst_task](std::function<void()> task) {
            // Timed where it runs: the catalogue's own share of the main loop.
            auto timed = [task = std::move(task), &worst_task] {
                auto t = std::chrono::steady_clock::now();
                task();
                worst_task = std::max(worst_task, ms_since(t));
            };
            g_idle_add_full(
                G_PRIORITY_DEFAULT,
                [](gpointer t) {
                    (*static_cast<std::function<void()>*>(t))();
                    return G_SOURCE_REMOVE;
                },
                new std::function<void()>(std::move(timed)),
                [](gpointer t) { delete static_cast<std::function<void()>*>(t); });
        });
    auto ask = [&] {
        std::atomic<bool> done{false};
        auto t = std::chrono::steady_clock::now();
        apps->get([&done](std::vector<commands::AppInfo>) { done.store(true); });
        worst_task = std::max(worst_task, ms_since(t)); // get() itself runs on the main thread
        while (!done.load())
            if (!g_main_context_iteration(nullptr, FALSE))
                std::this_thread::sleep_for(std::chrono::microseconds(100));
        return ms_since(t);
    };
    apps->start();
    double const first = ask();
    std::vector<double> kept;
    for (int i = 0; i < rounds; ++i)
        kept.push_back(ask());
    std::printf("entries=%zu direct_ms=%.2f first_ms=%.2f kept_ms=%.3f main_loop_worst_gap_ms=%.2f "
                "main_thread_worst_task_ms=%.3f\n",
                entries, median(direct), first, median(kept), gaps.worst / 1000.0, worst_task);
    std::fflush(stdout);
    std::_Exit(0);
}
