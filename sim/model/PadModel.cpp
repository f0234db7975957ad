/*
 * Simulates a pad's answers to feature-report Gets and Sets, its busy status and its image
 * uploads. A Get or Set is checked against the report table, the refused set and, for a Set, the
 * current status before `answer` or the Set's switch handles it. An image opens with
 * StartImageData (0x25), collects bytes from ImageDataBlock Sets or from `bulkData`, and
 * `endImage` decodes it into `screen_`. `lastResult_`, changed by Sets, by `endImage` and by a Get
 * of 0x50, is what the Status report shows. Each entry point also feeds the unplug trigger, and
 * `powerOn` restores every per-session field.
 */
#include "sim/model/PadModel.h"

#include <utility>

#include <algorithm>
#include <cstdio>

namespace Tabrix::Kivsim {
namespace {

// Status byte 2: the result of the last command.
constexpr std::uint8_t resultOk = 0;
// Set when a Get of 0x50 finds the pad does not use version 2 encryption.
constexpr std::uint8_t resultNotSupported = 1;
// Set by endImage when a picture overflowed its limit or failed to decode.
constexpr std::uint8_t resultBadImage = 2;

// Formats a byte for refusal texts, e.g. 10 becomes "0x0a".
std::string hexByte(std::uint8_t value) {
    char text[8];
    std::snprintf(text, sizeof text, "0x%02x", value);
    return text;
}

// High byte first: 9600 (0x2580) is written as 0x25 then 0x80.
void putBigEndian16(std::vector<std::uint8_t>& report, std::size_t at, std::uint16_t value) {
    report[at] = static_cast<std::uint8_t>(value >> 8);
    report[at + 1] = static_cast<std::uint8_t>(value & 0xFF);
}

// Copies at most `width` bytes with no terminator, so a 10-byte model name in a 9-byte field loses
// its last byte. A shorter text leaves the rest of the field as it was, which is zero in a fresh
// report.
void putText(std::vector<std::uint8_t>& report, std::size_t at, const std::string& text,
             std::size_t width) {
    std::copy_n(text.begin(), std::min(text.size(), width),
                report.begin() + static_cast<std::ptrdiff_t>(at));
}

} // namespace

// Returns "?" for a value outside the enumeration.
std::string_view resultName(ReportResult result) noexcept {
    switch (result) {
    case ReportResult::ok:
        return "ok";
    case ReportResult::unknownReport:
        return "unknown report";
    case ReportResult::wrongLength:
        return "wrong length";
    case ReportResult::refused:
        return "refused";
    }
    return "?";
}

// `reports_` and `descriptor_` are built from `spec_`, so `spec_` must be initialised before them.
// A given report descriptor is handed out as it is; otherwise one is built from the report table.
PadModel::PadModel(PadDescription spec, Now now)
    : spec_(std::move(spec)), now_(std::move(now)), reports_(spec_),
      descriptor_(spec_.reportDescriptor.empty() ? buildReportDescriptor(reports_)
                                                 : spec_.reportDescriptor),
      screen_(spec_.screenWidth, spec_.screenHeight) {
    powerOn();
}

void PadModel::log(const std::string& text) const {
    if (log_) {
        log_(text);
    }
}

// Only raises `restartRequested_`; the restart itself is left to whoever reads that flag.
void PadModel::hardwareReset() {
    restartRequested_ = true;
    log("hardware reset: restarting");
}

// The trigger sits left of `||` so it is consulted on every handshake, even when an unplug is
// already pending.
void PadModel::clientHelloAnswered() {
    unplugRequested_ = unplugTrigger_.handshake() || unplugRequested_;
}

// Also runs from the constructor, so a fresh model and a power cycle start alike: no transfer, pen
// mode 0, sealed again if the pad seals, white screen.
void PadModel::powerOn() {
    busy_.reset();
    image_.reset();
    lastResult_ = resultOk;
    penMode_ = 0;
    penSealed_ = sealsPen();
    restartRequested_ = false;
    unplugRequested_ = false;
    droppedBulkLogged_ = false;
    stored_.clear();
    imageError_.clear();
    showWhite("white");
}

// Bumping `screenVersion_` lets a watcher tell that the screen changed, even from white to white.
void PadModel::showWhite(const std::string& why) {
    screen_.fill({0xFF, 0xFF, 0xFF});
    ++screenVersion_;
    screenText_ = why;
}

// Flags with any of bits 1 to 3 set are taken as given. Otherwise the product id decides: flags
// 0x01 on product 0xA3 become 0x06.
std::uint8_t PadModel::effectiveEncodingFlags() const noexcept {
    if ((spec_.encodingFlags & 0x0E) != 0) {
        return spec_.encodingFlags;
    }
    switch (spec_.productId) {
    case 0xA3:
        return 0x06;
    case 0xA5:
    case 0xA8:
    case 0xA9:
        return 0x0F;
    default:
        return 0x02;
    }
}

// A refused id is answered with `refused` whatever its catalogue entry allows.
void PadModel::refuseReport(std::uint8_t id, bool refuse) {
    if (refuse) {
        refused_.insert(id);
    } else {
        refused_.erase(id);
    }
}

// A held status overrides everything. With `busyReads` 3, three counted reads see the busy status
// and the fourth drops it, unless `busyTime` ran out first. With `busyReads` 0 the first read is
// already free.
std::uint8_t PadModel::status(bool countRead) {
    if (heldStatus_) {
        return *heldStatus_;
    }
    if (busy_) {
        if (busy_->readsLeft == 0 || now_() >= busy_->until) {
            busy_.reset();
        } else {
            if (countRead) {
                --busy_->readsLeft;
            }
            return busy_->status;
        }
    }
    // An open image transfer shows as the image status until EndImageData.
    return image_ ? PadStatus::image : PadStatus::ready;
}

// Uncounted, so looking does not shorten a busy period.
std::uint8_t PadModel::peekStatus() {
    return status(false);
}

void PadModel::startBusy(std::uint8_t busyStatus) {
    busy_ = Busy{busyStatus, spec_.busyReads, now_() + spec_.busyTime};
}

// Checks run as unknown id, then length, then refusal; each failure carries no data.
GetAnswer PadModel::getFeature(std::uint8_t id, std::size_t length) {
    unplugRequested_ = unplugTrigger_.report(id) || unplugRequested_;
    if (!reports_.knowsFeature(id)) {
        return {ReportResult::unknownReport, {}};
    }
    if (!reports_.lengthFits(id, length)) {
        return {ReportResult::wrongLength, {}};
    }
    const auto entry = catalogueEntry(id);
    if (!entry || entry->getMask == 0 || refused_.count(id) != 0) {
        return {ReportResult::refused, {}};
    }
    // A Get is answered in every status: the status masks gate only what a Set starts. A
    // host that waits for one status and then reads another report relies on that.
    if (id == 0x03) {
        // Status layout: byte 1 is the status (a counted read), byte 2 the last command's result.
        std::vector<std::uint8_t> report(length, 0);
        report[0] = id;
        report[1] = status(true);
        report[2] = lastResult_;
        return {ReportResult::ok, std::move(report)};
    }
    return {ReportResult::ok, answer(id, length)};
}

// A report stored by an earlier Set is echoed only when the Get asks for that same length;
// otherwise a fresh report is built.
std::vector<std::uint8_t> PadModel::answer(std::uint8_t id, std::size_t length) {
    const auto stored = stored_.find(id);
    if (stored != stored_.end() && stored->second.size() == length) {
        return stored->second;
    }
    std::vector<std::uint8_t> report(length, 0);
    report[0] = id;
    switch (id) {
    case 0x08: // Information
        putText(report, 1, spec_.modelName, 9);
        report[10] = spec_.firmwareMajor;
        report[11] = spec_.firmwareMinor;
        report[12] = spec_.secureIc;
        std::copy(spec_.secureIcVersion.begin(), spec_.secureIcVersion.end(), report.begin() + 13);
        break;
    case 0x09: { // Capability
        const auto [width, height] = claimedScreen(spec_);
        putBigEndian16(report, 1, spec_.tabletMaxX);
        putBigEndian16(report, 3, spec_.tabletMaxY);
        putBigEndian16(report, 5, spec_.maxPressure);
        putBigEndian16(report, 7, width);
        putBigEndian16(report, 9, height);
        // One byte holds the rate, so 500 reports per second is claimed as 255.
        report[11] = static_cast<std::uint8_t>(std::min<unsigned>(spec_.reportRate, 255));
        putBigEndian16(report, 12, spec_.resolution);
        // The flags go out as described, not as effectiveEncodingFlags derives them.
        report[14] = spec_.encodingFlags;
        break;
    }
    case 0x0A: // Uid
        report[1] = static_cast<std::uint8_t>(spec_.uid >> 24);
        report[2] = static_cast<std::uint8_t>(spec_.uid >> 16);
        report[3] = static_cast<std::uint8_t>(spec_.uid >> 8);
        report[4] = static_cast<std::uint8_t>(spec_.uid);
        break;
    case 0x0B:
        putText(report, 1, spec_.uid2, 10);
        break;
    case 0x0F:
        putText(report, 1, spec_.eserial, 13);
        break;
    case 0x1A: // the version 1 key block: non-zero only on pads that use it
        if (spec_.encryption == Encryption::v1) {
            // Each byte combines a constant, the uid byte selected by i % 4 and the index itself.
            for (std::size_t i = 1; i < report.size(); ++i) {
                report[i] = static_cast<std::uint8_t>(0x5A ^ (spec_.uid >> (8 * (i % 4))) ^ i);
            }
        }
        break;
    case 0x50: // version 2 data; the result code says whether the pad uses it
        // This Get also changes `lastResult_`, so a following Status read tells whether the pad
        // uses version 2.
        if (spec_.encryption == Encryption::v2) {
            report[1] = 0x02;
            report[2] = 0x45;
            report[4] = 0x4B;
            report[5] = 0x49;
            report[6] = 0x56;
            report[7] = 0x32;
            report[8] = 0x05;
            lastResult_ = resultOk;
        } else {
            lastResult_ = resultNotSupported;
        }
        break;
    case 0x32:
        report[1] = penMode_;
        break;
    case 0xFF:
        // The length table comes whole from the report table, whatever length was asked for.
        return reports_.lengthTableReport();
    default:
        break;
    }
    return report;
}

// Gives the reason for refusing a mode, or nullopt. Product 0xA3 (flags 0x06) takes 16-bit colour
// but refuses 24-bit.
std::optional<std::string> PadModel::whyModeIsRefused(std::uint8_t mode) const {
    if (!isKnownMode(mode)) {
        return "unknown encoding mode " + hexByte(mode);
    }
    if (isBulkMode(mode) && !takesBulkImages(spec_.kind)) {
        return modeName(mode) + ": this pad has no bulk pipe";
    }
    const std::uint8_t flags = effectiveEncodingFlags();
    if ((mode & 0x0F) == 0x02 && (flags & 0x04) == 0) {
        return "16-bit colour is not among this pad's formats";
    }
    if ((mode & 0x0F) == 0x04 && (flags & 0x08) == 0) {
        return "24-bit colour is not among this pad's formats";
    }
    return std::nullopt;
}

// Gated like a Get, plus the report's set mask must include the current status. That status is
// read uncounted so a refused Set does not eat a busy read.
ReportResult PadModel::setFeature(std::span<const std::uint8_t> report) {
    if (report.empty()) {
        return ReportResult::wrongLength;
    }
    const std::uint8_t id = report[0];
    unplugRequested_ = unplugTrigger_.report(id) || unplugRequested_;
    if (!reports_.knowsFeature(id)) {
        return ReportResult::unknownReport;
    }
    if (!reports_.lengthFits(id, report.size())) {
        return ReportResult::wrongLength;
    }
    const auto entry = catalogueEntry(id);
    if (!entry || entry->setMask == 0 || refused_.count(id) != 0) {
        return ReportResult::refused;
    }
    if ((statusBit(status(false)) & entry->setMask) == 0) {
        return ReportResult::refused;
    }

    switch (id) {
    case 0x04: // Reset
        // A soft reset keeps stored reports and the refused set, and leaves the pad busy
        // resetting.
        if (report[1] == 0) {
            image_.reset();
            penMode_ = 0;
            penSealed_ = sealsPen();
            lastResult_ = resultOk;
            showWhite("white (soft reset)");
            startBusy(PadStatus::resetting);
            log("soft reset");
            return ReportResult::ok;
        }
        if (report[1] == 1) {
            hardwareReset();
            return ReportResult::ok;
        }
        return ReportResult::refused;
    case 0x20: // EraseScreen
        lastResult_ = resultOk;
        showWhite("white (erased)");
        startBusy(PadStatus::erasing);
        log("screen erased");
        return ReportResult::ok;
    case 0x25: { // StartImageData
        const std::uint8_t mode = report[1];
        if (const auto why = whyModeIsRefused(mode)) {
            log("image refused: " + *why);
            return ReportResult::refused;
        }
        // For mode 0x01, a raw size of 64000 gives 64000 + 4000 + 1024 = 69024 bytes of room.
        const std::size_t raw = pixelStreamSize(mode, spec_.screenWidth, spec_.screenHeight);
        // A compressed stream may be a little larger than the raw one for noisy pictures.
        const std::size_t limit = mode == 0x01 ? raw + raw / 16 + 1024 : raw;
        image_ = ImageTransfer{mode, {}, limit};
        // Reserves no more than 1 MiB up front, however large the limit.
        image_->data.reserve(std::min<std::size_t>(limit, 1 << 20));
        lastResult_ = resultOk;
        log("image started (" + modeName(mode) + ")");
        return ReportResult::ok;
    }
    case 0x26: { // ImageDataBlock
        // Bytes 1 and 2 give the payload length, low byte first; it must fit after the 3-byte
        // header. Blocks are refused while a bulk-mode transfer is open.
        const std::size_t count = report[1] | (std::size_t{report[2]} << 8);
        if (!image_ || isBulkMode(image_->mode) || count > report.size() - 3) {
            return ReportResult::refused;
        }
        // Overflowing data is not appended; the flag makes EndImageData reject the whole picture.
        if (image_->data.size() + count > image_->limit) {
            image_->overflowed = true;
            log("image data beyond the " + std::to_string(image_->limit) + " bytes of the screen");
            return ReportResult::refused;
        }
        image_->data.insert(image_->data.end(), report.begin() + 3,
                            report.begin() + 3 + static_cast<std::ptrdiff_t>(count));
        return ReportResult::ok;
    }
    case 0x27: // EndImageData
        return endImage();
    case 0x32: // PenReportMode
        // Only listed modes are taken. The first accepted one unseals the pen and is logged; later
        // ones are not.
        if (spec_.penModes.count(report[1]) == 0) {
            return ReportResult::refused;
        }
        penMode_ = report[1];
        if (std::exchange(penSealed_, false)) {
            log("pen unsealed: PenReportMode " + std::to_string(penMode_));
        }
        lastResult_ = resultOk;
        return ReportResult::ok;
    default:
        // Any other settable report is kept whole for `answer` to echo back.
        stored_[id].assign(report.begin(), report.end());
        lastResult_ = resultOk;
        return ReportResult::ok;
    }
}

// The transfer is taken out before decoding, so success or failure both leave no transfer open.
// `screen_` is replaced only by a successful decode; a rejected picture keeps the old screen and
// sets the bad-image result.
ReportResult PadModel::endImage() {
    auto transfer = std::move(*image_);
    image_.reset();
    try {
        if (transfer.overflowed) {
            throw BadImage("more data than a " + modeName(transfer.mode) + " picture of " +
                           std::to_string(spec_.screenWidth) + "x" +
                           std::to_string(spec_.screenHeight) + " holds");
        }
        screen_ =
            decodePicture(transfer.mode, transfer.data, spec_.screenWidth, spec_.screenHeight);
    } catch (const BadImage& bad) {
        imageError_ = bad.what();
        lastResult_ = resultBadImage;
        log("image rejected: " + imageError_);
        return ReportResult::refused;
    }
    ++screenVersion_;
    screenText_ = "picture in " + modeName(transfer.mode);
    imageError_.clear();
    lastResult_ = resultOk;
    // Drawing keeps the pad busy like the erase and soft-reset paths do.
    startBusy(PadStatus::drawing);
    log("image shown (" + modeName(transfer.mode) + ", " + std::to_string(transfer.data.size()) +
        " bytes)");
    return ReportResult::ok;
}

// Data outside a bulk transfer is dropped and logged once per power-on. After an overflow, every
// further chunk is discarded.
void PadModel::bulkData(std::span<const std::uint8_t> data) {
    unplugRequested_ = unplugTrigger_.bulk(data.size()) || unplugRequested_;
    if (!image_ || !isBulkMode(image_->mode)) {
        if (!droppedBulkLogged_) {
            log("bulk data outside a bulk image transfer dropped");
            droppedBulkLogged_ = true;
        }
        return;
    }
    if (image_->overflowed || image_->data.size() + data.size() > image_->limit) {
        image_->overflowed = true;
        return;
    }
    image_->data.insert(image_->data.end(), data.begin(), data.end());
}

} // namespace Tabrix::Kivsim
