#pragma once

// The messages between kivsim and the simulator backend of the platform seam, and their one
// encoding. Both sides use this file; neither trusts a size the other sends.
//
// kivsim plays the devices, as the kernel and the pads would: the wire carries facts about
// devices and the traffic to and from them, never what a host works out. The backend numbers
// the device nodes, walks the tree, writes hardware and instance ids and parses report
// descriptors itself, as the Linux backend does from sysfs and hidraw.
//
// A frame is a 32-bit little-endian body length, then the body: a type byte, a 32-bit
// sequence number (a reply carries its request's) and the payload. Numbers are
// little-endian; byte strings and lists carry a 32-bit count first; wide strings travel as
// 32-bit code units.
//
// The host (the backend) asks, kivsim answers each request with one `reply`: a 32-bit Code,
// then, when it is ok, the fields below.
//
//   request          asks with                       reply after an ok code
//   listDevices      -                               the devices present: DeviceFacts
//   openHid          path, exclusive                 session token, HidFacts: the ids and the
//                                                    raw report descriptor
//   attachInput      token                           - (this connection now gets the pushes)
//   getFeature       report id, length               the report, id first
//   setFeature       the report, id first            -
//   openPipes        path, exclusive                 session token, PipeLayout
//   attachPipeReads  token                           - (this connection now carries reads)
//   writePipe        endpoint, bytes                 how many the device took
//   readPipe         endpoint, most bytes            the bytes, once the device sends some
//   controlTransfer  SetupPacket, OUT bytes          bytes moved, IN bytes
//   resetPipe        endpoint                        - (the endpoint's halt is cleared)
//   abortPipe        endpoint                        - (its transfers under way end with 995)
//   flushPipe        endpoint                        -
//
// kivsim pushes, unasked, on an attached input connection: `inputReport` (one report as the
// device sent it, id first) and `gone` (the device has left; nothing follows). Arrivals and
// removals are also told by DIR/devices, which kivsim replaces whenever a device arrives or
// leaves: a host that watches the directory lists the devices again.
//
// Connections: each listDevices uses a connection of its own; an opened HID device holds one
// connection for requests and one on which kivsim pushes its input reports; opened USB pipes
// hold one connection, and one more for reads once the first read comes. Closing a
// connection releases what it opened.

#include "utility/cpp/platform/Platform.h"

#include <cstdint>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

