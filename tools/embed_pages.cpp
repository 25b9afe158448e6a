// Build-time generator: Brotli-compresses every file of the built pages into a constant table.
#include <brotli/encode.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

int main(int argc, char** argv) {
    if (argc != 3) {
        std::cerr << "usage: embed_pages <dist dir> <out.cpp>\n";
        return 2;
    }
    fs::path const dist = argv[1];
    std::vector<fs::path> files;
    for (auto const& entry : fs::recursive_directory_iterator(dist))
        if (entry.is_regular_file() && !entry.path().filename().string().starts_with("."))
            files.push_back(entry.path());
    std::sort(files.begin(), files.end());
    if (files.empty()) {
        std::cerr << "embed_pages: no files in " << dist << "\n";
        return 1;
    }

    std::ostringstream o;
    o << "// Generated from the built pages by embed_pages. Do not edit.\n";
    o << "#include \"app/context.h\"\n\nnamespace app {\nnamespace {\n";
    std::ostringstream table;
    std::size_t total_in = 0, total_out = 0;
    for (std::size_t i = 0; i < files.size(); ++i) {
        std::ifstream in(files[i], std::ios::binary);
        std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        std::vector<std::uint8_t> compressed(BrotliEncoderMaxCompressedSize(data.size()) + 64);
        std::size_t out_size = compressed.size();
        if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC,
                                   data.size(), reinterpret_cast<std::uint8_t const*>(data.data()), &out_size,
                                   compressed.data())) {
            std::cerr << "embed_pages: compressing " << files[i] << " failed\n";
            return 1;
        }
        total_in += data.size();
        total_out += out_size;
        o << "constexpr std::uint8_t asset_" << i << "[" << std::max<std::size_t>(out_size, 1) << "] = {";
        for (std::size_t b = 0; b < out_size; ++b)
            o << static_cast<unsigned>(compressed[b]) << (b % 40 == 39 ? ",\n" : ",");
        o << "};\n";
        auto rel = "/" + fs::relative(files[i], dist).generic_string();
        table << "    EmbeddedAsset{\"" << rel << "\", std::span<const std::uint8_t>(asset_" << i << ", "
              << out_size << "), " << data.size() << "},\n";
    }
    o << "constexpr EmbeddedAsset assets[] = {\n" << table.str() << "};\n}\n\n";
    o << "std::span<const EmbeddedAsset> embedded_assets() { return assets; }\n\n} // namespace app\n";
    std::ofstream out(argv[2], std::ios::binary);
    out << o.str();
    std::cout << "embed_pages: " << files.size() << " files, " << total_out << " of " << total_in
              << " bytes\n";
    return out ? 0 : 1;
}
