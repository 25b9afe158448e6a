// Listing the link targets of 10 installed browsers (profiles, private windows, containers), as
// the catalogue does on a worker for each answer: 5 Chromium-family browsers with 4 profiles each,
// 5 Firefox-family browsers with 3 profiles each and 6 containers per profile, in a temporary home.
// The listing runs on a worker thread while the main loop keeps a 1 ms heartbeat; prints one line
// of key=value figures in milliseconds: the listing's median, 95th percentile and worst, and the
// longest the main loop went without running. The worker's CPU time is printed beside its wall
// time: on a shared machine the difference is time spent waiting for a core.
#include "desktop/installed.h"

#include <gio/gdesktopappinfo.h>
#include <glib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace {

// Creates any missing parent folders, then writes the text in binary mode over whatever file is
// there.
void write(fs::path const& p, std::string const& text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
}

double percentile(std::vector<double> v, double p) {
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, std::size_t(p * double(v.size())))];
}

// Both fields are monotonic-clock microseconds: the heartbeat's last run and the longest gap
// between two runs.
struct Heartbeat {
    gint64 last = g_get_monotonic_time();
    gint64 worst = 0;
};

} // namespace

int main(int argc, char** argv) {
    int const rounds = argc > 1 ? std::atoi(argv[1]) : 200;
    // mkdtemp fills in the XXXXXX in place, so tmpl then names the folder it made.
    char tmpl[] = "/tmp/lark-gate-profiles-bench-XXXXXX";
    if (mkdtemp(tmpl) == nullptr)
        return 1;
    fs::path const root = tmpl;
    fs::path const home = root / "home", config = home / ".config", data = home / ".local/share";
    // Every lookup is pointed into the temporary home. XDG_DATA_DIRS names a folder that is never
    // created, so no system desktop entry joins the ten written here.
    setenv("HOME", home.c_str(), 1);
    setenv("XDG_CONFIG_HOME", config.c_str(), 1);
    setenv("XDG_DATA_HOME", data.c_str(), 1);
    setenv("XDG_DATA_DIRS", (root / "none").c_str(), 1);

    struct Browser {
        char const* id;
        bool firefox;
        fs::path folder;
    };
    // Each entry gives a desktop file id, whether the browser is Firefox-family, and the folder
    // where its profile data is written below.
    std::vector<Browser> const browsers = {
        {"google-chrome.desktop", false, config / "google-chrome"},
        {"chromium.desktop", false, config / "chromium"},
        {"brave-browser.desktop", false, config / "BraveSoftware/Brave-Browser"},
        {"microsoft-edge.desktop", false, config / "microsoft-edge"},
        {"org.chromium.Chromium.desktop", false, home / ".var/app/org.chromium.Chromium/config/chromium"},
        {"firefox.desktop", true, config / "mozilla/firefox"}, // no ~/.mozilla: the XDG folder
        {"librewolf.desktop", true, home / ".librewolf"},
        {"org.mozilla.firefox.desktop", true, home / ".var/app/org.mozilla.firefox/.mozilla/firefox"},
        {"firefox_firefox.desktop", true, home / "snap/firefox/common/.mozilla/firefox"},
        {"io.gitlab.librewolf-community.desktop", true,
         home / ".var/app/io.gitlab.librewolf-community/.librewolf"},
    };
    // Six public identities and one marked not public, written into every Firefox-family profile.
    std::string const containers =
        R"({"version":5,"identities":[{"l10nId":"user-context-personal","public":true,"userContextId":1},)"
        R"({"l10nId":"user-context-work","public":true,"userContextId":2},)"
        R"({"l10nId":"user-context-banking","public":true,"userContextId":3},)"
        R"({"l10nId":"user-context-shopping","public":true,"userContextId":4},)"
        R"({"name":"Clients","public":true,"userContextId":5},{"name":"Side project","public":true,"userContextId":6},)"
        R"({"name":"userContextIdInternal.thumbnail","public":false,"userContextId":4294967295}]})";
    for (auto const& b : browsers) {
        write(data / "applications" / b.id,
              std::string("[Desktop Entry]\nType=Application\nName=") + b.id + "\nExec=/bin/true %u\n");
        if (b.firefox) {
            std::string ini;
            // Three profiles with relative paths p0.profile0 to p2.profile2, each with its own
            // containers.json; profiles.ini then lists them.
            for (int i = 0; i < 3; ++i) {
                std::string const dir = "p" + std::to_string(i) + ".profile" + std::to_string(i);
                ini += "[Profile" + std::to_string(i) + "]\nName=Profile " + std::to_string(i) +
                       "\nIsRelative=1\nPath=" + dir + "\n\n";
                write(b.folder / dir / "containers.json", containers);
            }
            write(b.folder / "profiles.ini", ini + "[General]\nStartWithLastProfile=1\nVersion=2\n");
        } else {
            // Chromium-family browsers get a Local State whose info_cache names four profiles.
            write(b.folder / "Local State",
                  R"({"profile":{"info_cache":{"Default":{"name":"Person 1"},"Profile 1":{"name":"Work"},)"
                  R"("Profile 2":{"name":"Home"},"Profile 3":{"name":"Testing"}}}})");
        }
    }

    std::vector<desktop::DesktopApp> apps;
    for (auto const& b : browsers) {
        // A null result means the id was not found in the prepared data folder, so the run stops
        // rather than measure fewer browsers.
        auto* app = g_desktop_app_info_new(b.id);
        if (app == nullptr) {
            std::fprintf(stderr, "cannot load %s\n", b.id);
            return 1;
        }
        apps.emplace_back(app);
    }

    Heartbeat beat;
    // A 1 ms timer on the default main context. Each run records the gap since the previous one,
    // so a gap well above 1 ms means the loop was held.
    g_timeout_add(
        1,
        [](gpointer p) -> gboolean {
            auto* s = static_cast<Heartbeat*>(p);
            gint64 const now = g_get_monotonic_time();
            s->worst = std::max(s->worst, now - s->last);
            s->last = now;
            return G_SOURCE_CONTINUE;
        },
        &beat);

    std::vector<double> times;
    std::vector<double> cpu_times; // the worker's own CPU time: what a loaded machine adds is waiting
    std::size_t targets = 0;
    std::size_t warnings = 0;
    // Five extra rounds run first, and their times are dropped.
    for (int r = 0; r < rounds + 5; ++r) {
        std::atomic<bool> done{false};
        double took = 0;
        double cpu = 0;
        // The worker writes took, cpu and targets before it sets done, and main reads them only
        // after seeing done and joining.
        std::thread worker([&] {
            auto const t = std::chrono::steady_clock::now();
            timespec c0{}, c1{};
            clock_gettime(CLOCK_THREAD_CPUTIME_ID, &c0);
            std::size_t n = 0;
            // The roots are read again each round, so reading them is part of the timed listing.
            auto const roots = desktop::roots_from_environment();
            for (auto const& app : apps)
                n += desktop::targets_of(app.get(), roots, [&](std::string const&) { ++warnings; }).size();
            took = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t).count();
            clock_gettime(CLOCK_THREAD_CPUTIME_ID, &c1);
            // Seconds and nanoseconds go to milliseconds separately: 0 s and 2 500 000 ns make 2.5
            // ms.
            cpu = double(c1.tv_sec - c0.tv_sec) * 1e3 + double(c1.tv_nsec - c0.tv_nsec) / 1e6;
            targets = n;
            done = true;
            // Wakes the blocking iteration below so it returns and sees done.
            g_main_context_wakeup(nullptr);
        });
        // The gap between rounds, spent joining and storing, is not counted against the main loop.
        beat.last = g_get_monotonic_time();
        // The worst gap is cleared in rounds 0 to 4; from round 5 on it gathers over every
        // measured round.
        beat.worst = r < 5 ? 0 : beat.worst; // the first rounds warm the caches
        // The heartbeat runs only inside this blocking iteration, while the worker lists.
        while (!done)
            g_main_context_iteration(nullptr, TRUE);
        worker.join();
        if (r >= 5) {
            times.push_back(took);
            cpu_times.push_back(cpu);
        }
    }
    std::printf("browsers=%zu targets=%zu warnings=%zu rounds=%d median_ms=%.3f p95_ms=%.3f max_ms=%.3f "
                "cpu_median_ms=%.3f cpu_p95_ms=%.3f main_loop_worst_gap_ms=%.3f\n",
                browsers.size(), targets, warnings, rounds, percentile(times, 0.5), percentile(times, 0.95),
                percentile(times, 1.0), percentile(cpu_times, 0.5), percentile(cpu_times, 0.95),
                double(beat.worst) / 1000.0);
    std::error_code ec;
    fs::remove_all(root, ec);
    // Any warning in any round, the first five included, makes the exit status 1.
    return warnings == 0 ? 0 : 1;
}
