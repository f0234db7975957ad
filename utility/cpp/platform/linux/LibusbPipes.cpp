/*
 * Runs the bulk and control transfers of one claimed USB interface through a libusb bound at run
 * time, and turns each one into a Windows-style TransferResult with a Win32 error code. Each
 * transfer gets a freshly allocated TransferSlot whose buffer libusb fills. The slot is registered
 * per pipe so abortPipe can cancel it. run then drives it to completion by handling libusb events
 * on the calling thread in 50 ms slices, while watching the stop event, the pipe's abort count and
 * repeated event-handling failures. The pipe registry and the abandoned slots share
 * registryMutex_. Slots whose end is never seen are parked until the destructor has released the
 * interface and closed the handle.
 */
#include "utility/cpp/platform/linux/LibusbPipes.h"

#include "utility/cpp/ErrorTranslation.h"
#include "utility/cpp/Win32Error.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <map>
#include <mutex>
#include <optional>

namespace Tabrix::Win32 {

using Platform::IoStage;
using Platform::PipeInformation;
using Platform::SetupPacket;
using Platform::StopEvent;
using Platform::TransferResult;
using Platform::TransferStatus;
using Platform::UsbdPipeType;
using Platform::UsbInterfaceDescriptor;

namespace {

// WinUSB's default time-out of the control pipe; bulk reads wait without limit, bulk writes
// as long as their caller says.
constexpr unsigned ControlTimeoutMilliseconds = 5000;
// How often a waiting transfer looks at its stop event.
constexpr long StopPollMicroseconds = 50'000;
// Event handling that fails this often in a row is given up, and its transfer with it.
constexpr unsigned MaxEventFailures = 100;

// A transfer that could not start: a bad argument or no memory for it.
TransferResult notStarted(std::uint32_t code) {
    // Reported at stage submit with zero bytes: the failure happens before libusb has seen the
    // transfer.
    return {TransferStatus::failed, make_win32api_error(code), 0, IoStage::submit};
}

// The error field stays empty only for a completed transfer, so a cancelled or timed-out transfer
// still carries its Win32 code next to the bytes it already moved.
TransferResult endedAs(const PipeFailure& failure, IoStage stage, std::size_t transferred) {
    TransferResult result{failure.status, {}, transferred, stage};
    if (failure.status != TransferStatus::completed) {
        result.error = make_win32api_error(failure.code);
    }
    return result;
}

// For synchronous libusb calls: success gives the empty code, any other return is mapped to its
// Win32 code.
std::error_code pipeError(int libusbError) {
    return libusbError == LIBUSB_SUCCESS
               ? std::error_code{}
               : make_win32api_error(pipeFailureFromLibusb(libusbError).code);
}

// A transfer with its own buffer. Should its completion never be seen, it is abandoned: kept
// until the device handle is closed (which takes it off libusb's lists) instead of leaving the
// library writing into freed memory.
struct TransferSlot {
    explicit TransferSlot(const LibusbFunctions& functions) : usb(functions) {}
    TransferSlot(const TransferSlot&) = delete;
    TransferSlot& operator=(const TransferSlot&) = delete;
    // Frees only the libusb transfer; the buffer is a vector. This must not run while libusb can
    // still touch the transfer, which is why unfinished slots go to abandoned_.
    ~TransferSlot() {
        if (transfer != nullptr) {
            usb.libusb_free_transfer(transfer);
        }
    }

    const LibusbFunctions& usb;
    libusb_transfer* transfer = nullptr;
    std::vector<std::uint8_t> buffer;
    int completed = 0;             // for libusb's own event loop
    std::atomic<bool> done{false}; // for ours: publishes the transfer's results
};
using SlotPointer = std::unique_ptr<TransferSlot>;

// Completion callback, run by libusb inside event handling; user_data is the slot set by the fill
// calls. Setting completed lets libusb's completed-aware handler return early. The release store
// pairs with the acquire load in run, so the transfer's status and length are visible once done
// reads true.
void LIBUSB_CALL transferDone(libusb_transfer* transfer) {
    auto* slot = static_cast<TransferSlot*>(transfer->user_data);
    slot->completed = 1;
    slot->done.store(true, std::memory_order_release);
}

class LibusbPipeInterface final : public Platform::UsbPipeInterface {
public:
    // binding_ is declared and initialised before usb_, and usb_ refers into it, so the functions
    // stay loaded for the object's whole life.
    LibusbPipeInterface(std::shared_ptr<const WinusbDll> binding, unique_device_handle handle,
                        unique_fd deviceFile, std::uint8_t interfaceNumber,
                        std::vector<AlternateSetting> settings)
        : binding_(std::move(binding)), usb_(binding_->functions()), handle_(std::move(handle)),
          deviceFile_(std::move(deviceFile)), interfaceNumber_(interfaceNumber),
          settings_(std::move(settings)) {}

