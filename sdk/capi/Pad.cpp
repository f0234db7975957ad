/*
 * Opens, shares and closes kiv_pad handles. openPad lists the present pads, records their paths on
 * the context, and tries each entry the Choice made from `which` allows, first by its listed entry
 * and then by the facts read from its opened connection. A pad lives as long as its users count is
 * above zero: release deletes it at zero, each pen callback holds a reference for its duration,
 * and closePad marks the pad closed once, stops and aborts its work, then drops its own reference.
 */
#include "sdk/capi/Pad.h"

#include "sdk/capi/CallGuard.h"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <exception>
#include <optional>

kiv_pad::kiv_pad(std::shared_ptr<Tabrix::Capi::ContextCore> context_,
                 std::unique_ptr<Tabrix::Capi::PadConnection> connection_,
                 const kiv_pad_info& info_)
    : id(Tabrix::Capi::newHandleId()), context(std::move(context_)),
      connection(std::move(connection_)), info(info_),
      pen([this](kiv_pen_fn fn, void* user, const kiv_pen_sample& sample) {
          // The extra reference keeps the pad alive while the user's callback runs, even if it is
          // closed meanwhile; the callback returns false once release has deleted the pad.
          ++users;
          fn(user, this, &sample);
          return !Tabrix::Capi::release(this);
      }) {}

namespace Tabrix::Capi {
namespace {

// "VID:PID" or "VID:PID:REL", four hexadecimal digits each.
struct UsbIds {
    std::uint16_t vendor = 0;
    std::uint16_t product = 0;
    std::optional<std::uint16_t> release;
};

// Reads "VID:PID" or "VID:PID:REL" as four hexadecimal digits each, in either case; for example
// "12ab:00CD" gives vendor 0x12AB and product 0x00CD with no release.
std::optional<UsbIds> parseIds(const std::string& text) {
    const auto hexField = [&text](std::size_t at) -> std::optional<std::uint16_t> {
        if (at + 4 > text.size()) {
            return std::nullopt;
        }
        unsigned value = 0;
        for (std::size_t i = at; i < at + 4; ++i) {
            if (std::isxdigit(static_cast<unsigned char>(text[i])) == 0) {
                return std::nullopt;
            }
            // Four hexadecimal digits reach at most 0xFFFF, so the cast below loses nothing.
            value = value * 16 +
                    static_cast<unsigned>(std::isdigit(static_cast<unsigned char>(text[i])) != 0
                                              ? text[i] - '0'
                                              : std::tolower(text[i]) - 'a' + 10);
        }
        return static_cast<std::uint16_t>(value);
    };
    // Only lengths 9 and 14 go on, so each field read below lies inside the text.
    if (text.size() != 9 && text.size() != 14) {
        return std::nullopt;
    }
    UsbIds ids;
    const auto vendor = hexField(0);
    const auto product = hexField(5);
    if (!vendor || !product || text[4] != ':') {
        return std::nullopt;
    }
    ids.vendor = *vendor;
    ids.product = *product;
    if (text.size() == 14) {
        ids.release = hexField(10);
        if (!ids.release || text[9] != ':') {
            return std::nullopt;
        }
    }
    return ids;
}

// What `which` asks for, tested on a pad's entry before it is opened and on its facts after.
class Choice {
public:
    // A NULL which accepts any pad; text with a '/' is a path, text parsing as ids is ids, and
    // anything else is a serial, so a serial that happens to look like ids is taken as ids.
    explicit Choice(const char* which) {
        if (which == nullptr) {
            return;
        }
        text_ = which;
        if (text_.find('/') != std::string::npos) {
            kind_ = Kind::path;
        } else if ((ids_ = parseIds(text_))) {
            kind_ = Kind::ids;
        } else {
            kind_ = Kind::serial;
        }
    }

    [[nodiscard]] bool isPath() const noexcept { return kind_ == Kind::path; }
    [[nodiscard]] const std::string& text() const noexcept { return text_; }

