/*
 * Registers path commands that work on path strings with std::filesystem and run on the main
 * thread. Only path_resolve_directory, through resolve_directory, and path_resolve, through the
 * working directory, look beyond the strings they are given.
 */
#include "commands/builtin.h"

#include "app/application.h"
#include "desktop/directories.h"

#include <fmt/format.h>

#include <filesystem>

namespace commands {

using bridge::Args;
using bridge::Call;
using bridge::json;

void register_path_commands(app::Application& app, app::Commands& commands) {
    commands.add(
        "path_resolve_directory", app::On::Main, [&app](Call const&, Args const& args) -> core::Result<json> {
            auto kind = LG_TRY(args.required<std::uint16_t>("directory"));
            // The value is limited to 1..23 before the cast, so no out-of-range DirectoryKind
            // reaches resolve_directory; a negative value already fails as a uint16 read.
            if (kind < 1 || kind > 23)
                return core::error(args.invalid(
                    "directory", fmt::format("invalid value: integer `{}`, expected 1 to 23", kind)));
            auto dir = LG_TRY(desktop::resolve_directory(static_cast<desktop::DirectoryKind>(kind),
                                                         app.context().identity.identifier));
            return json(dir.string());
        });
    namespace fs = std::filesystem;
    commands.add("path_resolve", app::On::Main, [](Call const&, Args const& args) -> core::Result<json> {
        // Starts from the working directory; an absolute entry restarts the path and a relative
        // one is appended, so ["a", "/b", "c"] gives /b/c.
        fs::path out = fs::current_path();
        for (auto const& p : LG_TRY(args.required<std::vector<std::string>>("paths")))
            out = fs::path(p).is_absolute() ? fs::path(p) : out / p;
        auto s = out.lexically_normal().string();
        // lexically_normal keeps the trailing slash left by "..", as in "/a/b/.." giving "/a/".
        // That slash is stripped, except when the result is the root "/" on its own.
        if (s.size() > 1 && s.ends_with('/'))
            s.pop_back();
        return json(s);
    });
    commands.add("path_normalize", app::On::Main, [](Call const&, Args const& args) -> core::Result<json> {
        auto p = LG_TRY(args.required<std::string>("path"));
        // lexically_normal leaves an empty path empty, so the empty case is answered with "."
        // instead.
        return json(p.empty() ? std::string(".") : fs::path(p).lexically_normal().string());
    });
    commands.add("path_join", app::On::Main, [](Call const&, Args const& args) -> core::Result<json> {
        fs::path out;
        for (auto const& p : LG_TRY(args.required<std::vector<std::string>>("paths")))
            out /= fs::path(p).is_absolute() ? fs::path(p).relative_path() : fs::path(p);
        return json(out.lexically_normal().string());
    });
    commands.add("path_dirname", app::On::Main, [](Call const&, Args const& args) -> core::Result<json> {
        auto p = fs::path(LG_TRY(args.required<std::string>("path")));
        // Refuses a bare file name, which has no parent, and the root, whose parent is itself.
        if (!p.has_parent_path() || p.parent_path() == p)
            return core::error("cannot get the parent directory");
        return json(p.parent_path().string());
    });
    commands.add("path_extname", app::On::Main, [](Call const&, Args const& args) -> core::Result<json> {
        auto ext = fs::path(LG_TRY(args.required<std::string>("path"))).extension().string();
        if (ext.empty())
            return core::error("the path has no extension");
        // extension() includes the dot, which is dropped; only the last extension counts, so
        // "a.tar.gz" gives "gz".
        return json(ext.substr(1));
    });
    commands.add("path_basename", app::On::Main, [](Call const&, Args const& args) -> core::Result<json> {
        auto p = fs::path(LG_TRY(args.required<std::string>("path")));
        auto name = p.filename().string();
        if (name.empty())
            return core::error("the path has no file name");
        // ext is cut only when the name ends with it: "a.txt" with ext ".txt" gives "a".
        if (auto ext = LG_TRY(args.optional<std::string>("ext")); ext && name.ends_with(*ext))
            name.resize(name.size() - ext->size());
        return json(name);
    });
    commands.add("path_is_absolute", app::On::Main, [](Call const&, Args const& args) -> core::Result<json> {
        return json(fs::path(LG_TRY(args.required<std::string>("path"))).is_absolute());
    });
}

} // namespace commands