    // handle_.reset() in the body, not member destruction, is what puts the close first:
    // abandoned_, the last member, is destroyed first among the members.
    ~LibusbPipeInterface() override {
        usb_.libusb_release_interface(handle_.get(), interfaceNumber_);
        handle_.reset(); // takes abandoned transfers off libusb's lists before they are freed
    }

private:
    // Alternates are looked up by their position in settings_, in the order settingsOf copied
    // them; an index out of range gives false.
    bool platformQueryInterfaceSettings(std::uint8_t alternate,
                                        UsbInterfaceDescriptor& out) override {
        if (alternate >= settings_.size()) {
            return false;
        }
        out = settings_[alternate].descriptor;
        return true;
    }

    bool platformQueryPipe(std::uint8_t alternate, std::uint8_t index,
                           PipeInformation& out) override {
        if (alternate >= settings_.size() || index >= settings_[alternate].pipes.size()) {
            return false;
        }
        out = settings_[alternate].pipes[index];
        return true;
    }

    // The data is copied into the slot, so the caller's buffer is not referenced after return even
    // if the slot is abandoned. A time-out above UINT_MAX ms is clamped, and zero passes through
    // as libusb's no limit.
    TransferResult platformWritePipe(std::uint8_t pipeId, const std::uint8_t* data,
                                     std::size_t length,
                                     std::chrono::milliseconds timeout) override {
        auto slot = newSlot(length);
        if (!slot) {
            return notStarted(ERROR_NOT_ENOUGH_MEMORY_CODE);
        }
        std::copy_n(data, length, slot->buffer.data());
        // libusb cancels the transfer itself when its time is up: LIBUSB_TRANSFER_TIMED_OUT.
        const auto limit = static_cast<unsigned>(
            std::min<std::chrono::milliseconds::rep>(timeout.count(), UINT_MAX));
        ::libusb_fill_bulk_transfer(slot->transfer, handle_.get(), pipeId, slot->buffer.data(),
                                    static_cast<int>(length), transferDone, slot.get(), limit);
        // No stop event: a write ends by completion, time-out, abortPipe or failed event handling.
        return run(slot, pipeId, nullptr);
    }

    TransferResult platformReadPipe(std::uint8_t pipeId, std::uint8_t* buffer, std::size_t capacity,
                                    const StopEvent* stop) override {
        // A stop that is already set is reported as a cancelled transfer, with nothing allocated
        // or submitted.
        if (stop != nullptr && stop->isSet()) {
            return endedAs(pipeFailureFromTransferStatus(LIBUSB_TRANSFER_CANCELLED),
                           IoStage::submit, 0);
        }
        auto slot = newSlot(capacity);
        if (!slot) {
            return notStarted(ERROR_NOT_ENOUGH_MEMORY_CODE);
        }
        ::libusb_fill_bulk_transfer(slot->transfer, handle_.get(), pipeId, slot->buffer.data(),
                                    static_cast<int>(capacity), transferDone, slot.get(), 0);
        auto result = run(slot, pipeId, stop);
        // An abandoned slot may still be written by libusb, so nothing is copied out of it; the
        // result, with 0 bytes, still tells how it ended.
        if (slot) { // not abandoned
            std::copy_n(slot->buffer.data(), std::min(result.transferred, capacity), buffer);
        }
        return result;
    }

    TransferResult platformControlTransfer(const SetupPacket& setup, std::uint8_t* data) override {
        // The buffer holds the 8-byte setup packet followed by the data stage, so a 64-byte
        // request needs 72 bytes.
        auto slot = newSlot(LIBUSB_CONTROL_SETUP_SIZE + setup.Length);
        if (!slot) {
            return notStarted(ERROR_NOT_ENOUGH_MEMORY_CODE);
        }
        // Bit 7 of bmRequestType gives the direction: only OUT copies data in, only IN copies data
        // out.
        const bool toHost = (setup.RequestType & LIBUSB_ENDPOINT_IN) != 0;
        ::libusb_fill_control_setup(slot->buffer.data(), setup.RequestType, setup.Request,
                                    setup.Value, setup.Index, setup.Length);
        if (!toHost) {
            std::copy_n(data, setup.Length, slot->buffer.data() + LIBUSB_CONTROL_SETUP_SIZE);
        }
        ::libusb_fill_control_transfer(slot->transfer, handle_.get(), slot->buffer.data(),
                                       transferDone, slot.get(), ControlTimeoutMilliseconds);
        // Control transfers are registered under pipe 0, so abortPipe(0) cancels them; they take
        // no stop event and end at the latest after 5 seconds.
        auto result = run(slot, 0, nullptr);
        // Caps the count at the requested length before it is used for the copy out.
        result.transferred = std::min<std::size_t>(result.transferred, setup.Length);
        if (toHost && slot) {
            std::copy_n(slot->buffer.data() + LIBUSB_CONTROL_SETUP_SIZE, result.transferred, data);
        }
        return result;
    }

