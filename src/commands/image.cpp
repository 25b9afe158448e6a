/*
 * Turns image data from a page into an ImageResource in the calling window's resource table. The
 * data can come from raw RGBA, from encoded bytes, or from a file that is either one of the page's
 * embedded files or a file inside a set of allowed folders. image_file_bytes and icon_theme_dirs
 * decide what a path may reach, and the commands decode through app.platform(). Each command
 * answers with the id returned by the table's add, which image_rgba and image_size later take as
 * rid. image_from_path reads and decodes on a worker, then posts back to the main thread to add
 * the resource.
 */
#include "commands/builtin.h"

#include "app/application.h"
#include "app/pages.h"
#include "commands/image_resource.h"
#include "core/files.h"
#include "core/paths.h"

#include <fmt/format.h>
#include <glib.h>

namespace commands {

using bridge::Args;
using bridge::Call;
using bridge::json;
using bridge::Reply;

core::Result<std::string> image_file_bytes(std::string const& path, app::Context const& context) {
    // A relative path names one of the page's own embedded files.
    if (!std::filesystem::path(path).is_absolute()) {
        // Prefixing "/" and normalising turns both "img/a.png" and "./img/../img/a.png" into
        // "/img/a.png". A leading ".." is dropped after the root, so "../x" becomes "/x" and can
        // still only match an embedded file.
        auto const key = std::filesystem::path("/" + path).lexically_normal().string();
        // This is a linear scan; the first asset whose path equals the key is used.
        for (auto const& asset : context.assets)
            if (asset.path == key)
                return decompress(asset);
        return core::error(fmt::format("cannot read the image {}: no such page file", path));
    }
    // An absolute path may reach only the application's own directories for its identifier and
    // every icon theme folder. An empty result from core::confine is reported as lying outside
    // them.
    auto folders = core::own_dirs(context.identity.identifier);
    for (auto const& dir : icon_theme_dirs())
        folders.push_back(dir);
    auto const file = core::confine(path, folders);
    if (!file)
        return core::error(
            fmt::format("cannot read the image {}: it is neither in Lark Gate's own folders nor in an "
                        "icon theme folder",
                        path));
    // Reading is bounded by image_file_limit. Any error from read_bounded is passed on with the
    // path in front of it.
    auto bytes = core::read_bounded(*file, image_file_limit);
    if (!bytes)
        return core::error(fmt::format("cannot read the image {}: {}", path, bytes.error()));
    return bytes;
}

// Folders are listed in this order: icons under the user data dir, ~/.icons, then icons and
// pixmaps under each system data dir. g_get_system_data_dirs returns a null-terminated array, so
// the loop stops at the null entry.
std::vector<std::filesystem::path> icon_theme_dirs() {
    std::vector<std::filesystem::path> dirs;
    dirs.push_back(std::filesystem::path(g_get_user_data_dir()) / "icons");
    dirs.push_back(std::filesystem::path(g_get_home_dir()) / ".icons");
    for (auto const* const* dir = g_get_system_data_dirs(); *dir; ++dir) {
        dirs.push_back(std::filesystem::path(*dir) / "icons");
        dirs.push_back(std::filesystem::path(*dir) / "pixmaps");
    }
    return dirs;
}

void register_image_commands(app::Application& app, app::Commands& commands) {
    // Shared by the three creating commands. It puts the image into the caller window's resource
    // table and answers with what add returns.
    auto add = [](app::Application& app, Call const& call, platform::Image image) {
        return json(app.bridge()
                        .page_resources(call.caller.window_label)
                        .add(std::make_shared<ImageResource>(std::move(image))));
    };
    commands.add("image_new", app::On::Main,
                 [&app, add](Call const& call, Args const& args) -> core::Result<json> {
                     auto rgba = LG_TRY(args.required<std::vector<std::uint8_t>>("rgba"));
                     auto width = LG_TRY(args.required<std::uint32_t>("width"));
                     auto height = LG_TRY(args.required<std::uint32_t>("height"));
                     // The product is widened to 64 bits so width*height*4 cannot wrap;
                     // 70000x70000 would overflow 32 bits. A 2x3 image needs exactly 24 bytes, and
                     // 23 or 25 are refused.
                     if (std::uint64_t{width} * height * 4 != rgba.size())
                         return core::error(
                             fmt::format("the image data has {} bytes, but {}x{} RGBA needs {}", rgba.size(),
                                         width, height, std::uint64_t{width} * height * 4));
                     return add(app, call, platform::Image{width, height, std::move(rgba)});
                 });
    commands.add("image_from_bytes", app::On::Main,
                 [&app, add](Call const& call, Args const& args) -> core::Result<json> {
                     auto bytes = LG_TRY(args.required<std::vector<std::uint8_t>>("bytes"));
                     return add(app, call, LG_TRY(app.platform().decode_image(bytes)));
                 });
    // File work, on the workers: a slow disk must not stall the windows.
    commands.add_deferred(
        "image_from_path", app::On::Workers,
        [&app, add](Call const& call, Args const& args, Reply const& reply) {
            // The immediately invoked lambda makes LG_TRY's early return land in this Result
            // instead of leaving the handler. A missing path is then rejected through reply like
            // any read error.
            auto bytes = [&]() -> core::Result<std::string> {
                return image_file_bytes(LG_TRY(args.required<std::string>("path")), app.context());
            }();
            if (!bytes)
                return reply.reject(bytes.error());
            // Decoding also runs here on the worker; the string's bytes are viewed as unsigned
            // bytes.
            auto const* data = reinterpret_cast<std::uint8_t const*>(bytes->data());
            auto image = app.platform().decode_image({data, bytes->size()});
            if (!image)
                return reply.reject(image.error());
            // Resource tables are the main thread's.
            app.platform().post([&app, add, call, reply, image = std::move(*image)]() mutable {
                // The handler returns before this task runs, which is why call and reply are
                // captured by copy. The decoded image is moved in and then into the resource.
                reply.resolve(add(app, call, std::move(image)));
            });
        });
    commands.add(
        "image_rgba", app::On::Main, [&app](Call const& call, Args const& args) -> core::Result<json> {
            auto rid = LG_TRY(args.required<std::uint32_t>("rid"));
            auto image =
                LG_TRY(app.bridge().page_resources(call.caller.window_label).get<ImageResource>(rid));
            // The lookup goes through the calling window's table, so an rid is found only in the
            // table of the window that asks.
            return json(image->image.rgba);
        });
    commands.add(
        "image_size", app::On::Main, [&app](Call const& call, Args const& args) -> core::Result<json> {
            auto rid = LG_TRY(args.required<std::uint32_t>("rid"));
            auto image =
                LG_TRY(app.bridge().page_resources(call.caller.window_label).get<ImageResource>(rid));
            return json{{"width", image->image.width}, {"height", image->image.height}};
        });
}

} // namespace commands
