// Stands in for the opener in the routing benchmark: notes the moment it started and its arguments.
#include <cstdio>
#include <cstdlib>
#include <ctime>

int main(int argc, char** argv) {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    char const* dir = std::getenv("LARK_GATE_STAMP_DIR");
    if (!dir)
        return 1;
    char path[4096], partial[4200];
    std::snprintf(path, sizeof path, "%s/%lld%09ld", dir, static_cast<long long>(now.tv_sec), now.tv_nsec);
    std::snprintf(partial, sizeof partial, "%s.part", path);
    std::FILE* f = std::fopen(partial, "w");
    if (!f)
        return 1;
    std::fprintf(f, "%lld.%09ld\n", static_cast<long long>(now.tv_sec), now.tv_nsec);
    for (int i = 1; i < argc; ++i)
        std::fprintf(f, "%s\n", argv[i]);
    std::fclose(f);
    return std::rename(partial, path) == 0 ? 0 : 1;
}
