// Whatever the preference file holds, loading it gives the stored entries or a refusal, never a
// crash; entries that were read are written out as a file that reads back as the same entries.
// Input: the file's bytes.
#include "services/store.h"

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <unistd.h>

namespace {

// A folder of this run's own, removed as the run ends.
struct Scratch {
    std::filesystem::path dir =
        std::filesystem::temp_directory_path() / ("lark-gate-store-fuzz-" + std::to_string(getpid()));
    Scratch() { std::filesystem::create_directories(dir); }
    ~Scratch() {
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
};

std::filesystem::path scratch(char const* name) {
    static Scratch const folder;
    return folder.dir / name;
}

void write(std::filesystem::path const& path, char const* data, std::size_t size) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(data, static_cast<std::streamsize>(size));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
    auto const input = scratch("settings.json");
    write(input, reinterpret_cast<char const*>(data), size);
    auto const entries = services::read_store_file(input);
    if (!entries)
        return 0;
    auto const text = services::serialize_store(*entries);
    if (!text)
        return 0; // too large to keep: refused as a whole, nothing half written
    auto const output = scratch("written.json");
    write(output, text->data(), text->size());
    auto const again = services::read_store_file(output);
    if (!again || *again != *entries)
        std::abort();
    return 0;
}
