// Runs fuzz targets over their seeds and the reproducers of past findings without libFuzzer, so
// the ordinary (and the sanitized) test run replays them with any compiler.
// usage: fuzz_replay TARGET FILE_OR_FOLDER...
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

// The list macro is expanded twice, each time with a different meaning for one entry. Here each
// name `x` declares `x_fuzz_one`, so `bridge` becomes `bridge_fuzz_one`.
#define LARK_GATE_FUZZ_TARGET(name) extern "C" int name##_fuzz_one(std::uint8_t const*, std::size_t);
LARK_GATE_FUZZ_TARGETS
#undef LARK_GATE_FUZZ_TARGET

namespace {

struct Target {
    std::string_view name;
    int (*run)(std::uint8_t const*, std::size_t);
};

// The second expansion pairs each name, as a string, with its entry function to form the lookup
// table.
#define LARK_GATE_FUZZ_TARGET(name) {#name, name##_fuzz_one},
constexpr Target targets[] = {LARK_GATE_FUZZ_TARGETS};
#undef LARK_GATE_FUZZ_TARGET

} // namespace

int main(int argc, char** argv) {
    // Usage errors and unknown targets exit with 2, unreadable inputs with 1.
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s TARGET FILE_OR_FOLDER...\n", argv[0]);
        return 2;
    }
    Target const* target = nullptr;
    for (auto const& t : targets)
        if (t.name == argv[1])
            target = &t;
    if (!target) {
        std::fprintf(stderr, "no fuzz target %s\n", argv[1]);
        return 2;
    }
    std::vector<std::filesystem::path> inputs;
    for (int i = 2; i < argc; ++i) {
        std::filesystem::path const path(argv[i]);
        // Folders are walked recursively, keeping only regular files. Any other argument is taken
        // as a file and checked when it is read.
        if (std::filesystem::is_directory(path)) {
            for (auto const& entry : std::filesystem::recursive_directory_iterator(path))
                if (entry.is_regular_file())
                    inputs.push_back(entry.path());
        } else {
            inputs.push_back(path);
        }
    }
    for (auto const& path : inputs) {
        std::ifstream in(path, std::ios::binary);
        std::string const data{std::istreambuf_iterator<char>(in), {}};
        // A stream that is neither good nor at end of file, as after a failed open, stops the
        // whole replay.
        if (!in.good() && !in.eof()) {
            std::fprintf(stderr, "cannot read %s\n", path.c_str());
            return 1;
        }
        // The return value is ignored. A failing input shows up as the target's own abort or trap.
        target->run(reinterpret_cast<std::uint8_t const*>(data.data()), data.size());
    }
    std::printf("%s: %zu inputs replayed\n", argv[1], inputs.size());
    // Replaying nothing counts as failure, so an empty or mistyped seed folder cannot pass.
    return inputs.empty() ? 1 : 0;
}