    // TLS entries pass an ids choice here so they are opened and judged by their facts; serial and
    // any-pad choices pass every entry, and serials are compared after the open.
    [[nodiscard]] bool mayBe(const PadEntry& entry) const {
        switch (kind_) {
        case Kind::path:
            return entry.path == text_;
        case Kind::ids:
            return entry.kind == KIV_PAD_TLS ||
                   (entry.vendorId == ids_->vendor && entry.productId == ids_->product &&
                    (!ids_->release || entry.release == *ids_->release));
        default:
            return true;
        }
    }
    // Path and any-pad choices accept any facts; a path was matched against the entry already.
    [[nodiscard]] bool is(const kiv_pad_info& facts) const {
        switch (kind_) {
        case Kind::ids:
            return facts.vendor_id == ids_->vendor && facts.product_id == ids_->product &&
                   (!ids_->release || facts.release == *ids_->release);
        case Kind::serial:
            return text_ == facts.serial;
        default:
            return true;
        }
    }

private:
    enum class Kind { first, path, ids, serial };
    Kind kind_ = Kind::first;
    std::string text_;
    std::optional<UsbIds> ids_;
};

} // namespace

// The caller must hold one of the references; returns true when this was the last and the pad was
// deleted.
bool release(kiv_pad* pad) noexcept {
    if (--pad->users == 0) {
        delete pad;
        return true;
    }
    return false;
}

kiv_pad* openPad(const std::shared_ptr<ContextCore>& context, const char* which) {
    const Choice choice(which);
    // Every listed path is recorded before any open, so a later open of a path no longer listed
    // can be told as a pad that left.
    const std::vector<PadEntry> entries = presentPads(context->platform());
    for (const PadEntry& entry : entries) {
        context->remember(entry.path);
    }
    std::exception_ptr firstFailure;
    bool anyBusy = false;
    bool anyCandidate = false;
    for (const PadEntry& entry : entries) {
        if (!choice.mayBe(entry)) {
            continue;
        }
        anyCandidate = true;
        try {
            auto connection = std::make_unique<PadConnection>(context->platform(), entry);
            const kiv_pad_info facts = readFacts(*connection, entry, {});
            // A pad whose facts do not fit is skipped, and its connection is closed as the loop
            // moves on.
            if (!choice.is(facts)) {
                continue;
            }
            return std::make_unique<kiv_pad>(context, std::move(connection), facts).release();
        } catch (...) {
            const Failure failure = describe(std::current_exception());
            // Listed a moment ago: a node that is not found now, or a pad that leaves during
            // the open, has left.
            const bool left =
                failure.status == KIV_ERROR_REMOVED || failure.status == KIV_ERROR_NO_PAD;
            // A path choice names one pad, so its failure is final: leaving becomes
            // KIV_ERROR_REMOVED and anything else is rethrown as thrown; for other choices a pad
            // that left is skipped and the search goes on.
            if (left && choice.isPath()) {
                throw ApiError(KIV_ERROR_REMOVED, "the pad at " + entry.path +
                                                      " has left while it was opened (" +
                                                      failure.text + ")");
            }
            if (choice.isPath()) {
                throw;
            }
            if (left) {
                continue;
            }
            // Busy pads are only counted; the first failure of another kind is kept, to be
            // reported if nothing opens and no pad was busy.
            anyBusy = anyBusy || failure.status == KIV_ERROR_BUSY;
            if (!firstFailure && failure.status != KIV_ERROR_BUSY) {
                firstFailure = std::current_exception();
            }
        }
    }
    // A busy pad outranks other failures, so one pad held elsewhere and another failing otherwise
    // give KIV_ERROR_BUSY.
    if (anyBusy) {
        throw ApiError(KIV_ERROR_BUSY, "every pad that fits \"" +
                                           (which ? choice.text() : std::string("any")) +
                                           "\" is held by another program");
    }
    if (firstFailure) {
        std::rethrow_exception(firstFailure);
    }
    // A path that is not listed now but was seen by this context earlier is reported as gone
    // rather than as never present.
    if (choice.isPath() && !anyCandidate && context->seen(choice.text())) {
        throw ApiError(KIV_ERROR_REMOVED, "the pad at " + choice.text() + " has left");
    }
    throw ApiError(KIV_ERROR_NO_PAD, which == nullptr ? std::string("no pad is present")
                                                      : "no pad is \"" + choice.text() + "\"");
}

// The exchange makes a second close return at once; stopping and aborting the connection wake
// pending calls before the pen is shut, and the pad lives on past release while a callback or
// another call still holds a reference.
void closePad(kiv_pad* pad) noexcept {
    if (pad->closed.exchange(true)) {
        return;
    }
    pad->stop.request_stop();
    pad->connection->abort();
    pad->pen.close();
    pad->pen.stop();
    release(pad);
}

} // namespace Tabrix::Capi
