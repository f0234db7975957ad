#pragma once

#include "sdk/protocol/Protocol.h"
#include "sdk/usb/Interface.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace Tabrix::Kiv::Testing {

// A scripted pad behind the transport contract, connected from construction.
//
// It answers every Get of a report it knows with exactly the report's length, records every
// Set and bulk write in order, and steps through a script of status codes: one code per
// Status read, the last one repeating. Accepted Sets can replace the script (StartImageData
// moves the pad to `image`, EndImageData, EraseScreen and Reset back to `ready`), so that a
// test can make a command take a few busy reads or never finish.
//
// A request the pad does not understand (an unknown report, a wrong length) raises
// std::invalid_argument or std::length_error naming it: that is a fault of the caller, not a
// device condition. Every member is safe to call from several threads.
class FakePad : public Interface {
public:
    struct SetRecord {
        Report report; // as sent: byte 0 is the id
        // The status code of the last Status read before this Set; none before the first read.
        std::optional<std::uint8_t> lastStatusRead;

        std::uint8_t reportId() const { return report.at(0); }
    };

    FakePad();
    ~FakePad() override;

    // Transport contract.
    void disconnect() override;
    bool isConnected() const override;
    void get(std::uint8_t* buffer, std::uint32_t length) override;
    void set(const std::uint8_t* buffer, std::uint32_t length) override;
    bool supportsWrite() const override;
    void write(const std::uint8_t* data, std::uint32_t length) override;
    bool getReportCountLengths(ReportLengths& lengths) override;
    std::uint16_t getProductId() override;

    // Connection. `connect` opens again after `disconnect`. `unplug` makes the pad leave the
    // bus: every later device operation raises device_removed_error, and the reader's failure
    // reaches the subscribed queues; the transport still counts as connected until it is
    // disconnected, as a real one does.
    void connect();
    void unplug();

    // Status. Codes are consumed one per Status read; the last one repeats. An empty script
    // is refused with std::invalid_argument.
    void scriptStatus(std::vector<std::uint8_t> codes);
    // Replaces the script whenever a Set of `reportId` is accepted.
    void scriptStatusAfterSet(std::uint8_t reportId, std::vector<std::uint8_t> codes);
    void setLastResultCode(std::uint8_t code);

    // Contents of the Get reports. `setReportContents` takes the bytes after the id; the rest
    // of the report is zero. The typed setters lay the values out as the pad does.
    void setReportContents(std::uint8_t reportId, std::span<const std::uint8_t> bytes);
    void setInformation(std::string_view modelName, std::uint8_t firmwareMajor,
                        std::uint8_t firmwareMinor, std::uint8_t secureIc = 0,
                        std::array<std::uint8_t, 4> secureIcVersion = {});
    void setCapability(const Protocol::Capability& capability);
    void setUid(std::uint32_t uid);
    void setUid2(std::string_view uid2);
    void setEserial(std::string_view eserial);
    void setEncryptionV1Data(const std::array<std::uint8_t, 16>& data);
    void setEncryptionV2Data(std::span<const std::uint8_t> bytes);

    // The pad's own report lengths (id byte included, 0: the pad does not know the report).
    // They decide which Gets and Sets it accepts, fill report 0xFF and, while exposed, are
    // what getReportCountLengths answers, unless report 0xFF was given contents of its own. The
    // named reports of the library are known from the start; ImageDataBlock Sets may always be 256
    // or 2560 bytes long.
    void setReportLength(std::uint8_t reportId, std::uint16_t length);
    void exposeReportLengthTable(bool exposed);
    ReportLengths reportLengths() const;

    void setSupportsWrite(bool supported);
    void setProductId(std::uint16_t productId);

    // Failure injection: the nth matching request from now (1: the next one) raises
    // `failure` instead of reaching the pad; later ones succeed again. With a report id only
    // requests for that report count.
    void failGet(std::exception_ptr failure, std::size_t nth = 1,
                 std::optional<std::uint8_t> reportId = {});
    void failSet(std::exception_ptr failure, std::size_t nth = 1,
                 std::optional<std::uint8_t> reportId = {});
    void failWrite(std::exception_ptr failure, std::size_t nth = 1);

    // Records. Counts include requests that failed.
    std::size_t getCount(std::uint8_t reportId) const;
    std::size_t setCount(std::uint8_t reportId) const;
    std::vector<SetRecord> sets() const;
    std::vector<Report> writes() const;
    // The data bytes of every accepted ImageDataBlock, joined in order.
    std::vector<std::uint8_t> imageBlockData() const;
    std::size_t disconnectCount() const;
    void clearRecords();

private:
    struct PlannedFailure {
        std::exception_ptr failure;
        std::size_t remaining;
        std::optional<std::uint8_t> reportId;
    };
    enum class Request { get, set, write };

    void checkReachable(std::uint8_t reportId, Request request);
    void checkLength(std::uint8_t reportId, std::uint32_t length, Request request) const;
    Report answer(std::uint8_t reportId);
    Report& contents(std::uint8_t reportId);

    mutable std::mutex mutex_;
    bool connected_ = true;
    bool unplugged_ = false;
    bool supportsWrite_ = false;
    bool lengthTableExposed_ = true;
    std::uint16_t productId_ = 0x00A1;
    std::uint8_t lastResultCode_ = 0;
    std::deque<std::uint8_t> statusScript_{0};
    std::optional<std::uint8_t> lastStatusRead_;
    std::map<std::uint8_t, std::vector<std::uint8_t>> statusAfterSet_;
    ReportLengths lengths_{};
    std::map<std::uint8_t, Report> contents_;
    std::vector<PlannedFailure> getFailures_;
    std::vector<PlannedFailure> setFailures_;
    std::vector<PlannedFailure> writeFailures_;
    std::array<std::size_t, 256> getCounts_{};
    std::array<std::size_t, 256> setCounts_{};
    std::vector<SetRecord> sets_;
    std::vector<Report> writes_;
    std::size_t disconnectCount_ = 0;
};

} // namespace Tabrix::Kiv::Testing
