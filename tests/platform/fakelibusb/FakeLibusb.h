#pragma once

// A stand-in for libusb-1.0 built as a shared library, so that the run-time binding is
// tested against a library it really opens. It plays one USB device; a test reaches its
// state through kiv_fake_libusb_state(), found with dlsym.

#include <libusb-1.0/libusb.h>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <vector>

namespace Tabrix::Testing {

using Bytes = std::vector<std::uint8_t>;

struct FakeEndpoint {
    std::uint8_t address;
    std::uint8_t attributes; // transfer type in bits 0-1
    std::uint16_t maxPacketSize;
};

struct FakeAlternate {
    std::uint8_t interfaceNumber;
    std::uint8_t alternateSetting;
    std::uint8_t interfaceClass;
    std::vector<FakeEndpoint> endpoints;
};

struct FakeControl {
    std::uint8_t requestType;
    std::uint8_t request;
    std::uint16_t value;
    std::uint16_t index;
    Bytes data; // sent data (host to device)
};

struct FakeLibusbState {
    std::mutex mutex;
    std::condition_variable changed;

    // The device as configured by the test (interfaces in configuration order).
    std::vector<std::vector<FakeAlternate>> interfaces;
    int wrapResult = LIBUSB_SUCCESS;
    int claimResult = LIBUSB_SUCCESS;
    bool unplugged = false;
    std::map<std::uint8_t, std::deque<Bytes>> inData; // by endpoint address
    Bytes controlAnswer;                              // device-to-host control data
    int controlStatus = LIBUSB_TRANSFER_COMPLETED;
    // Halted endpoints: every transfer on one stalls until libusb_clear_halt.
    std::set<std::uint8_t> halted;
    int submitResult = LIBUSB_SUCCESS;           // what libusb_submit_transfer returns
    int writeStatus = LIBUSB_TRANSFER_COMPLETED; // how OUT transfers end
    bool holdWrites = false;                     // OUT transfers stay under way
    // The next `eventFailures` calls of the event handler fail with `eventError` at once.
    int eventFailures = 0;
    int eventError = LIBUSB_ERROR_IO;

    // What the binding did.
    int initCalls = 0;
    int exitCalls = 0;
    int openHandles = 0;
    std::vector<int> claimed;
    std::vector<int> released;
    std::vector<std::pair<std::uint8_t, Bytes>> writes;
    std::vector<unsigned> writeTimeouts; // of every OUT transfer submitted, in milliseconds
    std::vector<FakeControl> controls;
    std::vector<std::uint8_t> clearedHalts;
    int wrappedFd = -1;
    std::size_t submitted = 0;

    // Transfers under way, and those cancelled but not yet completed.
    std::vector<libusb_transfer*> pending;
    std::set<libusb_transfer*> cancelled;
    bool interrupted = false;

    void reset(); // back to a composite pad's bulk interface, nothing recorded
    void push(std::uint8_t endpoint, Bytes data); // data for a bulk IN transfer
    void unplug();
    // Waits (without limit) until `count` transfers are under way.
    void waitForPending(std::size_t count);
};

// Inline: the test reaches the state without linking the library.
inline void FakeLibusbState::reset() {
    const std::lock_guard lock(mutex);
    interfaces = {
        {{0, 0, 0x03, {{0x83, LIBUSB_TRANSFER_TYPE_INTERRUPT, 64}}}},
        {{1,
          0,
          0xFF,
          {{0x01, LIBUSB_TRANSFER_TYPE_BULK, 512}, {0x82, LIBUSB_TRANSFER_TYPE_BULK, 512}}}},
    };
    wrapResult = LIBUSB_SUCCESS;
    claimResult = LIBUSB_SUCCESS;
    unplugged = false;
    inData.clear();
    controlAnswer.clear();
    controlStatus = LIBUSB_TRANSFER_COMPLETED;
    halted.clear();
    submitResult = LIBUSB_SUCCESS;
    writeStatus = LIBUSB_TRANSFER_COMPLETED;
    holdWrites = false;
    eventFailures = 0;
    eventError = LIBUSB_ERROR_IO;
    initCalls = exitCalls = openHandles = 0;
    claimed.clear();
    released.clear();
    writes.clear();
    writeTimeouts.clear();
    controls.clear();
    clearedHalts.clear();
    wrappedFd = -1;
    submitted = 0;
    interrupted = false;
}

inline void FakeLibusbState::push(std::uint8_t endpoint, Bytes data) {
    const std::lock_guard lock(mutex);
    inData[endpoint].push_back(std::move(data));
    changed.notify_all();
}

inline void FakeLibusbState::unplug() {
    const std::lock_guard lock(mutex);
    unplugged = true;
    changed.notify_all();
}

inline void FakeLibusbState::waitForPending(std::size_t count) {
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return pending.size() >= count; });
}

} // namespace Tabrix::Testing

extern "C" Tabrix::Testing::FakeLibusbState* kiv_fake_libusb_state();