    std::error_code platformResetPipe(std::uint8_t pipeId) override {
        return pipeError(usb_.libusb_clear_halt(handle_.get(), pipeId));
    }

    // Ends every transfer on the pipe that is under way now; later ones are not affected.
    std::error_code platformAbortPipe(std::uint8_t pipeId) override {
        {
            // Takes the lock so run cannot register or forget a transfer during the loop.
            // Cancelling fails for a transfer that is registered but not yet submitted; the raised
            // count makes run cancel that transfer itself on its next pass. Transfers registered
            // later take the new count as their start.
            const std::lock_guard lock(registryMutex_);
            auto& pipe = pipes_[pipeId];
            ++pipe.aborts;
            for (auto* transfer : pipe.inFlight) {
                usb_.libusb_cancel_transfer(transfer);
            }
        }
        // Wakes any thread blocked in event handling, so it sees the cancellations and the new
        // count without waiting out its 50 ms slice.
        usb_.libusb_interrupt_event_handler(binding_->context());
        return {};
    }

    // libusb keeps no data of its own between transfers: nothing to flush.
    std::error_code platformFlushPipe(std::uint8_t /*pipeId*/) override { return {}; }

    // Entries are created on first use through operator[] and never removed; inFlight holds
    // transfers from registration in run until forget.
    struct PipeState {
        std::uint64_t aborts = 0;
        std::vector<libusb_transfer*> inFlight;
    };

    void abandon(SlotPointer slot) {
        const std::lock_guard lock(registryMutex_);
        abandoned_.push_back(std::move(slot));
    }

    // The buffer gets at least one byte, so data() points at real storage even for zero-length
    // transfers. Every caller reports a failed libusb_alloc_transfer as out of memory.
    SlotPointer newSlot(std::size_t length) {
        auto slot = std::make_unique<TransferSlot>(usb_);
        slot->buffer.resize(std::max<std::size_t>(length, 1));
        slot->transfer = usb_.libusb_alloc_transfer(0);
        if (slot->transfer == nullptr) {
            return nullptr;
        }
        return slot;
    }

    // Submits the slot's transfer and handles libusb's events on this thread until it
    // completes; the stop event or abortPipe cancel it on the way, and so does event
    // handling that fails, which then is the transfer's failure. A transfer whose end is
    // never seen is abandoned: `slot` comes back empty.
    TransferResult run(SlotPointer& slot, std::uint8_t pipeId, const StopEvent* stop) {
        libusb_transfer* const transfer = slot->transfer;
        std::uint64_t abortsAtStart = 0;
        {
            const std::lock_guard lock(registryMutex_);
            auto& pipe = pipes_[pipeId];
            abortsAtStart = pipe.aborts;
            pipe.inFlight.push_back(transfer);
        }
        // A failed submit never reaches the callback, so the slot stays with the caller and is not
        // abandoned.
        const int submitted = usb_.libusb_submit_transfer(transfer);
        if (submitted < 0) {
            forget(pipeId, transfer);
            return endedAs(pipeFailureFromLibusb(submitted), IoStage::submit, 0);
        }
        bool cancelling = false;
        std::optional<int> eventsFailure; // why we cancelled, when it was no stop
        unsigned failures = 0;
        while (!slot->done.load(std::memory_order_acquire)) {
            // Each pass waits at most 50 ms, which bounds how late a stop or an abort is noticed.
            timeval wait{0, StopPollMicroseconds};
            const int handled = usb_.libusb_handle_events_timeout_completed(
                binding_->context(), &wait, &slot->completed);
            // Interrupted and time-out are the normal ends of a slice, not failures.
            const bool eventsFailed = handled < 0 && handled != LIBUSB_ERROR_INTERRUPTED &&
                                      handled != LIBUSB_ERROR_TIMEOUT;
            // Counts failing passes in a row, and any other pass resets the count; with
            // MaxEventFailures at 100, the 101st failure in a row gives the transfer up.
            failures = eventsFailed ? failures + 1 : 0;
            if (failures > MaxEventFailures) {
                forget(pipeId, transfer);
                abandon(std::move(slot));
                // Nothing reliable is known about the bytes moved, so transferred is 0.
                return endedAs(pipeFailureFromLibusb(handled), IoStage::completion, 0);
            }
            // Keeps only the failure that caused the cancel; failures after cancelling do not
            // overwrite it.
            if (!cancelling && eventsFailed) {
                eventsFailure = handled;
            }
            // The cancel is requested once; the loop then keeps handling events until libusb
            // reports the transfer finished.
            if (!cancelling && ((stop != nullptr && stop->isSet()) ||
                                aborted(pipeId, abortsAtStart) || eventsFailed)) {
                usb_.libusb_cancel_transfer(transfer);
                cancelling = true;
            }
        }
        forget(pipeId, transfer);

        // actual_length is an int; a negative value counts as zero bytes.
        const auto transferred = static_cast<std::size_t>(std::max(transfer->actual_length, 0));
        // A cancel made because event handling failed is reported as that libusb error; a cancel
        // from the stop event or abortPipe keeps the cancelled status.
        if (transfer->status == LIBUSB_TRANSFER_CANCELLED && eventsFailure) {
            return endedAs(pipeFailureFromLibusb(*eventsFailure), IoStage::completion, transferred);
        }
        return endedAs(pipeFailureFromTransferStatus(transfer->status), IoStage::completion,
                       transferred);
    }

