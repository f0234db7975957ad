// The C entry points: each checks its arguments, runs through guarded() and answers a status.

#include "sdk/capi/CallGuard.h"
#include "sdk/capi/Context.h"
#include "sdk/capi/Pad.h"
#include "sdk/capi/Screen.h"
#include "sdk/protocol/Protocol.h"
#include "utilities/padcast/PictureSource.h"
#include "utility/cpp/Diagnostics.h"
#include "utility/cpp/OpenSSL.h"

#include <poll.h>

#include <chrono>
#include <cstring>
#include <mutex>

using namespace Tabrix;
using namespace Tabrix::Capi;

// Handle behind the kiv_monitor_* calls. It owns a change notifier whose descriptor the caller can
// poll, and keeps the set of pads seen last so that monitorChanges can report only differences.
// Holding a share of the context core keeps its platform and route usable for as long as the
// monitor lives.
struct kiv_monitor {
    const std::uint64_t id;
    const std::shared_ptr<ContextCore> context;
    const std::unique_ptr<Platform::DeviceChangeNotifier> notifier;
    // Guards known; monitorChanges holds it while it compares and replaces the snapshot.
    std::mutex mutex;
    // Filled by kiv_monitor_new, so the first dispatch reports only the changes since the monitor
    // was made.
    std::vector<PadEntry> known;
};

