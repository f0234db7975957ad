#pragma once

// What the bridge's pieces share: owners for GLib's objects and memory, and a pad's identity.

#include <glib-object.h>

#include <memory>
#include <optional>

namespace Tabrix::Testing::Umockdev {

struct GObjectUnref {
    void operator()(gpointer object) const noexcept { g_object_unref(object); }
};
template <typename T> using GObjectPtr = std::unique_ptr<T, GObjectUnref>;

struct GFree {
    void operator()(gpointer memory) const noexcept { g_free(memory); }
};
using GString = std::unique_ptr<gchar, GFree>;

// What the pad's first hardware id says: HID\VID_xxxx&PID_xxxx&REV_xxxx[&MI_xx], or
// USB\... for a TLS pad.
struct PadIdentity {
    unsigned vendor = 0;
    unsigned product = 0;
    unsigned release = 0;
    std::optional<unsigned> interface;
};

} // namespace Tabrix::Testing::Umockdev
