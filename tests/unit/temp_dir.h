#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <system_error>

// A fresh directory under the system's temporary folder, removed with the fixture.
struct TempDir {
    std::filesystem::path path;
    TempDir() {
        std::string pattern = (std::filesystem::temp_directory_path() / "lark-gate-test-XXXXXX").string();
        path = mkdtemp(pattern.data());
    }
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
    }
    TempDir(TempDir const&) = delete;
    TempDir& operator=(TempDir const&) = delete;
};

// The whole file as bytes; empty when it cannot be read.
inline std::string read_file(std::filesystem::path const& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Restores one environment variable when it leaves scope.
struct EnvGuard {
    std::string key;
    std::optional<std::string> saved;
    explicit EnvGuard(std::string k) : key(std::move(k)) {
        if (char const* v = std::getenv(key.c_str()))
            saved = v;
    }
    ~EnvGuard() {
        if (saved)
            setenv(key.c_str(), saved->c_str(), 1);
        else
            unsetenv(key.c_str());
    }
    EnvGuard(EnvGuard const&) = delete;
    EnvGuard& operator=(EnvGuard const&) = delete;
};