    // True once abortPipe has run on this pipe since the transfer was registered.
    bool aborted(std::uint8_t pipeId, std::uint64_t abortsAtStart) {
        const std::lock_guard lock(registryMutex_);
        return pipes_[pipeId].aborts != abortsAtStart;
    }

    // Removes only this transfer, so other threads' transfers on the same pipe stay cancellable.
    void forget(std::uint8_t pipeId, libusb_transfer* transfer) {
        const std::lock_guard lock(registryMutex_);
        auto& inFlight = pipes_[pipeId].inFlight;
        inFlight.erase(std::remove(inFlight.begin(), inFlight.end(), transfer), inFlight.end());
    }

    const std::shared_ptr<const WinusbDll> binding_; // keeps the library loaded
    const LibusbFunctions& usb_;
    unique_device_handle handle_;
    const unique_fd deviceFile_; // libusb does not close a wrapped descriptor
    const std::uint8_t interfaceNumber_;
    const std::vector<AlternateSetting> settings_;

    // Held only for short registry updates, never while handling events.
    std::mutex registryMutex_;
    std::map<std::uint8_t, PipeState> pipes_;
    // Freed after the destructor has closed the handle; under registryMutex_.
    std::vector<SlotPointer> abandoned_;
};

} // namespace

// Copies every alternate of the given interface number, in configuration order, so settings[a] is
// the a-th alternate listed. Scanning an interface stops at the first alternate with another
// number. The pipe type is the low two bits of bmAttributes: 0x02 becomes type value 2.
std::vector<AlternateSetting> settingsOf(const libusb_config_descriptor& config,
                                         std::uint8_t interfaceNumber) {
    std::vector<AlternateSetting> settings;
    for (int i = 0; i < config.bNumInterfaces; ++i) {
        const libusb_interface& interface = config.interface[i];
        for (int a = 0; a < interface.num_altsetting; ++a) {
            const libusb_interface_descriptor& alt = interface.altsetting[a];
            if (alt.bInterfaceNumber != interfaceNumber) {
                break;
            }
            AlternateSetting setting;
            setting.descriptor = {alt.bInterfaceNumber,   alt.bAlternateSetting,
                                  alt.bNumEndpoints,      alt.bInterfaceClass,
                                  alt.bInterfaceSubClass, alt.bInterfaceProtocol};
            for (int e = 0; e < alt.bNumEndpoints; ++e) {
                const libusb_endpoint_descriptor& endpoint = alt.endpoint[e];
                setting.pipes.push_back({static_cast<UsbdPipeType>(endpoint.bmAttributes & 0x03),
                                         endpoint.bEndpointAddress, endpoint.wMaxPacketSize,
                                         endpoint.bInterval});
            }
            settings.push_back(std::move(setting));
        }
    }
    return settings;
}

// The returned object owns the handle, the device file and a reference to the binding, and
// releases the interface when it is destroyed.
std::unique_ptr<Platform::UsbPipeInterface>
makeLibusbPipeInterface(std::shared_ptr<const WinusbDll> binding, unique_device_handle handle,
                        unique_fd deviceFile, std::uint8_t interfaceNumber,
                        std::vector<AlternateSetting> settings) {
    return std::make_unique<LibusbPipeInterface>(std::move(binding), std::move(handle),
                                                 std::move(deviceFile), interfaceNumber,
                                                 std::move(settings));
}

} // namespace Tabrix::Win32
