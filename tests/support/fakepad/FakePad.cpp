/*
 * Simulates a pad behind the transport contract so tests can script its answers and inspect what
 * was sent. Every transport call takes mutex_, then checkReachable handles connection, unplug and
 * planned failures, and checkLength checks the length against lengths_. After that, answer builds
 * a Get reply, or the Set is added to sets_. Status Gets step through statusScript_. An accepted
 * Set whose id has an entry in statusAfterSet_ swaps in that script, so a run of commands sees a
 * scripted busy-then-ready progression.
 */
#include "support/fakepad/FakePad.h"

#include <algorithm>
#include <cstdio>
#include <stdexcept>
#include <string>

namespace Tabrix::Kiv::Testing {

namespace {

// Formats an id for error messages as 0x and two lowercase hex digits, so report 10 reads 0x0a.
std::string hex(std::uint8_t reportId) {
    char text[8];
    std::snprintf(text, sizeof text, "0x%02x", static_cast<unsigned>(reportId));
    return text;
}

// Writes value high byte first at offset and offset + 1, so 9600 (0x2580) becomes 0x25 then 0x80.
void putBigEndian16(Report& report, std::size_t offset, std::uint16_t value) {
    report[offset] = static_cast<std::uint8_t>(value >> 8);
    report[offset + 1] = static_cast<std::uint8_t>(value & 0xFF);
}

// Characters become raw bytes with no terminator, so a shorter text leaves the rest of the report
// zero.
std::vector<std::uint8_t> textBytes(std::string_view text) {
    return std::vector<std::uint8_t>(text.begin(), text.end());
}

} // namespace

FakePad::FakePad() {
    // An id left at 0 here is refused by checkLength. ImageDataBlock is listed with its short
    // length; checkLength also admits the long one for Sets.
    lengths_[ReportId::Status] = ReportLength::Status;
    lengths_[ReportId::Reset] = ReportLength::Reset;
    lengths_[ReportId::Information] = ReportLength::Information;
    lengths_[ReportId::Capability] = ReportLength::Capability;
    lengths_[ReportId::Uid] = ReportLength::Uid;
    lengths_[ReportId::Uid2] = ReportLength::Uid2;
    lengths_[ReportId::Eserial] = ReportLength::Eserial;
    lengths_[ReportId::EncryptionV1Data] = ReportLength::EncryptionV1Data;
    lengths_[ReportId::EraseScreen] = ReportLength::EraseScreen;
    lengths_[ReportId::StartImageData] = ReportLength::StartImageData;
    lengths_[ReportId::ImageDataBlock] = ReportLength::ImageDataBlockShort;
    lengths_[ReportId::EndImageData] = ReportLength::EndImageData;
    lengths_[ReportId::PenReportMode] = ReportLength::PenReportMode;
    lengths_[ReportId::EncryptionV2Data] = ReportLength::EncryptionV2Data;
    lengths_[ReportId::ReportLengthTable] = ReportLength::ReportLengthTable;

    // Starting an image makes later Status reads return 1, and ending it, erasing or resetting
    // makes them return 0, each repeating until replaced.
    statusAfterSet_[ReportId::StartImageData] = {0x01};
    statusAfterSet_[ReportId::EndImageData] = {0x00};
    statusAfterSet_[ReportId::EraseScreen] = {0x00};
    statusAfterSet_[ReportId::Reset] = {0x00};

    setInformation("KIV-FAKE1", 1, 0x10, 0, {0x07, 0, 0, 0});
    Protocol::Capability capability;
    capability.tabletMaxX = 9600;
    capability.tabletMaxY = 6000;
    capability.tabletMaxPressure = 1023;
    capability.screenWidth = 320;
    capability.screenHeight = 200;
    capability.maxReportRate = 200;
    capability.resolution = 2540;
    capability.encodingFlag = 0x02;
    setCapability(capability);
    setUid(0x12345678);
    setUid2("UID2-00001");
    setEserial("ESERIAL-00001");
}

// disconnect takes the same non-recursive mutex, so it is called only after the lock here is
// released.
FakePad::~FakePad() {
    bool open = false;
    {
        const std::lock_guard lock(mutex_);
        open = connected_;
    }
    if (open) {
        FakePad::disconnect();
    }
}

void FakePad::disconnect() {
    {
        const std::lock_guard lock(mutex_);
        connected_ = false;
        ++disconnectCount_;
    }
    // As the HID transport does: nothing stale reaches a later connection's listeners, and
    // the present ones stop waiting.
    queueClear();
    queueClose();
}

// As a transport whose reader saw the pad leave: no longer connected, though the calls still
// fail as removed until disconnect.
bool FakePad::isConnected() const {
    const std::lock_guard lock(mutex_);
    return connected_ && !unplugged_;
}

void FakePad::connect() {
    {
        const std::lock_guard lock(mutex_);
        // unplugged_ is left set, so a pad unplugged earlier still fails every request as removed
        // after connecting again.
        connected_ = true;
    }
    queueOpen();
}

void FakePad::unplug() {
    {
        const std::lock_guard lock(mutex_);
        unplugged_ = true;
    }
    // connected_ stays true, so requests now throw device_removed_error rather than
    // not_connected_error.
    queueSetException(std::make_exception_ptr(device_removed_error()));
    queueClose();
}

// Runs under mutex_, which every caller holds. A disconnected or unplugged pad fails before any
// planned failure is consumed. Matching entries, those with no id or this id, are counted down in
// order until one reaches zero; that one is removed and thrown. With failGet(e, 2), the first Get
// passes and the second throws e.
void FakePad::checkReachable(std::uint8_t reportId, Request request) {
    if (!connected_) {
        throw not_connected_error();
    }
    if (unplugged_) {
        throw device_removed_error();
    }
    auto& planned = request == Request::get   ? getFailures_
                    : request == Request::set ? setFailures_
                                              : writeFailures_;
    for (auto it = planned.begin(); it != planned.end(); ++it) {
        if (it->reportId && *it->reportId != reportId) {
            continue;
        }
        if (--it->remaining == 0) {
            const auto failure = it->failure;
            planned.erase(it);
            std::rethrow_exception(failure);
        }
    }
}

// An id with known length 0 is refused as unknown. Otherwise the length must match exactly, except
// that an ImageDataBlock Set may have either block length, whatever lengths_ holds for it.
void FakePad::checkLength(std::uint8_t reportId, std::uint32_t length, Request request) const {
    const char* const what = request == Request::get ? "get" : "set";
    const auto known = lengths_[reportId];
    if (known == 0) {
        throw std::invalid_argument("FakePad: " + std::string(what) + " of unknown report " +
                                    hex(reportId));
    }
    const bool imageBlock =
        request == Request::set && reportId == ReportId::ImageDataBlock &&
        (length == ReportLength::ImageDataBlockShort || length == ReportLength::ImageDataBlockLong);
    if (length != known && !imageBlock) {
        throw std::length_error("FakePad: " + std::string(what) + " of report " + hex(reportId) +
                                " with " + std::to_string(length) + " bytes, the pad has " +
                                std::to_string(known));
    }
}

// Resets the stored report to the id followed by zeros at the current known length, or to the id
// alone for an unknown id. Each setter therefore rewrites the whole report.
Report& FakePad::contents(std::uint8_t reportId) {
    auto& report = contents_[reportId];
    report.assign(std::max<std::size_t>(lengths_[reportId], 1), 0);
    report[0] = reportId;
    return report;
}

// The reply always has the known length. Status takes precedence over stored contents. Stored
// bytes are copied, trimmed to that length. The length table is generated only when no contents
// were stored for it, and any other id comes back as its id plus zeros.
Report FakePad::answer(std::uint8_t reportId) {
    Report report(lengths_[reportId], 0);
    report[0] = reportId;
    if (reportId == ReportId::Status) {
        // The last code is kept rather than popped, so the script {2, 2, 0} gives 2, 2, 0, 0, and
        // so on. The code read is remembered for the next SetRecord.
        const auto code = statusScript_.front();
        if (statusScript_.size() > 1) {
            statusScript_.pop_front();
        }
        lastStatusRead_ = code;
        report[1] = code;
        report[2] = lastResultCode_;
    } else if (const auto found = contents_.find(reportId); found != contents_.end()) {
        std::copy_n(found->second.begin(), std::min(found->second.size(), report.size()),
                    report.begin());
    } else if (reportId == ReportId::ReportLengthTable) {
        // Each id's length goes high byte first at offset 2 * id, so id 1 fills bytes 2 and 3. Id
        // 0 is skipped, leaving byte 0 for the report id.
        for (std::size_t id = 1; id < lengths_.size(); ++id) {
            putBigEndian16(report, 2 * id, lengths_[id]);
        }
    }
    return report;
}

void FakePad::get(std::uint8_t* buffer, std::uint32_t length) {
    const std::lock_guard lock(mutex_);
    if (length == 0) {
        throw std::invalid_argument("FakePad: get without a report id");
    }
    const auto reportId = buffer[0];
    ++getCounts_[reportId];
    checkReachable(reportId, Request::get);
    checkLength(reportId, length, Request::get);
    const auto report = answer(reportId);
    std::copy(report.begin(), report.end(), buffer);
}

void FakePad::set(const std::uint8_t* buffer, std::uint32_t length) {
    const std::lock_guard lock(mutex_);
    if (length == 0) {
        throw std::invalid_argument("FakePad: set without a report id");
    }
    const auto reportId = buffer[0];
    ++setCounts_[reportId];
    checkReachable(reportId, Request::set);
    checkLength(reportId, length, Request::set);
    Report report(buffer, buffer + length);
    if (reportId == ReportId::ImageDataBlock) {
        // Bytes 1 and 2 hold the data length, low byte first, and the data starts at byte 3. A
        // 256-byte block therefore carries at most 253 bytes, and a larger claim is refused before
        // anything is recorded.
        const std::size_t dataLength = report[1] | (report[2] << 8);
        if (dataLength > length - 3) {
            throw std::length_error("FakePad: image block of " + std::to_string(dataLength) +
                                    " bytes in a report of " + std::to_string(length));
        }
    }
    sets_.push_back({std::move(report), lastStatusRead_});
    // The script changes after the record is made, so this Set's lastStatusRead reflects the
    // script that was in force before it.
    if (const auto next = statusAfterSet_.find(reportId); next != statusAfterSet_.end()) {
        statusScript_.assign(next->second.begin(), next->second.end());
    }
}

bool FakePad::supportsWrite() const {
    const std::lock_guard lock(mutex_);
    return supportsWrite_;
}

void FakePad::write(const std::uint8_t* data, std::uint32_t length) {
    // An empty write returns before the lock and every check, even on a disconnected pad, and is
    // not recorded.
    if (length == 0) {
        return; // as the HID transport: no bytes, no effect
    }
    const std::lock_guard lock(mutex_);
    if (!connected_) {
        throw not_connected_error();
    }
    if (!supportsWrite_) {
        throw write_not_supported_error();
    }
    // Id 0 only fills the parameter. Write failures are planned without an id, so each one matches
    // every write.
    checkReachable(0, Request::write);
    writes_.emplace_back(data, data + length);
}

bool FakePad::getReportCountLengths(ReportLengths& lengths) {
    const std::lock_guard lock(mutex_);
    if (!connected_) {
        throw not_connected_error();
    }
    if (!lengthTableExposed_) {
        return false;
    }
    lengths = lengths_;
    return true;
}

std::uint16_t FakePad::getProductId() {
    const std::lock_guard lock(mutex_);
    if (!connected_) {
        throw not_connected_error();
    }
    return productId_;
}

void FakePad::scriptStatus(std::vector<std::uint8_t> codes) {
    if (codes.empty()) {
        throw std::invalid_argument("FakePad: empty status script");
    }
    const std::lock_guard lock(mutex_);
    statusScript_.assign(codes.begin(), codes.end());
}

void FakePad::scriptStatusAfterSet(std::uint8_t reportId, std::vector<std::uint8_t> codes) {
    if (codes.empty()) {
        throw std::invalid_argument("FakePad: empty status script");
    }
    const std::lock_guard lock(mutex_);
    statusAfterSet_[reportId] = std::move(codes);
}

void FakePad::setLastResultCode(std::uint8_t code) {
    const std::lock_guard lock(mutex_);
    lastResultCode_ = code;
}

void FakePad::setReportContents(std::uint8_t reportId, std::span<const std::uint8_t> bytes) {
    const std::lock_guard lock(mutex_);
    auto& report = contents(reportId);
    // Byte 0 holds the id, so the data may be at most one byte shorter than the known length. For
    // an unknown id, any non-empty data is refused.
    if (bytes.size() + 1 > report.size()) {
        throw std::length_error("FakePad: " + std::to_string(bytes.size()) +
                                " bytes do not fit report " + hex(reportId));
    }
    std::copy(bytes.begin(), bytes.end(), report.begin() + 1);
}

void FakePad::setInformation(std::string_view modelName, std::uint8_t firmwareMajor,
                             std::uint8_t firmwareMinor, std::uint8_t secureIc,
                             std::array<std::uint8_t, 4> secureIcVersion) {
    // The name fills report bytes 1 to 9, with unused bytes left zero. Firmware major, firmware
    // minor and secure IC follow in bytes 10, 11 and 12, and the four-byte version fills bytes 13
    // to 16.
    if (modelName.size() > 9) {
        throw std::length_error("FakePad: a model name has at most 9 characters");
    }
    std::vector<std::uint8_t> bytes(ReportLength::Information - 1, 0);
    std::copy(modelName.begin(), modelName.end(), bytes.begin());
    bytes[9] = firmwareMajor;
    bytes[10] = firmwareMinor;
    bytes[11] = secureIc;
    std::copy(secureIcVersion.begin(), secureIcVersion.end(), bytes.begin() + 12);
    setReportContents(ReportId::Information, bytes);
}

void FakePad::setCapability(const Protocol::Capability& capability) {
    // The report is built at its real positions with byte 0 left for the id, then passed on from
    // byte 1. The offsets below are therefore the report's own: tabletMaxX lands in bytes 1 and 2,
    // and maxReportRate alone in byte 11.
    Report report(ReportLength::Capability, 0);
    putBigEndian16(report, 1, capability.tabletMaxX);
    putBigEndian16(report, 3, capability.tabletMaxY);
    putBigEndian16(report, 5, capability.tabletMaxPressure);
    putBigEndian16(report, 7, capability.screenWidth);
    putBigEndian16(report, 9, capability.screenHeight);
    report[11] = capability.maxReportRate;
    putBigEndian16(report, 12, capability.resolution);
    report[14] = capability.encodingFlag;
    setReportContents(ReportId::Capability, std::span(report).subspan(1));
}

void FakePad::setUid(std::uint32_t uid) {
    // High byte first: 0x12345678 becomes 12 34 56 78 in report bytes 1 to 4.
    const std::array<std::uint8_t, 4> bytes{
        static_cast<std::uint8_t>(uid >> 24), static_cast<std::uint8_t>(uid >> 16),
        static_cast<std::uint8_t>(uid >> 8), static_cast<std::uint8_t>(uid)};
    setReportContents(ReportId::Uid, bytes);
}

void FakePad::setUid2(std::string_view uid2) {
    setReportContents(ReportId::Uid2, textBytes(uid2));
}

void FakePad::setEserial(std::string_view eserial) {
    setReportContents(ReportId::Eserial, textBytes(eserial));
}

void FakePad::setEncryptionV1Data(const std::array<std::uint8_t, 16>& data) {
    setReportContents(ReportId::EncryptionV1Data, data);
}

void FakePad::setEncryptionV2Data(std::span<const std::uint8_t> bytes) {
    setReportContents(ReportId::EncryptionV2Data, bytes);
}

void FakePad::setReportLength(std::uint8_t reportId, std::uint16_t length) {
    const std::lock_guard lock(mutex_);
    // A new length changes which requests checkLength accepts and what the generated table holds;
    // 0 makes the id unknown.
    lengths_[reportId] = length;
    if (auto found = contents_.find(reportId); found != contents_.end()) {
        // Stored contents keep their bytes, truncated or padded with zeros, rather than being
        // reset as contents() would do.
        found->second.resize(std::max<std::size_t>(length, 1), 0);
    }
}

void FakePad::exposeReportLengthTable(bool exposed) {
    const std::lock_guard lock(mutex_);
    lengthTableExposed_ = exposed;
}

ReportLengths FakePad::reportLengths() const {
    const std::lock_guard lock(mutex_);
    return lengths_;
}

void FakePad::setSupportsWrite(bool supported) {
    const std::lock_guard lock(mutex_);
    supportsWrite_ = supported;
}

void FakePad::setProductId(std::uint16_t productId) {
    const std::lock_guard lock(mutex_);
    productId_ = productId;
}

void FakePad::failGet(std::exception_ptr failure, std::size_t nth,
                      std::optional<std::uint8_t> reportId) {
    // Counting starts at 1 for the next matching request; 0 is refused before the lock is taken.
    if (nth == 0) {
        throw std::invalid_argument("FakePad: the first request is number 1");
    }
    const std::lock_guard lock(mutex_);
    getFailures_.push_back({std::move(failure), nth, reportId});
}

void FakePad::failSet(std::exception_ptr failure, std::size_t nth,
                      std::optional<std::uint8_t> reportId) {
    if (nth == 0) {
        throw std::invalid_argument("FakePad: the first request is number 1");
    }
    const std::lock_guard lock(mutex_);
    setFailures_.push_back({std::move(failure), nth, reportId});
}

void FakePad::failWrite(std::exception_ptr failure, std::size_t nth) {
    if (nth == 0) {
        throw std::invalid_argument("FakePad: the first request is number 1");
    }
    const std::lock_guard lock(mutex_);
    writeFailures_.push_back({std::move(failure), nth, std::nullopt});
}

std::size_t FakePad::getCount(std::uint8_t reportId) const {
    const std::lock_guard lock(mutex_);
    return getCounts_[reportId];
}

std::size_t FakePad::setCount(std::uint8_t reportId) const {
    const std::lock_guard lock(mutex_);
    return setCounts_[reportId];
}

std::vector<FakePad::SetRecord> FakePad::sets() const {
    const std::lock_guard lock(mutex_);
    return sets_;
}

std::vector<Report> FakePad::writes() const {
    const std::lock_guard lock(mutex_);
    return writes_;
}

std::vector<std::uint8_t> FakePad::imageBlockData() const {
    const std::lock_guard lock(mutex_);
    std::vector<std::uint8_t> data;
    for (const auto& record : sets_) {
        if (record.reportId() == ReportId::ImageDataBlock) {
            // This uses the same low-byte-first length that set checked, so each slice lies within
            // its own report.
            const std::size_t length = record.report[1] | (record.report[2] << 8);
            data.insert(data.end(), record.report.begin() + 3,
                        record.report.begin() + 3 + static_cast<std::ptrdiff_t>(length));
        }
    }
    return data;
}

std::size_t FakePad::disconnectCount() const {
    const std::lock_guard lock(mutex_);
    return disconnectCount_;
}

void FakePad::clearRecords() {
    const std::lock_guard lock(mutex_);
    // Scripts, planned failures, report contents and disconnectCount are all left as they are.
    getCounts_.fill(0);
    setCounts_.fill(0);
    sets_.clear();
    writes_.clear();
}

} // namespace Tabrix::Kiv::Testing
