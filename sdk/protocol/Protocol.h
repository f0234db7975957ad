#pragma once

#include "utility/cpp/Export.h"

#include "sdk/usb/Interface.h"

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <span>
#include <stop_token>

namespace Tabrix::Kiv {

enum class opDirection : std::uint16_t { Get = 0x0100, Set = 0x0200 };

// Report ids of the feature reports the tools read or write.
namespace ReportId {
inline constexpr std::uint8_t Status = 0x03;
inline constexpr std::uint8_t Reset = 0x04;
inline constexpr std::uint8_t Information = 0x08;
inline constexpr std::uint8_t Capability = 0x09;
inline constexpr std::uint8_t Uid = 0x0A;
inline constexpr std::uint8_t Uid2 = 0x0B;
inline constexpr std::uint8_t Eserial = 0x0F;
inline constexpr std::uint8_t EncryptionV1Data = 0x1A;
inline constexpr std::uint8_t EraseScreen = 0x20;
inline constexpr std::uint8_t StartImageData = 0x25;
inline constexpr std::uint8_t ImageDataBlock = 0x26;
inline constexpr std::uint8_t EndImageData = 0x27;
inline constexpr std::uint8_t PenReportMode = 0x32;
inline constexpr std::uint8_t EncryptionV2Data = 0x50;
inline constexpr std::uint8_t ReportLengthTable = 0xFF;
} // namespace ReportId

// Full lengths (id byte included) of the reports above.
namespace ReportLength {
inline constexpr std::uint32_t Status = 5;
inline constexpr std::uint32_t Reset = 2;
inline constexpr std::uint32_t Information = 17;
inline constexpr std::uint32_t Capability = 17;
inline constexpr std::uint32_t Uid = 5;
inline constexpr std::uint32_t Uid2 = 11;
inline constexpr std::uint32_t Eserial = 14;
inline constexpr std::uint32_t EncryptionV1Data = 17;
inline constexpr std::uint32_t EraseScreen = 2;
inline constexpr std::uint32_t StartImageData = 2;
inline constexpr std::uint32_t ImageDataBlockShort = 256;
inline constexpr std::uint32_t ImageDataBlockLong = 2560;
inline constexpr std::uint32_t EndImageData = 2;
inline constexpr std::uint32_t PenReportMode = 2;
inline constexpr std::uint32_t EncryptionV2Data = 17;
inline constexpr std::uint32_t ReportLengthTable = 512;
} // namespace ReportLength

// Byte 1 of the Reset report.
namespace ResetKind {
inline constexpr std::uint8_t soft = 0;
inline constexpr std::uint8_t hardware = 1;
} // namespace ResetKind

/// The catalogue: the mask of device statuses in which (reportId, direction) may start.
/// Throws std::logic_error for a pair the catalogue does not have.
KIV_EXPORT std::uint8_t statusMask(std::uint8_t reportId, opDirection direction);

/// Typed access to the feature reports of one transport; owns nothing.
class KIV_EXPORT Protocol {
public:
    /// The pad's state in the Status report: ready, taking a picture, busy, or unavailable.
    enum class Status : std::uint8_t {
        ready = 0x00,
        image = 0x01,
        busy2 = 0x02,
        busy3 = 0x03,
        busy4 = 0x04,
        busy5 = 0x05,
        unavailable = 0xFF,
    };

    /// The Status report: the pad's state and the result of its last operation.
    struct StatusReport {
        Status statusCode = Status::ready; ///< what the pad is doing
        std::uint8_t lastResultCode = 0;   ///< how its last operation ended
    };
    /// The Information report: model name and firmware versions.
    struct Information {
        std::array<char, 10> modelName{};              ///< zero-terminated
        std::uint8_t firmwareMajor = 0;                ///< shown in decimal
        std::uint8_t firmwareMinor = 0;                ///< shown in hexadecimal: 1.0a
        std::uint8_t secureIc = 0;                     ///< whether the pad has a secure chip
        std::array<std::uint8_t, 4> secureIcVersion{}; ///< that chip's version
    };
    /// The Capability report: the tablet's extent, the screen's size, rate, resolution and the
    /// picture encodings the pad takes.
    struct Capability {
        std::uint16_t tabletMaxX = 0;        ///< the largest PenSample::x
        std::uint16_t tabletMaxY = 0;        ///< the largest PenSample::y
        std::uint16_t tabletMaxPressure = 0; ///< the largest PenSample::pressure
        std::uint16_t screenWidth = 0;       ///< pixels; see checkedScreenSize
        std::uint16_t screenHeight = 0;      ///< pixels
        std::uint8_t maxReportRate = 0;      ///< pen reports per second at most
        std::uint16_t resolution = 0;        ///< tablet units per inch
        std::uint8_t encodingFlag = 0;       ///< the picture encodings; see chooseEncodingMode
    };
    /// The EncryptionV2Data report, field by field as the pad lays it out.
    struct EncryptionV2Data {
        std::uint8_t valueA = 0;
        std::uint8_t valueB = 0;
        std::uint8_t valueC = 0;
        std::array<std::uint8_t, 4> valueD{};
        std::uint8_t flagE = 0;
        std::uint8_t flagF = 0;
        std::uint8_t flagG = 0;
    };
    using Uid2 = std::array<char, 11>;    ///< zero-terminated
    using Eserial = std::array<char, 14>; ///< zero-terminated

