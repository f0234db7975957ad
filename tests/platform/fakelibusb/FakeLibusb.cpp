/*
 * Implements the libusb-1.0 entry points over one process-wide FakeLibusbState that tests both
 * configure and read back. Calls that touch the state take its mutex. Submit, cancel, push and
 * interrupt change the state and notify its condition variable, and the event handler waits on
 * that variable, collects what can finish through takeCompletable and runs the callbacks after
 * releasing the lock. The configuration descriptor is built on demand from the test's interface
 * list. Each allocating call (init, wrap, descriptor, transfer) has a libusb free call that
 * deletes what it made.
 */
#include "tests/platform/fakelibusb/FakeLibusb.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <memory>

using Tabrix::Testing::Bytes;
using Tabrix::Testing::FakeLibusbState;

// The opaque libusb types get bodies here so they can be allocated; a handle embeds its device, so
// libusb_get_device returns an address that lives exactly as long as the handle.
struct libusb_context {
    int unused = 0;
};
struct libusb_device {
    int unused = 0;
};
struct libusb_device_handle {
    libusb_device device;
};

namespace {

// A function-local static gives one state per process, built on first use and shared by every
// entry point and by kiv_fake_libusb_state.
FakeLibusbState& state() {
    static FakeLibusbState instance;
    return instance;
}

// Completes what can complete now; returns the transfers whose callbacks are due.
std::vector<libusb_transfer*> takeCompletable(FakeLibusbState& s) {
    std::vector<libusb_transfer*> done;
    // Outcomes are tried in order: cancellation, unplug, halted endpoint, then control, OUT and IN
    // handling. A cancelled transfer on a halted endpoint therefore ends CANCELLED, and erasing it
    // from cancelled keeps that set from outliving the transfer.
    for (auto it = s.pending.begin(); it != s.pending.end();) {
        libusb_transfer* t = *it;
        bool finished = true;
        // Cleared first so that every outcome that moves no data reports zero bytes.
        t->actual_length = 0;
        if (s.cancelled.erase(t) != 0) {
            t->status = LIBUSB_TRANSFER_CANCELLED;
        } else if (s.unplugged) {
            t->status = LIBUSB_TRANSFER_NO_DEVICE;
        } else if (s.halted.count(t->endpoint) != 0) {
            t->status = LIBUSB_TRANSFER_STALL;
        } else if (t->type == LIBUSB_TRANSFER_TYPE_CONTROL) {
            // A control transfer's buffer starts with the setup packet, whose 16-bit fields are
            // little-endian, and its data follows at LIBUSB_CONTROL_SETUP_SIZE.
            const auto* setup = reinterpret_cast<const libusb_control_setup*>(t->buffer);
            const std::uint16_t length = libusb_le16_to_cpu(setup->wLength);
            const std::uint8_t* data = t->buffer + LIBUSB_CONTROL_SETUP_SIZE;
            // A set direction bit means device to host; only host-to-device data is recorded in
            // controls.
            const bool toHost = (setup->bmRequestType & LIBUSB_ENDPOINT_IN) != 0;
            s.controls.push_back(
                {setup->bmRequestType, setup->bRequest, libusb_le16_to_cpu(setup->wValue),
                 libusb_le16_to_cpu(setup->wIndex), toHost ? Bytes{} : Bytes(data, data + length)});
            // controlStatus is applied while the data is still copied and recorded, so a test can
            // fail a control transfer and still see what was sent.
            t->status = static_cast<libusb_transfer_status>(s.controlStatus);
            if (toHost) {
                // At most wLength bytes of controlAnswer are returned: with wLength 4 and a
                // 10-byte answer actual_length is 4, and with an empty answer it is 0.
                const auto count = std::min<std::size_t>(length, s.controlAnswer.size());
                std::copy_n(s.controlAnswer.begin(), count, t->buffer + LIBUSB_CONTROL_SETUP_SIZE);
                t->actual_length = static_cast<int>(count);
            } else {
                // A host-to-device control reports its whole wLength as sent.
                t->actual_length = length;
            }
        } else if ((t->endpoint & LIBUSB_ENDPOINT_IN) == 0) {
            // The time-out is recorded before the outcome is chosen, so held and failed writes
            // leave theirs too.
            s.writeTimeouts.push_back(t->timeout);
            if (s.holdWrites) {
                // A held write stays pending until holdWrites is cleared, the transfer is
                // cancelled or the device is unplugged.
                finished = false;
            } else if (s.writeStatus != LIBUSB_TRANSFER_COMPLETED) {
                t->status = static_cast<libusb_transfer_status>(s.writeStatus);
            } else {
                // Only completed writes are recorded, each with its whole buffer.
                s.writes.push_back({t->endpoint, Bytes(t->buffer, t->buffer + t->length)});
                t->status = LIBUSB_TRANSFER_COMPLETED;
                t->actual_length = t->length;
            }
        } else if (auto& queue = s.inData[t->endpoint]; !queue.empty()) {
            // One pushed chunk satisfies one transfer; bytes beyond t->length are dropped, not
            // kept. A 100-byte chunk read by a 64-byte transfer gives actual_length 64 and loses
            // the other 36 bytes.
            const Bytes data = std::move(queue.front());
            queue.pop_front();
            const auto count =
                std::min<std::size_t>(data.size(), static_cast<std::size_t>(t->length));
            std::copy_n(data.begin(), count, t->buffer);
            t->status = LIBUSB_TRANSFER_COMPLETED;
            t->actual_length = static_cast<int>(count);
        } else {
            // With nothing to read, the transfer waits for a later push, cancel or unplug.
            finished = false;
        }
        if (finished) {
            done.push_back(t);
            // erase returns the next position, so the loop neither skips nor repeats a transfer.
            it = s.pending.erase(it);
        } else {
            ++it;
        }
    }
    return done;
}

} // namespace