namespace Tabrix::Platform::SimWire {

// Files in a simulator directory.
inline constexpr const char* deviceSocketName = "sim.sock";
inline constexpr const char* controlSocketName = "control.sock";
inline constexpr const char* lockFileName = "kivsim.lock";
// The present pads, one line each ("name hid-path [bulk-path]"), replaced by a rename
// whenever a pad arrives or leaves: a watcher of the directory learns of device changes.
inline constexpr const char* devicesFileName = "devices";

inline constexpr std::uint32_t maxFrameBody = 256 * 1024;
inline constexpr std::size_t maxBulkChunk = 64 * 1024; // bulk writes travel in pieces
inline constexpr std::size_t maxStringUnits = 4096;
inline constexpr std::size_t maxListItems = 4096;
inline constexpr std::size_t maxReportDescriptor = 4096; // the kernel's HID_MAX_DESCRIPTOR_SIZE
inline constexpr std::size_t frameHeaderSize = 4;
inline constexpr std::size_t bodyHeaderSize = 5;

enum class Type : std::uint8_t {
    // the bus
    listDevices = 1,
    // HID device
    openHid = 16,
    attachInput = 17,
    getFeature = 20,
    setFeature = 21,
    // USB pipes
    openPipes = 32,
    writePipe = 33,
    readPipe = 34,
    controlTransfer = 35,
    resetPipe = 36,
    abortPipe = 37,
    flushPipe = 38,
    attachPipeReads = 39, // a second connection for pipe reads, so they never hold up writes
    // kivsim to client
    reply = 64,
    inputReport = 65,
    gone = 66,
};

bool isKnownType(std::uint8_t type) noexcept;
// The requests of opened USB pipes (the open itself included).
bool isPipeRequest(Type type) noexcept;

// The codes a reply carries: win32api numbers. One table, the same numbers as the Linux backend:
// whatever a pad refuses over HID (an id it does not know, a wrong length, a status that does not
// allow it) is a stalled control transfer there, ERROR_GEN_FAILURE as the HID driver has it; on the
// pipes a stall and a gone device keep the distinct numbers of Platform.h.
namespace Code {
inline constexpr std::uint32_t ok = 0;
inline constexpr std::uint32_t missingPath = 2;    // no such interface (now)
inline constexpr std::uint32_t held = 32;          // sharing violation
inline constexpr std::uint32_t refused = 31;       // the pad stalled the request
inline constexpr std::uint32_t unknownReport = 31; // an id the pad does not know
inline constexpr std::uint32_t wrongLength = 31;   // a length that is not the report's
inline constexpr std::uint32_t shortAnswer = 31;   // fewer bytes than the report holds
inline constexpr std::uint32_t timeout = 121;      // the pad did not answer in time
inline constexpr std::uint32_t hidGone = 1167;     // the HID device has left the bus
inline constexpr std::uint32_t pipeGone = 31;      // the USB device has left the bus
inline constexpr std::uint32_t pipeStalled = 23;   // the endpoint stalled and stays halted
inline constexpr std::uint32_t aborted = 995;      // a pipe transfer ended by an abort
inline constexpr std::uint32_t badRequest = 87;    // a request the device cannot take
} // namespace Code

class WireError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class Writer {
public:
    Writer& u8(std::uint8_t value);
    Writer& u16(std::uint16_t value);
    Writer& u32(std::uint32_t value);
    Writer& u64(std::uint64_t value);
    Writer& boolean(bool value) { return u8(value ? 1 : 0); }
    Writer& bytes(std::span<const std::uint8_t> data);
    Writer& wide(const std::wstring& text);
    Writer& guid(const Guid& value);
    Writer& wideList(const std::vector<std::wstring>& texts);
    [[nodiscard]] std::vector<std::uint8_t> take() { return std::move(out_); }

private:
    std::vector<std::uint8_t> out_;
};

// Reads a payload; WireError for any read past its end or a count beyond its limit.
class Reader {
public:
    explicit Reader(std::span<const std::uint8_t> data) : data_(data) {}
    std::uint8_t u8();
    std::uint16_t u16();
    std::uint32_t u32();
    std::uint64_t u64();
    bool boolean();
    std::vector<std::uint8_t> bytes(std::size_t maxLength);
    std::wstring wide();
    Guid guid();
    std::vector<std::wstring> wideList();
    // A count of list items that are each at least `itemSize` bytes long.
    std::size_t count(std::size_t itemSize);
    // WireError when bytes are left over.
    void end() const;

private:
    std::span<const std::uint8_t> take(std::size_t count);
    std::span<const std::uint8_t> data_;
    std::size_t at_ = 0;
};

struct Frame {
    Type type = Type::reply;
    std::uint32_t sequence = 0;
    std::vector<std::uint8_t> payload;
};

std::vector<std::uint8_t> encodeFrame(Type type, std::uint32_t sequence,
                                      std::span<const std::uint8_t> payload);

// Cuts a byte stream into frames. WireError for a body length out of range or an unknown
// type: the stream cannot be trusted after that and the connection should end.
class FrameDecoder {
public:
    void feed(std::span<const std::uint8_t> data);
    std::optional<Frame> next();
    [[nodiscard]] std::size_t buffered() const noexcept { return buffer_.size() - start_; }

private:
    std::vector<std::uint8_t> buffer_;
    std::size_t start_ = 0;
};

// ---- message payloads ---------------------------------------------------------------------

inline constexpr std::uint8_t usbClassHid = 0x03; // bInterfaceClass of a HID interface

// One interface of a device, as the kernel and the udev database show it.
struct InterfaceFacts {
    std::uint8_t number = 0;   // bInterfaceNumber
    std::uint8_t usbClass = 0; // bInterfaceClass: usbClassHid, or 0xFF for a vendor interface
    Guid interfaceClass;       // the device interface class it is registered in
    std::wstring path;         // what the host opens
};

// One device on kivsim's bus.
struct DeviceFacts {
    std::uint32_t port = 0; // its place on the bus, from 1; kept when it leaves and comes back
    std::wstring serial;    // its serial number string
    std::uint16_t vendorId = 0;
    std::uint16_t productId = 0;
    std::uint16_t release = 0;
    PowerState power = PowerState::D0;      // what its power management reports
    std::vector<InterfaceFacts> interfaces; // by ascending interface number
};
void write(Writer& out, const std::vector<DeviceFacts>& devices);
std::vector<DeviceFacts> readDeviceList(Reader& in);

struct OpenRequest {
    std::wstring path;
    bool exclusive = false;
};
void write(Writer& out, const OpenRequest& request);
OpenRequest readOpenRequest(Reader& in);

// What a HID device tells the host about itself when it is opened, as the kernel hands it to a
// hidraw reader: its ids and its raw report descriptor, which the host parses itself.
struct HidFacts {
    HidAttributes attributes;
    std::vector<std::uint8_t> reportDescriptor; // at most maxReportDescriptor bytes
};
void write(Writer& out, const HidFacts& facts);
HidFacts readHidFacts(Reader& in);

struct PipeLayout {
    UsbInterfaceDescriptor interface;
    std::vector<PipeInformation> pipes;
};
void write(Writer& out, const PipeLayout& layout);
PipeLayout readPipeLayout(Reader& in);

void write(Writer& out, const SetupPacket& setup);
SetupPacket readSetupPacket(Reader& in);

} // namespace Tabrix::Platform::SimWire
