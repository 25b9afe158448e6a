#pragma once

#include <glib-object.h>
#include <glib.h>

#include <memory>
#include <utility>

// Owning handles for GLib's reference-counted and allocated values, so every path out of a scope
// gives them back.
namespace glib {

// Calls Release on what it is given, unless that is null (not every GLib release function takes
// NULL).
template <auto Release> struct Releaser {
    template <typename T> void operator()(T* p) const {
        if (p)
            Release(p);
    }
};

// A value owned by this handle and given back with Release when it goes.
template <typename T, auto Release> using Handle = std::unique_ptr<T, Releaser<Release>>;

// A GObject of type T owned by this handle (takes over the reference it is given).
template <typename T> using Object = Handle<T, g_object_unref>;
// Memory from g_malloc and friends (g_strdup, g_build_filename, …).
using String = Handle<gchar, g_free>;
using Strv = Handle<gchar*, g_strfreev>;
using Error = Handle<GError, g_error_free>;
using Variant = Handle<GVariant, g_variant_unref>;
using Bytes = Handle<GBytes, g_bytes_unref>;
using KeyFile = Handle<GKeyFile, g_key_file_free>;
using MainContext = Handle<GMainContext, g_main_context_unref>;
using MainLoop = Handle<GMainLoop, g_main_loop_unref>;
using Source = Handle<GSource, g_source_unref>;

// Takes over a reference the caller already owns (a "transfer full" return value).
template <typename T> Object<T> adopt(T* object) {
    return Object<T>(object);
}
// Adds a reference of this handle's own (for "transfer none" values that must outlive their owner).
template <typename T> Object<T> ref(T* object) {
    return Object<T>(object ? static_cast<T*>(g_object_ref(object)) : nullptr);
}

// For out-parameters: `GError* e = nullptr; f(&e); glib::Error owned(e);` is spelled
// `glib::Error e; f(glib::out(e));`.
class ErrorOut {
  public:
    explicit ErrorOut(Error& owner) : m_owner(owner) {}
    ~ErrorOut() { m_owner.reset(m_raw); }
    operator GError**() { return &m_raw; }

  private:
    Error& m_owner;
    GError* m_raw{nullptr};
};
inline ErrorOut out(Error& owner) {
    return ErrorOut(owner);
}

// Heap data handed to a C callback together with the function that deletes it, so the two always
// name the same type: `auto d = glib::owned<X>(...); g_idle_add_full(p, fn, d.data, d.destroy);`.
// For signal handlers, pass d.closure_destroy as the GClosureNotify.
template <typename T> struct Owned {
    T* data;
    static void destroy(gpointer data) { delete static_cast<T*>(data); }
    static void closure_destroy(gpointer data, GClosure*) { delete static_cast<T*>(data); }
};
template <typename T, typename... A> Owned<T> owned(A&&... args) {
    return Owned<T>{new T{std::forward<A>(args)...}};
}

} // namespace glib