// C linkage keeps the symbol name unmangled.
extern "C" FakeLibusbState* kiv_fake_libusb_state() {
    return &state();
}

// Counting init and exit calls lets a test check that they pair up.
int LIBUSB_CALL libusb_init(libusb_context** context) {
    const std::lock_guard lock(state().mutex);
    ++state().initCalls;
    *context = new libusb_context; // NOLINT: freed by libusb_exit, as libusb's API has it
    return LIBUSB_SUCCESS;
}

void LIBUSB_CALL libusb_exit(libusb_context* context) {
    const std::lock_guard lock(state().mutex);
    ++state().exitCalls;
    delete context; // NOLINT
}

// Every option is accepted and ignored.
int LIBUSB_CALL libusb_set_option(libusb_context*, enum libusb_option, ...) {
    return LIBUSB_SUCCESS;
}

int LIBUSB_CALL libusb_wrap_sys_device(libusb_context*, intptr_t sysDevice,
                                       libusb_device_handle** handle) {
    auto& s = state();
    const std::lock_guard lock(s.mutex);
    // F_GETFD fails on a descriptor that is not open, so the test must pass a real open fd; this
    // check precedes wrapResult, so a bad fd always gives INVALID_PARAM.
    if (::fcntl(static_cast<int>(sysDevice), F_GETFD) < 0) {
        return LIBUSB_ERROR_INVALID_PARAM;
    }
    if (s.wrapResult != LIBUSB_SUCCESS) {
        return s.wrapResult;
    }
    // wrappedFd and openHandles change only on success.
    s.wrappedFd = static_cast<int>(sysDevice);
    ++s.openHandles;
    *handle = new libusb_device_handle; // NOLINT: freed by libusb_close
    return LIBUSB_SUCCESS;
}

void LIBUSB_CALL libusb_close(libusb_device_handle* handle) {
    const std::lock_guard lock(state().mutex);
    // openHandles returns to zero once every wrapped handle is closed.
    --state().openHandles;
    delete handle; // NOLINT
}

libusb_device* LIBUSB_CALL libusb_get_device(libusb_device_handle* handle) {
    return &handle->device;
}