    /// Data bytes one ImageDataBlock carries: the short report up to the first, the long one
    /// up to the second. The block length field and the id take the other three bytes.
    static constexpr std::uint32_t imageBlockShortCapacity = ReportLength::ImageDataBlockShort - 3;
    static constexpr std::uint32_t imageBlockLongCapacity = ReportLength::ImageDataBlockLong - 3;

    /// Works on `transport`, which must outlive it.
    explicit Protocol(Interface& transport) noexcept : interface_(&transport) {}

    /// The transport it was made on.
    Interface& transport() const noexcept { return *interface_; }

    ///@{
    /// Each call reads (get) or writes (set) the report of its name through the transport,
    /// whose failures come through as they are. None waits for the pad's status first: see
    /// ProtocolHelper::waitForStatusToSend.
    StatusReport getStatus();
    void setReset(std::uint8_t kind);
    Information getInformation();
    Capability getCapability();
    std::uint32_t getUid();
    Uid2 getUid2();
    Eserial getEserial();
    bool isEncryptionV1Set();
    EncryptionV2Data getEncryptionV2Data();
    void setEraseScreen();
    void setStartImageData(std::uint8_t encodingMode);
    /// std::range_error "length is out of range" for more than imageBlockLongCapacity bytes.
    void setImageDataBlock(std::span<const std::uint8_t> block);
    void setEndImageData();
    void setPenReportMode(std::uint8_t mode);
    ReportLengths getReportLengthTable();
    ///@}

private:
    Interface* interface_;
};

/// A wait or a picture transfer left because its caller asked it to stop (a signal, a time
/// limit of the program's own, a closing window) before the pad was done.
class KIV_EXPORT stopped_error : public runtime_error {
public:
    stopped_error() : runtime_error("stopped_error") {}
};

/// The bit of a status code in the catalogue masks; std::logic_error for other codes.
KIV_EXPORT std::uint8_t statusBit(Protocol::Status status);

namespace ProtocolHelper {

/// The pause between two status reads that every tool uses.
inline constexpr std::chrono::milliseconds statusRetryDelay{50};

/// How a wait pauses between two status reads. An empty one (the default) sleeps the calling
/// thread; a caller (a test) may observe or replace the pauses.
using Sleep = std::function<void(std::chrono::milliseconds)>;

/// 26 reads at most, with `retryDelay` before each read after the first; timeout_error
/// when the status never allows the operation.
KIV_EXPORT void waitForStatusToSend(Protocol& protocol, std::uint8_t reportId,
                                    opDirection direction, std::chrono::milliseconds retryDelay,
                                    const Sleep& sleep = {});
KIV_EXPORT void waitForReady(Protocol& protocol, std::chrono::milliseconds retryDelay,
                             const Sleep& sleep = {});
/// The same waits, left with stopped_error as soon as `stop` is asked for: before a read, and
/// during a pause when `sleep` is empty (a given `sleep` is called as it is, then `stop` seen).
KIV_EXPORT void waitForStatusToSend(Protocol& protocol, std::uint8_t reportId,
                                    opDirection direction, std::chrono::milliseconds retryDelay,
                                    const Sleep& sleep, std::stop_token stop);
KIV_EXPORT void waitForReady(Protocol& protocol, std::chrono::milliseconds retryDelay,
                             const Sleep& sleep, std::stop_token stop);

/// Device commands. Each leaves any wait before it to the caller, whose rule differs by tool.
/// Erase the screen, then wait until the pad is ready again.
KIV_EXPORT void eraseScreen(Protocol& protocol, std::chrono::milliseconds retryDelay,
                            const Sleep& sleep = {});
/// Restart the firmware state, then wait until the pad is ready again.
KIV_EXPORT void softReset(Protocol& protocol, std::chrono::milliseconds retryDelay,
                          const Sleep& sleep = {});
/// Restart the pad; it answers nothing afterwards, so nothing is awaited.
KIV_EXPORT void hardwareReset(Protocol& protocol);
/// Asks for the richest pen reports the pad has: timed and sequenced (mode 3), else timed (1).
/// A pad that refuses both still sends plain ones, so a refusal is no failure.
KIV_EXPORT void requestRichestPenReports(Protocol& protocol);

} // namespace ProtocolHelper

} // namespace Tabrix::Kiv