namespace {

// Queue length used when kiv_pad_start_pen is given a capacity of 0.
constexpr std::size_t defaultQueue = 4096;
// Equals 1048576 samples, the largest capacity kiv_pad_start_pen accepts.
constexpr std::size_t largestQueue = std::size_t{1} << 20;

// A pad call: refused once the pad is closed, and holding a share of it meanwhile.
template <typename Body> kiv_status padCall(const char* name, kiv_pad* pad, Body&& body) noexcept {
    // Refused before guarded because there is no handle id to file the failure under.
    if (pad == nullptr) {
        return KIV_ERROR_INVALID_ARGUMENT;
    }
    const PadCall share(pad);
    // Diagnostics from this thread go to the log of the pad's context until the call returns.
    const Diagnostics::ThreadRoute route(pad->context->route());
    // The ApiError thrown inside becomes the answered status, with its text filed under pad->id.
    return guarded(name, pad->id, [&]() -> kiv_status {
        if (pad->closed) {
            throw ApiError(KIV_ERROR_CLOSED, "the pad is closed");
        }
        return body();
    });
}

// The same for the calls that talk to the pad: one at a time.
template <typename Body>
kiv_status talkingCall(const char* name, kiv_pad* pad, Body&& body) noexcept {
    // padCall's closed check runs before the wait for callMutex. The check is repeated under the
    // lock because a close can land while this thread waits.
    return padCall(name, pad, [&]() -> kiv_status {
        const std::lock_guard lock(pad->callMutex);
        if (pad->closed) {
            throw ApiError(KIV_ERROR_CLOSED, "the pad was closed while the call waited");
        }
        if (pad->capturing) {
            throw ApiError(KIV_ERROR_BUSY, "a signature capture is under way on the pad");
        }
        // The body answers nothing, so a talking call answers KIV_OK whenever the body does not
        // throw.
        body();
        return KIV_OK;
    });
}

// The caller's declared size must cover the whole struct this build knows. A smaller struct is
// refused rather than filled partway.
void requireInfoSize(const kiv_pad_info* info) {
    require(info != nullptr, "the kiv_pad_info is NULL");
    require(info->size >= sizeof(kiv_pad_info),
            "kiv_pad_info.size is less than sizeof(kiv_pad_info)");
}

void show(kiv_pad* pad, const std::shared_ptr<const Kivutilities::PictureSource>& picture) {
    // The pad's stop token goes along so a stop request on the pad can reach the transfer.
    showPicture(pad->connection->transport(), *picture, pad->stop.get_token());
}

// Sets the richest pen report form the pad takes, whatever another program left.
PenForm choosePenForm(kiv_pad* pad) {
    if (pad->connection->secure()) {
        return PenForm::any; // a TLS pad's pen frames have one form
    }
    Kiv::Protocol protocol(pad->connection->transport());
    const std::pair<std::uint8_t, PenForm> forms[] = {
        {3, PenForm::timedSequenced}, {1, PenForm::timed}, {0, PenForm::plain}};
    for (const auto& [mode, form] : forms) {
        try {
            // Waits until the pad's status allows a Set of PenReportMode, as statusMask lists it.
            Kiv::ProtocolHelper::waitForStatusToSend(
                protocol, Kiv::ReportId::PenReportMode, Kiv::opDirection::Set,
                Kiv::ProtocolHelper::statusRetryDelay, {}, pad->stop.get_token());
            protocol.setPenReportMode(mode);
            return form;
        } catch (...) {
            // Only a refusal moves on to the next mode. An I/O error, a timeout or a stop leaves
            // the loop.
            if (describe(std::current_exception()).status != KIV_ERROR_REFUSED) {
                throw;
            }
        }
    }
    return PenForm::any; // a pad that refuses every form sends its own
}

// Each event carries its own copy of the pad's facts, so callbacks read it after the monitor's
// lock is released.
struct HotplugEvent {
    kiv_hotplug what;
    kiv_pad_info info;
};

// Drains pending notices, then lists present pads before the lock is taken. It diffs the list
// against known by path alone, reporting departures before arrivals, and stores the new list. For
// example, known {A, B} and now {B, C} yield LEFT A, then ARRIVED C.
std::vector<HotplugEvent> monitorChanges(kiv_monitor& monitor) {
    monitor.notifier->takeNotices();
    std::vector<PadEntry> now = presentPads(monitor.context->platform());
    std::vector<HotplugEvent> events;
    const std::lock_guard lock(monitor.mutex);
    // Matching is by path only. A pad swapped for another at the same path between two calls
    // raises no event.
    const auto has = [](const std::vector<PadEntry>& entries, const std::string& path) {
        for (const PadEntry& entry : entries) {
            if (entry.path == path) {
                return true;
            }
        }
        return false;
    };
    const auto event = [&events](kiv_hotplug what, const PadEntry& entry) {
        HotplugEvent made{what, {}};
        made.info.size = sizeof made.info;
        describeEntry(entry, made.info);
        events.push_back(made);
    };
    for (const PadEntry& entry : monitor.known) {
        if (!has(now, entry.path)) {
            event(KIV_PAD_LEFT, entry);
        }
    }
    for (const PadEntry& entry : now) {
        if (!has(monitor.known, entry.path)) {
            // Only arrivals are remembered in the context, as kiv_list_pads does for every pad it
            // sees.
            monitor.context->remember(entry.path);
            event(KIV_PAD_ARRIVED, entry);
        }
    }
    // The snapshot is replaced even when no event was made, so the same change is not reported
    // twice.
    monitor.known = std::move(now);
    return events;
}

} // namespace