// The configuration lives in one block: descriptor, interfaces, settings, endpoints.
struct FakeConfig {
    // config must stay the first member: the pointer handed out is also the FakeConfig's address,
    // which libusb_free_config_descriptor casts back. The vectors own the arrays that the
    // descriptors point into.
    libusb_config_descriptor config{};
    std::vector<libusb_interface> interfaces;
    std::vector<std::vector<libusb_interface_descriptor>> settings;
    std::vector<std::vector<std::vector<libusb_endpoint_descriptor>>> endpoints;
};

int LIBUSB_CALL libusb_get_active_config_descriptor(libusb_device*,
                                                    libusb_config_descriptor** out) {
    auto& s = state();
    const std::lock_guard lock(s.mutex);
    // An unplugged device fails descriptor reads as well as transfers.
    if (s.unplugged) {
        return LIBUSB_ERROR_NO_DEVICE;
    }
    auto fake = std::make_unique<FakeConfig>();
    const std::size_t count = s.interfaces.size();
    fake->interfaces.resize(count);
    fake->settings.resize(count);
    fake->endpoints.resize(count);
    // Each interface's endpoint lists are all built before the second loop takes data() pointers
    // into them, so no later push_back on that interface can move them.
    for (std::size_t i = 0; i < count; ++i) {
        for (const auto& alternate : s.interfaces[i]) {
            std::vector<libusb_endpoint_descriptor> endpoints;
            for (const auto& e : alternate.endpoints) {
                libusb_endpoint_descriptor d{};
                d.bEndpointAddress = e.address;
                d.bmAttributes = e.attributes;
                d.wMaxPacketSize = e.maxPacketSize;
                endpoints.push_back(d);
            }
            fake->endpoints[i].push_back(std::move(endpoints));
        }
        for (std::size_t a = 0; a < s.interfaces[i].size(); ++a) {
            const auto& alternate = s.interfaces[i][a];
            libusb_interface_descriptor d{};
            d.bInterfaceNumber = alternate.interfaceNumber;
            d.bAlternateSetting = alternate.alternateSetting;
            d.bInterfaceClass = alternate.interfaceClass;
            d.bNumEndpoints = static_cast<std::uint8_t>(alternate.endpoints.size());
            // Setting a of interface i points at endpoints[i][a]; an alternate without endpoints
            // gets bNumEndpoints 0.
            d.endpoint = fake->endpoints[i][a].data();
            fake->settings[i].push_back(d);
        }
        fake->interfaces[i].altsetting = fake->settings[i].data();
        fake->interfaces[i].num_altsetting = static_cast<int>(fake->settings[i].size());
    }
    fake->config.bNumInterfaces = static_cast<std::uint8_t>(count);
    fake->config.interface = fake->interfaces.data();
    *out = &fake.release()->config; // the first member: freed through the same address
    return LIBUSB_SUCCESS;
}

void LIBUSB_CALL libusb_free_config_descriptor(libusb_config_descriptor* config) {
    // Deleting through the recovered FakeConfig frees the descriptor and every array it points
    // into; only pointers from libusb_get_active_config_descriptor may come here.
    std::unique_ptr<FakeConfig> owned(reinterpret_cast<FakeConfig*>(config));
}

int LIBUSB_CALL libusb_claim_interface(libusb_device_handle*, int interfaceNumber) {
    auto& s = state();
    const std::lock_guard lock(s.mutex);
    // A claim is recorded only when it succeeds, while releases are always recorded.
    if (s.claimResult == LIBUSB_SUCCESS) {
        s.claimed.push_back(interfaceNumber);
    }
    return s.claimResult;
}

int LIBUSB_CALL libusb_release_interface(libusb_device_handle*, int interfaceNumber) {
    const std::lock_guard lock(state().mutex);
    state().released.push_back(interfaceNumber);
    return LIBUSB_SUCCESS;
}

