#pragma once

// An open pad behind a kiv_pad handle. The handle counts its users: the caller's ownership
// and each call under way (and a pen callback running). kiv_pad_close gives up the caller's
// share after ending the calls under way; whoever leaves last destroys the pad, so that a
// call woken by close, or a callback that closed its own pad, never meets freed memory.

#include "sdk/capi/Context.h"
#include "sdk/capi/PadCatalogue.h"
#include "sdk/capi/PenStream.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <stop_token>

struct kiv_pad {
    kiv_pad(std::shared_ptr<Tabrix::Capi::ContextCore> context,
            std::unique_ptr<Tabrix::Capi::PadConnection> connection, const kiv_pad_info& info);

    const std::uint64_t id;
    const std::shared_ptr<Tabrix::Capi::ContextCore> context;
    const std::unique_ptr<Tabrix::Capi::PadConnection> connection;
    const kiv_pad_info info;

    std::atomic<int> users{1};
    std::atomic<bool> closed{false};
    // A signature capture talks to the pad: the calls that would too are refused meanwhile.
    std::atomic<bool> capturing{false};
    std::stop_source stop;       // the waits of the calls under way
    std::mutex callMutex;        // one call at a time talks to the pad
    Tabrix::Capi::PenStream pen; // declared last: destroyed (its thread ended) first
};

namespace Tabrix::Capi {

// Gives up one share of the pad; true when it was the last, and the pad is destroyed.
bool release(kiv_pad* pad) noexcept;

// One call's share of a pad, for the call's duration.
class PadCall {
public:
    explicit PadCall(kiv_pad* pad) noexcept : pad_(pad) { ++pad_->users; }
    ~PadCall() { release(pad_); }
    PadCall(const PadCall&) = delete;
    PadCall& operator=(const PadCall&) = delete;

private:
    kiv_pad* pad_;
};

// Opens the pad `which` names (see kiv_pad_open).
kiv_pad* openPad(const std::shared_ptr<ContextCore>& context, const char* which);
// Ends the calls under way and gives up the caller's share.
void closePad(kiv_pad* pad) noexcept;

} // namespace Tabrix::Capi