extern "C" {

// Every answer is a string literal and never NULL. A value outside the enumeration answers
// "unknown status".
KIV_API const char* kiv_strerror(kiv_status status) {
    switch (status) {
    case KIV_OK:
        return "success";
    case KIV_ERROR_INVALID_ARGUMENT:
        return "invalid argument";
    case KIV_ERROR_NO_PAD:
        return "no such pad";
    case KIV_ERROR_ACCESS:
        return "access to the pad denied";
    case KIV_ERROR_BUSY:
        return "the pad is held by another program";
    case KIV_ERROR_TIMEOUT:
        return "timed out";
    case KIV_ERROR_REMOVED:
        return "the pad has been removed";
    case KIV_ERROR_REFUSED:
        return "the pad refused the request";
    case KIV_ERROR_TLS_UNAVAILABLE:
        return "OpenSSL 3 could not be loaded";
    case KIV_ERROR_NO_MEMORY:
        return "out of memory";
    case KIV_ERROR_IO:
        return "input/output error";
    case KIV_ERROR_PROTOCOL:
        return "the pad answered out of protocol";
    case KIV_ERROR_CLOSED:
        return "the handle was closed";
    case KIV_ERROR_UNSUPPORTED:
        return "the pad cannot do that";
    case KIV_ERROR_BAD_IMAGE:
        return "the picture cannot be read";
    case KIV_ERROR_NOT_STARTED:
        return "pen data is not started";
    case KIV_ERROR_INTERNAL:
        return "internal error";
    }
    return "unknown status";
}

// The header's version, as the library's file name and kiv.pc carry it.
#define KIV_STRINGIZE_(value) #value
// The two-level macro expands the version macros before they are quoted; one level would quote
// their names. For example, major 1 and minor 4 give "1.4.0".
#define KIV_STRINGIZE(value) KIV_STRINGIZE_(value)

KIV_API const char* kiv_version(void) {
    return KIV_STRINGIZE(KIV_VERSION_MAJOR) "." KIV_STRINGIZE(KIV_VERSION_MINOR) ".0";
}

// *context is cleared first, so the caller holds NULL after any failure.
KIV_API kiv_status kiv_context_new(const kiv_context_options* options, kiv_context** context) {
    if (context == nullptr) {
        return KIV_ERROR_INVALID_ARGUMENT;
    }
    *context = nullptr;
    const std::uint64_t id = newHandleId();
    // Without a context yet, a failure's text has nowhere to go: the status says it.
    return guarded("kiv_context_new", id, [&] {
        kiv_context_options read{};
        if (options != nullptr) {
            // An options struct from an older header is accepted if it reaches at least to
            // simulator_dir; fields past its size stay zero from read{}. A struct larger than this
            // build knows is refused.
            if (options->size < offsetof(kiv_context_options, simulator_dir) ||
                options->size > sizeof(kiv_context_options)) {
                throw ApiError(KIV_ERROR_INVALID_ARGUMENT, "kiv_context_options.size");
            }
            std::memcpy(&read, options, options->size);
        }
        // The log route is made before the context, so diagnostics from makeContext already reach
        // the caller's log.
        auto log = makeRoute(read.log, read.log_user);
        const Diagnostics::ThreadRoute route(log);
        *context =
            std::make_unique<kiv_context>(
                kiv_context{id, makeContext(read.simulator_dir, read.openssl_dir, std::move(log))})
                .release();
        return KIV_OK;
    });
}

// NULL is ignored. The last error text under the context's id is dropped before the handle is
// deleted.
KIV_API void kiv_context_free(kiv_context* context) {
    if (context != nullptr) {
        const Diagnostics::ThreadRoute route(context->core->route());
        LastError::forget(context->id);
        delete context;
    }
}

// A NULL handle answers an empty string, not NULL.
KIV_API const char* kiv_context_last_error(const kiv_context* context) {
    return context == nullptr ? "" : LastError::get(context->id);
}

// count always ends as the number of pads found, even past capacity, so a call with capacity 0
// tells how much room to give. A pad held by another program is still listed, from its entry with
// busy set. Any other failure leaves that pad out; the call still answers KIV_OK and records the
// omitted paths as last error.
KIV_API kiv_status kiv_list_pads(kiv_context* context, kiv_pad_info* pads, size_t capacity,
                                 size_t* count) {
    if (context == nullptr) {
        return KIV_ERROR_INVALID_ARGUMENT;
    }
    const Diagnostics::ThreadRoute route(context->core->route());
    return guarded("kiv_list_pads", context->id, [&] {
        require(count != nullptr, "count is NULL");
        require(capacity == 0 || pads != nullptr, "pads is NULL with a capacity");
        if (capacity > 0) {
            requireInfoSize(pads);
        }
        // Entries are laid out at the caller's stride. For example, if the caller's size is 200
        // and this build's is 160, entries start at 0, 200 and 400, and each gets 160 bytes.
        const std::size_t step = capacity > 0 ? pads->size : 0;
        *count = 0;
        std::string unreadable;
        for (const PadEntry& entry : presentPads(context->core->platform())) {
            context->core->remember(entry.path);
            // size is set here for the busy path; readFacts replaces the whole struct on success.
            kiv_pad_info info{};
            info.size = sizeof info;
            try {
                PadConnection connection(context->core->platform(), entry);
                info = readFacts(connection, entry, {});
            } catch (...) {
                const Failure failure = describe(std::current_exception());
                if (failure.status != KIV_ERROR_BUSY) {
                    unreadable +=
                        (unreadable.empty() ? "" : "; ") + entry.path + ": " + failure.text;
                    continue;
                }
                describeEntry(entry, info);
                info.busy = 1;
            }
            if (*count < capacity) {
                auto* into =
                    reinterpret_cast<kiv_pad_info*>(reinterpret_cast<char*>(pads) + *count * step);
                // Each entry tells the caller its own stride, not this build's size.
                info.size = step;
                std::memcpy(into, &info, sizeof info);
            }
            ++*count;
        }
        if (!unreadable.empty()) {
            LastError::set(context->id, "kiv_list_pads: left out " + unreadable);
        }
        return KIV_OK;
    });
}

// which goes to openPad unchecked. *pad stays NULL unless the open succeeds.
KIV_API kiv_status kiv_pad_open(kiv_context* context, const char* which, kiv_pad** pad) {
    if (context == nullptr || pad == nullptr) {
        return KIV_ERROR_INVALID_ARGUMENT;
    }
    *pad = nullptr;
    const Diagnostics::ThreadRoute route(context->core->route());
    return guarded("kiv_pad_open", context->id, [&] {
        *pad = openPad(context->core, which);
        return KIV_OK;
    });
}

// NULL is ignored. The pad's error text is forgotten before closePad.
KIV_API void kiv_pad_close(kiv_pad* pad) {
    if (pad != nullptr) {
        const Diagnostics::ThreadRoute route(pad->context->route());
        LastError::forget(pad->id);
        closePad(pad);
    }
}

// Copies the facts cached on the pad; the pad is not asked. requireInfoSize ensures the caller's
// struct holds the copy, and the caller's size field is put back.
KIV_API kiv_status kiv_pad_get_info(kiv_pad* pad, kiv_pad_info* info) {
    return padCall("kiv_pad_get_info", pad, [&] {
        requireInfoSize(info);
        const std::size_t size = info->size;
        std::memcpy(info, &pad->info, sizeof *info);
        info->size = size;
        return KIV_OK;
    });
}

KIV_API const char* kiv_pad_last_error(const kiv_pad* pad) {
    return pad == nullptr ? "" : LastError::get(pad->id);
}

KIV_API kiv_status kiv_pad_show_rgba(kiv_pad* pad, const uint8_t* pixels, uint32_t width,
                                     uint32_t height, size_t stride) {
    // The picture is built before anything is sent, so input it cannot take fails before the pad
    // is touched.
    return talkingCall("kiv_pad_show_rgba", pad,
                       [&] { show(pad, rgbaPicture(pixels, width, height, stride)); });
}

KIV_API kiv_status kiv_pad_show_image(kiv_pad* pad, const void* data, size_t size) {
    return talkingCall("kiv_pad_show_image", pad, [&] { show(pad, encodedPicture(data, size)); });
}

KIV_API kiv_status kiv_pad_show_file(kiv_pad* pad, const char* path) {
    return talkingCall("kiv_pad_show_file", pad, [&] {
        require(path != nullptr, "path is NULL");
        show(pad, filePicture(path));
    });
}

KIV_API kiv_status kiv_pad_clear(kiv_pad* pad) {
    return talkingCall("kiv_pad_clear", pad,
                       [&] { clearScreen(pad->connection->transport(), pad->stop.get_token()); });
}

KIV_API kiv_status kiv_pad_reset(kiv_pad* pad, kiv_reset how) {
    return talkingCall("kiv_pad_reset", pad, [&] {
        // how is checked before the pad is asked anything.
        require(how == KIV_RESET_SOFT || how == KIV_RESET_HARDWARE, "unknown kiv_reset");
        Kiv::Protocol protocol(pad->connection->transport());
        // Waits until the pad's status allows a Set of Reset, whichever reset follows.
        Kiv::ProtocolHelper::waitForStatusToSend(
            protocol, Kiv::ReportId::Reset, Kiv::opDirection::Set,
            Kiv::ProtocolHelper::statusRetryDelay, {}, pad->stop.get_token());
        if (how == KIV_RESET_SOFT) {
            Kiv::ProtocolHelper::softReset(protocol, Kiv::ProtocolHelper::statusRetryDelay);
        } else {
            Kiv::ProtocolHelper::hardwareReset(protocol);
        }
    });
}

// A capacity of 0 takes defaultQueue. The pen form is chosen afresh on each start. The tablet
// limits come from the cached pad facts.
KIV_API kiv_status kiv_pad_start_pen(kiv_pad* pad, size_t queue_capacity) {
    return talkingCall("kiv_pad_start_pen", pad, [&] {
        require(queue_capacity <= largestQueue, "queue_capacity is above 1048576");
        require(!pad->pen.onOwnThread(), "pen data cannot be started from its own callback");
        const PenForm form = choosePenForm(pad);
        const PenStream::Limits limits{pad->info.tablet_max_x, pad->info.tablet_max_y,
                                       pad->info.max_pressure};
        pad->pen.start(pad->connection->transport(), pad->connection->secure(), form, limits,
                       queue_capacity == 0 ? defaultQueue : queue_capacity);
    });
}

// Uses padCall, not talkingCall, so it neither waits on callMutex nor is refused during a capture.
KIV_API kiv_status kiv_pad_stop_pen(kiv_pad* pad) {
    return padCall("kiv_pad_stop_pen", pad, [&] {
        pad->pen.stop();
        return KIV_OK;
    });
}

// *count is set to 0 before the other checks, so the caller reads 0 after any of their failures. A
// status other than KIV_OK from the stream is thrown with the stream's failure text.
KIV_API kiv_status kiv_pad_read_pen(kiv_pad* pad, kiv_pen_sample* samples, size_t capacity,
                                    size_t* count, int timeout_ms) {
    return padCall("kiv_pad_read_pen", pad, [&] {
        require(count != nullptr, "count is NULL");
        *count = 0;
        require(samples != nullptr && capacity > 0, "no room for samples");
        require(timeout_ms >= -1, "timeout_ms is below -1");
        std::string failure;
        const kiv_status status = pad->pen.read(samples, capacity, *count, timeout_ms, failure);
        if (status != KIV_OK) {
            throw ApiError(status, failure);
        }
        return KIV_OK;
    });
}

// Reads the counter without guard or closed check; a NULL pad answers 0.
KIV_API uint64_t kiv_pad_dropped_samples(const kiv_pad* pad) {
    return pad == nullptr ? 0 : pad->pen.dropped();
}

KIV_API kiv_status kiv_pad_set_pen_callback(kiv_pad* pad, kiv_pen_fn fn, void* user) {
    return padCall("kiv_pad_set_pen_callback", pad, [&] {
        pad->pen.setCallback(fn, user);
        return KIV_OK;
    });
}

// Watching starts before the first snapshot is taken, and the unique_ptr frees the handle if
// presentPads throws.
KIV_API kiv_status kiv_monitor_new(kiv_context* context, kiv_monitor** monitor) {
    if (context == nullptr || monitor == nullptr) {
        return KIV_ERROR_INVALID_ARGUMENT;
    }
    *monitor = nullptr;
    const Diagnostics::ThreadRoute route(context->core->route());
    return guarded("kiv_monitor_new", context->id, [&] {
        auto notifier = context->core->platform().watchDeviceChanges();
        std::unique_ptr<kiv_monitor> made(
            new kiv_monitor{newHandleId(), context->core, std::move(notifier), {}, {}});
        made->known = presentPads(context->core->platform());
        *monitor = made.release();
        return KIV_OK;
    });
}

KIV_API void kiv_monitor_free(kiv_monitor* monitor) {
    if (monitor != nullptr) {
        const Diagnostics::ThreadRoute route(monitor->context->route());
        LastError::forget(monitor->id);
        delete monitor;
    }
}

// Answers -1 for NULL. The caller polls this descriptor and calls kiv_monitor_dispatch when it is
// readable.
KIV_API int kiv_monitor_fd(const kiv_monitor* monitor) {
    return monitor == nullptr ? -1 : monitor->notifier->descriptor();
}

// May deliver no event at all when the notices changed nothing. Callbacks run after monitorChanges
// has released the monitor's mutex.
KIV_API kiv_status kiv_monitor_dispatch(kiv_monitor* monitor, kiv_hotplug_fn fn, void* user) {
    if (monitor == nullptr) {
        return KIV_ERROR_INVALID_ARGUMENT;
    }
    const Diagnostics::ThreadRoute route(monitor->context->route());
    return guarded("kiv_monitor_dispatch", monitor->id, [&] {
        require(fn != nullptr, "fn is NULL");
        // Delivered from a copy: a callback may free the monitor.
        for (const HotplugEvent& event : monitorChanges(*monitor)) {
            fn(user, event.what, &event.info);
        }
        return KIV_OK;
    });
}

KIV_API kiv_status kiv_monitor_wait(kiv_monitor* monitor, int timeout_ms, kiv_hotplug_fn fn,
                                    void* user) {
    if (monitor == nullptr) {
        return KIV_ERROR_INVALID_ARGUMENT;
    }
    const Diagnostics::ThreadRoute route(monitor->context->route());
    return guarded("kiv_monitor_wait", monitor->id, [&] {
        require(fn != nullptr, "fn is NULL");
        require(timeout_ms >= -1, "timeout_ms is below -1");
        using Clock = std::chrono::steady_clock;
        // The deadline is computed even for -1 but is only read when timeout_ms is 0 or more.
        const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
        for (;;) {
            int wait = -1;
            if (timeout_ms >= 0) {
                const auto left =
                    std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
                // Time left is clamped at 0, since a negative poll timeout would wait forever. For
                // example, a 100 ms timeout with 30 ms gone polls for 70.
                wait = static_cast<int>(std::max<std::int64_t>(0, left.count()));
            }
            pollfd watched{monitor->notifier->descriptor(), POLLIN, 0};
            const int ready = ::poll(&watched, 1, wait);
            // An interrupted poll falls through and polls again with the time recomputed.
            if (ready < 0 && errno != EINTR) {
                throw std::system_error(errno, std::generic_category(), "poll");
            }
            // A readable descriptor whose notices changed no pad does not end the wait.
            if (ready > 0) {
                const std::vector<HotplugEvent> events = monitorChanges(*monitor);
                if (!events.empty()) {
                    for (const HotplugEvent& event : events) {
                        fn(user, event.what, &event.info);
                    }
                    return KIV_OK;
                }
            }
            // With timeout_ms 0, the descriptor is polled once and the call times out if nothing
            // changed.
            if (timeout_ms >= 0 && Clock::now() >= deadline) {
                throw ApiError(KIV_ERROR_TIMEOUT,
                               "no pad came or left within " + std::to_string(timeout_ms) + " ms");
            }
        }
    });
}

KIV_API const char* kiv_monitor_last_error(const kiv_monitor* monitor) {
    return monitor == nullptr ? "" : LastError::get(monitor->id);
}

} // extern "C"