#ifndef KIV_FAKE_LIBUSB_WITHOUT_CLEAR_HALT
// Built only when KIV_FAKE_LIBUSB_WITHOUT_CLEAR_HALT is undefined. The call is recorded even when
// unplugged, but then the endpoint stays halted and NO_DEVICE is returned.
int LIBUSB_CALL libusb_clear_halt(libusb_device_handle*, unsigned char endpoint) {
    auto& s = state();
    const std::lock_guard lock(s.mutex);
    s.clearedHalts.push_back(endpoint);
    if (!s.unplugged) {
        s.halted.erase(endpoint);
    }
    return s.unplugged ? LIBUSB_ERROR_NO_DEVICE : LIBUSB_SUCCESS;
}
#endif

// The isochronous packet count is ignored; value-initialisation starts every field at zero.
libusb_transfer* LIBUSB_CALL libusb_alloc_transfer(int) {
    return new libusb_transfer{}; // NOLINT: freed by libusb_free_transfer
}

void LIBUSB_CALL libusb_free_transfer(libusb_transfer* transfer) {
    delete transfer; // NOLINT
}

int LIBUSB_CALL libusb_submit_transfer(libusb_transfer* transfer) {
    auto& s = state();
    const std::lock_guard lock(s.mutex);
    // Unplug is checked before submitResult, so it wins over a forced error; a rejected transfer
    // is neither counted nor pending.
    if (s.unplugged) {
        return LIBUSB_ERROR_NO_DEVICE;
    }
    if (s.submitResult != LIBUSB_SUCCESS) {
        return s.submitResult;
    }
    ++s.submitted;
    s.pending.push_back(transfer);
    // Wakes waitForPending and any event handler that is waiting.
    s.changed.notify_all();
    return LIBUSB_SUCCESS;
}

int LIBUSB_CALL libusb_cancel_transfer(libusb_transfer* transfer) {
    auto& s = state();
    const std::lock_guard lock(s.mutex);
    // Only a pending transfer can be cancelled; it stays pending and ends CANCELLED on the next
    // event-handling pass.
    if (std::find(s.pending.begin(), s.pending.end(), transfer) == s.pending.end()) {
        return LIBUSB_ERROR_NOT_FOUND;
    }
    s.cancelled.insert(transfer);
    s.changed.notify_all();
    return LIBUSB_SUCCESS;
}

// The flag makes one event-handling call return without a completion, whether it is waiting now or
// comes later.
void LIBUSB_CALL libusb_interrupt_event_handler(libusb_context*) {
    auto& s = state();
    const std::lock_guard lock(s.mutex);
    s.interrupted = true;
    s.changed.notify_all();
}

// Runs completions on the calling thread, like libusb; returns after any completion, an
// interruption or the time-out. Completion flags are left to the caller to check.
int LIBUSB_CALL libusb_handle_events_timeout_completed(libusb_context*, struct timeval* tv, int*) {
    auto& s = state();
    // The deadline comes from tv, which must not be null.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(tv->tv_sec) +
                          std::chrono::microseconds(tv->tv_usec);
    std::unique_lock lock(s.mutex);
    // Each forced failure is used up by one call, before any completion is looked at.
    if (s.eventFailures > 0) {
        --s.eventFailures;
        return s.eventError;
    }
    for (;;) {
        // Completions are checked before the interrupt flag, so a call that delivers callbacks
        // leaves the flag set for the next call.
        auto done = takeCompletable(s);
        if (!done.empty()) {
            // Callbacks run unlocked, so a callback may submit or cancel transfers, which take the
            // mutex, without deadlock.
            lock.unlock();
            for (auto* transfer : done) {
                transfer->callback(transfer);
            }
            return LIBUSB_SUCCESS;
        }
        if (s.interrupted) {
            s.interrupted = false;
            return LIBUSB_SUCCESS;
        }
        // A notify or spurious wake loops back to check again; a time-out returns success with
        // nothing done.
        if (s.changed.wait_until(lock, deadline) == std::cv_status::timeout) {
            return LIBUSB_SUCCESS;
        }
    }
}
