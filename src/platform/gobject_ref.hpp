// Ownership of GObject references, for the modules that speak to GMime (mime, mime_build).
#pragma once

#include <glib-object.h>

#include <memory>

namespace bh::mime {

template <class T>
struct Unref {
    void operator()(T* object) const noexcept {
        if (object) g_object_unref(object);
    }
};
// Owns one GObject reference.
template <class T>
using Ref = std::unique_ptr<T, Unref<T>>;

}  // namespace bh::mime
