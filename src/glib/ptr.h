#pragma once

#include <glib-object.h>
#include <glib.h>

#include <memory>
#include <utility>

// Owning handles for GLib's reference-counted and allocated values, so every path out of a scope
// gives them back.
namespace glib {

struct ObjectUnref {
    void operator()(gpointer object) const {
        if (object)
            g_object_unref(object);
    }
};
struct Free {
    void operator()(gpointer memory) const { g_free(memory); }
};
struct StrvFree {
    void operator()(gchar** strings) const { g_strfreev(strings); }
};
struct ErrorFree {
    void operator()(GError* e) const {
        if (e)
            g_error_free(e);
    }
};
struct VariantUnref {
    void operator()(GVariant* v) const {
        if (v)
            g_variant_unref(v);
    }
};
struct BytesUnref {
    void operator()(GBytes* b) const {
        if (b)
            g_bytes_unref(b);
    }
};
struct KeyFileFree {
    void operator()(GKeyFile* k) const {
        if (k)
            g_key_file_free(k);
    }
};

// A GObject of type T owned by this handle (takes over the reference it is given).
template <typename T> using Object = std::unique_ptr<T, ObjectUnref>;
// Memory from g_malloc and friends (g_strdup, g_build_filename, …).
using String = std::unique_ptr<gchar, Free>;
using Strv = std::unique_ptr<gchar*, StrvFree>;
using Error = std::unique_ptr<GError, ErrorFree>;
using Variant = std::unique_ptr<GVariant, VariantUnref>;
using Bytes = std::unique_ptr<GBytes, BytesUnref>;
using KeyFile = std::unique_ptr<GKeyFile, KeyFileFree>;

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

} // namespace glib
