/*
 * Builds the list of installed applications that get_installed_apps answers with. Each entry's id
 * is the Base64 of its path, or of its path and profile, and the list is ordered by a lower-cased
 * Unicode key. catalogue does all of this in one pass on the calling thread. InstalledApps instead
 * keeps a sorted snapshot made on a worker and rebuilt when the desktop watch reports a change;
 * for each answer it reads browser profiles afresh and merges them into the snapshot's order.
 * m_generation, m_listing and m_ready coordinate this: a listing that finishes after a newer
 * change is followed by another before any caller in m_waiting is answered.
 */
#include "commands/installed_apps.h"

#include "glib/ptr.h"

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <tuple>

namespace commands {

bridge::json to_json(AppInfo const& info) {
    // Key order is part of the answer's shape.
    auto j = bridge::json::object();
    j["id"] = info.id;
    j["name"] = info.name;
    j["path"] = info.path;
    return j;
}

std::string base64(std::string_view bytes) {
    // Standard Base64 turns any path bytes, including ones that are not valid UTF-8, into a
    // printable id.
    glib::String encoded(g_base64_encode(reinterpret_cast<guchar const*>(bytes.data()), bytes.size()));
    return encoded.get();
}

std::string app_id(std::string_view path) {
    return "app_" + base64(path);
}

// Path plus "\n" plus profile is a longer byte string than the path alone, so this id always
// differs from app_id(path).
std::string app_id(std::string_view path, std::string_view profile) {
    std::string bytes(path);
    bytes += '\n';
    bytes += profile;
    return "app_" + base64(bytes);
}

std::string sort_key(std::string_view name) {
    auto text = icu::UnicodeString::fromUTF8(icu::StringPiece(name.data(), std::int32_t(name.size())));
    // Full mapping with the root locale: no Turkish or Lithuanian tailoring, whatever the user's locale.
    text.toLower(icu::Locale::getRoot());
    std::string key;
    text.toUTF8String(key);
    return key;
}

// found is taken by value, and each name and path is moved out of it into the result.
std::vector<AppInfo> catalogue(std::vector<Found> found) {
    struct Keyed {
        std::string key;
        AppInfo info;
    };
    std::vector<Keyed> keyed;
    keyed.reserve(found.size());
    for (auto& f : found) {
        // The key is computed once per entry rather than inside the comparator, so each name is
        // lower-cased a single time.
        auto key = sort_key(f.name);
        auto id = f.profile ? app_id(f.path, *f.profile) : app_id(f.path);
        keyed.push_back({std::move(key), {std::move(id), std::move(f.name), std::move(f.path)}});
    }
    // std::string compares as unsigned bytes, i.e. UTF-8 order; equal keys keep the found order.
    std::stable_sort(keyed.begin(), keyed.end(),
                     [](Keyed const& a, Keyed const& b) { return a.key < b.key; });
    std::vector<AppInfo> out;
    out.reserve(keyed.size());
    for (auto& k : keyed)
        out.push_back(std::move(k.info));
    return out;
}

// Reads the platform's entries and sorts them on the calling thread. The command uses this when no
// kept list is available.
std::vector<AppInfo> get_installed_apps() {
    return catalogue(desktop::platform_catalogue());
}

namespace {

bridge::json to_json(std::vector<AppInfo> const& list) {
    auto out = bridge::json::array();
    for (auto const& info : list)
        out.push_back(to_json(info));
    return out;
}

} // namespace

// If kept is empty or returns null, the call falls back to a full listing on the main thread.
void register_installed_apps_command(::app::Commands& commands, std::function<InstalledApps*()> kept) {
    commands.add_deferred(
        "get_installed_apps", app::On::Main,
        [kept = std::move(kept)](bridge::Call const&, bridge::Args const&, bridge::Reply const& reply) {
            if (auto* apps = kept ? kept() : nullptr)
                apps->get([reply](std::vector<AppInfo> list) { reply.resolve(to_json(list)); });
            else
                reply.resolve(to_json(get_installed_apps()));
        },
        bridge::Access::OwnPages);
}

// The order catalogue() gives: by key, then by place in the found list, where a browser's
// profiles follow the browser (rank 1, 2, … after its own 0).
struct InstalledApps::Keyed {
    std::string key;
    std::size_t place;
    std::size_t rank;
    AppInfo info;
    // Compared as a tuple: key first, then place in the platform listing, then rank. A browser has
    // rank 0, so it precedes its own profiles when their keys tie.
    auto order() const { return std::tie(key, place, rank); }
};

struct InstalledApps::Snapshot {
    std::vector<Keyed> sorted; // every entry, no profiles
    std::vector<std::pair<std::size_t, std::function<std::vector<Found>()>>> browsers; // place, profiles
};

InstalledApps::InstalledApps(Post to_worker, Post to_main)
    : m_to_worker(std::move(to_worker)), m_to_main(std::move(to_main)) {}

// m_started makes a second call add no watch and list nothing. The callbacks hold only a weak
// pointer. If the object is not yet owned by a shared_ptr, weak is empty, and change notices and
// listing results are dropped.
void InstalledApps::start() {
    if (m_started)
        return;
    m_started = true;
    std::weak_ptr<InstalledApps> weak = weak_from_this();
    // m_watch holds whatever platform_watch returns for as long as this object lives.
    m_watch = desktop::platform_watch([weak] {
        if (auto self = weak.lock())
            self->changed();
    });
    list();
}

// The generation is bumped even before start. A listing already in flight is not interrupted;
// listed sees the mismatch and lists again.
void InstalledApps::changed() {
    ++m_generation;
    if (m_started && !m_listing)
        list();
}

// A caller is answered at once only when a snapshot exists and no listing is running. While a
// listing runs, even one started after a change made m_ready stale, the caller waits for listed.
void InstalledApps::get(Done done) {
    if (!m_started)
        start();
    if (m_ready && !m_listing) {
        answer(std::move(done), m_ready);
        return;
    }
    m_waiting.push_back(std::move(done));
}

// The generation is captured when the listing starts, so listed can tell whether changes arrived
// meanwhile. The worker task reaches back only through to_main and a weak pointer, and it touches
// no members itself.
void InstalledApps::list() {
    m_listing = true;
    auto const generation = m_generation;
    std::weak_ptr<InstalledApps> weak = weak_from_this();
    m_to_worker([weak, generation, to_main = m_to_main] {
        auto snapshot = std::make_shared<Snapshot>();
        auto listing = desktop::platform_listing();
        snapshot->sorted.reserve(listing.size());
        // place records the platform's order. It serves as the tie-breaker after the key and ties
        // each browser's profile reader to its entry.
        for (std::size_t place = 0; place < listing.size(); ++place) {
            auto& f = listing[place].entry;
            snapshot->sorted.push_back(
                {sort_key(f.name), place, 0, {app_id(f.path), std::move(f.name), std::move(f.path)}});
            if (listing[place].profiles)
                snapshot->browsers.emplace_back(place, std::move(listing[place].profiles));
        }
        // Each entry has its own place, so (key, place, rank) is a strict order and an unstable
        // sort gives one result.
        std::sort(snapshot->sorted.begin(), snapshot->sorted.end(),
                  [](Keyed const& a, Keyed const& b) { return a.order() < b.order(); });
        to_main([weak, generation, snapshot = std::shared_ptr<Snapshot const>(std::move(snapshot))] {
            if (auto self = weak.lock())
                self->listed(snapshot, generation);
        });
    });
}

void InstalledApps::listed(std::shared_ptr<Snapshot const> snapshot, unsigned generation) {
    // relisted is false only for the first listing that finishes when no change was seen before it
    // began. It decides whether m_relisted runs.
    bool const relisted = m_ready != nullptr || generation > 0;
    m_ready = std::move(snapshot);
    m_listing = false;
    // Entries changed while this listing ran: it may have missed them.
    if (generation != m_generation) {
        // m_ready is still replaced. Waiting callers stay queued until a listing matches
        // m_generation, and m_relisted waits for that too.
        list();
        return;
    }
    // std::exchange takes the whole queue out and leaves m_waiting empty before each caller is
    // answered.
    for (auto& done : std::exchange(m_waiting, {}))
        answer(std::move(done), m_ready);
    if (relisted && m_relisted)
        m_relisted();
}

// Runs on a worker. It reads every browser's profiles now, sorts them by the same order, then
// merges them in one linear pass with the snapshot's already sorted entries. The shared snapshot's
// entries are copied, while the freshly read profiles are moved.
void InstalledApps::answer(Done done, std::shared_ptr<Snapshot const> snapshot) const {
    m_to_worker([done = std::move(done), snapshot = std::move(snapshot)] {
        std::vector<Keyed> profiles;
        for (auto const& [place, read] : snapshot->browsers) {
            std::size_t rank = 0;
            // rank counts from 1, so a profile whose key ties its browser's comes after it.
            for (auto& f : read()) {
                auto id = f.profile ? app_id(f.path, *f.profile) : app_id(f.path);
                profiles.push_back(
                    {sort_key(f.name), place, ++rank, {std::move(id), std::move(f.name), std::move(f.path)}});
            }
        }
        std::sort(profiles.begin(), profiles.end(),
                  [](Keyed const& a, Keyed const& b) { return a.order() < b.order(); });
        std::vector<AppInfo> out;
        out.reserve(snapshot->sorted.size() + profiles.size());
        auto p = profiles.begin();
        for (auto const& k : snapshot->sorted) {
            // Suppose entries a at place 0 and c at place 1, and a profile b at place 1 with rank
            // 1. Then b is emitted after a and before c, because ("b",1,1) < ("c",1,0).
            for (; p != profiles.end() && p->order() < k.order(); ++p)
                out.push_back(std::move(p->info));
            out.push_back(k.info);
        }
        // Profiles that order after the last entry are appended here.
        for (; p != profiles.end(); ++p)
            out.push_back(std::move(p->info));
        done(std::move(out));
    });
}

} // namespace commands
