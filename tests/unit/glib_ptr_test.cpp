#include "glib/ptr.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <utility>

namespace {

int releases = 0;
void count_release(int*) {
    ++releases;
}
using Counted = glib::Handle<int, count_release>;

TEST(Handle, ReleasesOnceAndNeverNull) {
    int value = 0;
    releases = 0;
    {
        Counted empty;
        Counted reset_to_null(&value);
        reset_to_null.reset();
        EXPECT_EQ(releases, 1);
        Counted moved_from(&value);
        Counted moved_to(std::move(moved_from));
        EXPECT_EQ(releases, 1);
    }
    // Only the handle that still held the value gave it back; the empty and moved-from ones did not.
    EXPECT_EQ(releases, 2);
}

// Whether a GObject is finalized, seen through a weak reference.
struct Finalized {
    bool yes{false};
    explicit Finalized(GObject* object) {
        g_object_weak_ref(
            object, [](gpointer data, GObject*) { static_cast<Finalized*>(data)->yes = true; }, this);
    }
};

TEST(Handle, ObjectAdoptTakesOverTheReferenceAndRefAddsOne) {
    GObject* raw = G_OBJECT(g_object_new(G_TYPE_OBJECT, nullptr));
    Finalized finalized(raw);
    {
        auto const adopted = glib::adopt(raw);
        {
            auto const extra = glib::ref(raw);
            EXPECT_EQ(extra.get(), raw);
        }
        EXPECT_FALSE(finalized.yes);
    }
    EXPECT_TRUE(finalized.yes);
    EXPECT_EQ(glib::ref<GObject>(nullptr), nullptr);
}

TEST(Owned, SourceAndSignalGiveTheirDataBackOnce) {
    auto const tracker = std::make_shared<int>(0);

    // A source destroyed before it ever ran.
    auto const held = glib::owned<std::shared_ptr<int>>(tracker);
    EXPECT_EQ(tracker.use_count(), 2);
    {
        glib::Source const source(g_idle_source_new());
        g_source_set_callback(
            source.get(), [](gpointer) -> gboolean { return G_SOURCE_REMOVE; }, held.data, held.destroy);
    }
    EXPECT_EQ(tracker.use_count(), 1);

    // A signal handler, given back with its object.
    GObject* object = G_OBJECT(g_object_new(G_TYPE_OBJECT, nullptr));
    auto const callback = glib::owned<std::function<void()>>([tracker] {});
    EXPECT_EQ(tracker.use_count(), 2);
    g_signal_connect_data(object, "notify", G_CALLBACK(+[](GObject*, GParamSpec*, gpointer) {}),
                          callback.data, callback.closure_destroy, GConnectFlags(0));
    g_object_unref(object);
    EXPECT_EQ(tracker.use_count(), 1);
}

} // namespace
