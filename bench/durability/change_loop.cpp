// Flips the two preferences through the store facility until killed, at the pace of a user
// clicking fast: some changes closer than the write-behind wait, some further apart.
#include "app/events.h"
#include "core/worker_pool.h"
#include "services/store.h"

#include <chrono>
#include <cstdio>
#include <random>
#include <thread>

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: change_loop <dir> <seed>\n");
        return 2;
    }
    core::WorkerPool workers{2};
    app::EventHub events;
    bridge::ResourceTable table;
    services::StoreFacility f;
    f.set_data_dir(argv[1]);
    f.attach(&workers, &events);
    auto rid = f.load(table, "settings.json");
    auto store = rid ? table.get<services::Store>(*rid) : std::unexpected(rid.error());
    if (!store) {
        std::fprintf(stderr, "%s\n", store.error().c_str());
        return 1;
    }
    // Continue counting from what the last run left, so a write that went back in time shows.
    auto [count, exists] = (*store)->get("changes");
    long n = count.is_number_integer() ? count.get<long>() : 0;
    std::puts("ready");
    std::fflush(stdout);
    std::mt19937 rng(static_cast<unsigned>(std::atol(argv[2])));
    std::uniform_int_distribution<int> pause_ms(0, 160);
    for (;;) {
        ++n;
        (*store)->set(n % 2 ? "launchAtLogin" : "contentProtected", (n / 2) % 2 == 0);
        (*store)->set("changes", n);
        std::this_thread::sleep_for(std::chrono::milliseconds(pause_ms(rng)));
    }
}
