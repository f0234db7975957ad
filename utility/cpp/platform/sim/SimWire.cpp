/*
 * Defines the single wire encoding shared by both ends. Writer appends little-endian numbers,
 * count-prefixed byte strings, wide strings and lists to a growing buffer. Reader walks a received
 * payload with bounds checks and throws WireError on any overrun, oversize count or invalid value.
 * encodeFrame wraps a payload in the length and body header, and FrameDecoder buffers stream bytes
 * until whole frames can be cut from them. Each message's write and read functions must keep the
 * same field order, and the readers add the range checks.
 */
#include "utility/cpp/platform/sim/SimWire.h"

namespace Tabrix::Platform::SimWire {

bool isPipeRequest(Type type) noexcept {
    switch (type) {
    case Type::openPipes:
    case Type::attachPipeReads:
    case Type::writePipe:
    case Type::readPipe:
    case Type::controlTransfer:
    case Type::resetPipe:
    case Type::abortPipe:
    case Type::flushPipe:
        return true;
    default:
        return false;
    }
}

// Must list the same values as the Type enum, because FrameDecoder rejects any other type byte and
// ends the stream.
bool isKnownType(std::uint8_t type) noexcept {
    return type == 1 || type == 16 || type == 17 || type == 20 || type == 21 ||
           (type >= 32 && type <= 39) || (type >= 64 && type <= 66);
}

Writer& Writer::u8(std::uint8_t value) {
    out_.push_back(value);
    return *this;
}
Writer& Writer::u16(std::uint16_t value) {
    // Low byte first, so 0x1234 goes out as 0x34, 0x12.
    out_.push_back(static_cast<std::uint8_t>(value & 0xFF));
    out_.push_back(static_cast<std::uint8_t>(value >> 8));
    return *this;
}
Writer& Writer::u32(std::uint32_t value) {
    for (int shift = 0; shift < 32; shift += 8) {
        out_.push_back(static_cast<std::uint8_t>((value >> shift) & 0xFF));
    }
    return *this;
}
Writer& Writer::u64(std::uint64_t value) {
    for (int shift = 0; shift < 64; shift += 8) {
        out_.push_back(static_cast<std::uint8_t>((value >> shift) & 0xFF));
    }
    return *this;
}
Writer& Writer::bytes(std::span<const std::uint8_t> data) {
    u32(static_cast<std::uint32_t>(data.size()));
    out_.insert(out_.end(), data.begin(), data.end());
    return *this;
}
// Every code unit takes four bytes whatever the width of wchar_t, so "ab" encodes as a count of 2
// followed by 8 bytes, 12 in all.
Writer& Writer::wide(const std::wstring& text) {
    u32(static_cast<std::uint32_t>(text.size()));
    for (const wchar_t unit : text) {
        u32(static_cast<std::uint32_t>(unit));
    }
    return *this;
}
// Sixteen bytes: the three numeric fields little-endian, then data4's eight bytes in their own
// order.
Writer& Writer::guid(const Guid& value) {
    u32(value.data1).u16(value.data2).u16(value.data3);
    out_.insert(out_.end(), value.data4.begin(), value.data4.end());
    return *this;
}
Writer& Writer::wideList(const std::vector<std::wstring>& texts) {
    u32(static_cast<std::uint32_t>(texts.size()));
    for (const auto& text : texts) {
        wide(text);
    }
    return *this;
}

std::span<const std::uint8_t> Reader::take(std::size_t count) {
    // Compares against the bytes remaining rather than computing at_ + count, so a huge count
    // cannot wrap around; at_ never passes the end.
    if (count > data_.size() - at_) {
        throw WireError("message is shorter than its contents");
    }
    const auto part = data_.subspan(at_, count);
    at_ += count;
    return part;
}
std::uint8_t Reader::u8() {
    return take(1)[0];
}
std::uint16_t Reader::u16() {
    const auto b = take(2);
    return static_cast<std::uint16_t>(b[0] | (b[1] << 8));
}
std::uint32_t Reader::u32() {
    const auto b = take(4);
    return std::uint32_t{b[0]} | (std::uint32_t{b[1]} << 8) | (std::uint32_t{b[2]} << 16) |
           (std::uint32_t{b[3]} << 24);
}
std::uint64_t Reader::u64() {
    // The low half is read into its own variable first because the order in which operands of |
    // are evaluated is unspecified, and swapping the halves would corrupt the value.
    const std::uint64_t low = u32();
    return low | (std::uint64_t{u32()} << 32);
}
bool Reader::boolean() {
    const auto value = u8();
    // Any byte other than 0 or 1 is rejected, so each flag has exactly one encoding.
    if (value > 1) {
        throw WireError("flag is neither 0 nor 1");
    }
    return value == 1;
}
std::vector<std::uint8_t> Reader::bytes(std::size_t maxLength) {
    const auto length = u32();
    // The declared length is checked against the caller's limit before take checks it against the
    // bytes actually present.
    if (length > maxLength) {
        throw WireError("byte string of " + std::to_string(length) + " exceeds " +
                        std::to_string(maxLength));
    }
    const auto part = take(length);
    return {part.begin(), part.end()};
}
std::wstring Reader::wide() {
    const auto length = u32();
    if (length > maxStringUnits) {
        throw WireError("string too long");
    }
    // Each unit needs four bytes, so a count of 1000 requires 4000 remaining bytes; checking this
    // before reserve stops a bogus count from forcing a large allocation.
    if (std::size_t{length} * 4 > data_.size() - at_) {
        throw WireError("message is shorter than its contents");
    }
    std::wstring text;
    text.reserve(length);
    for (std::uint32_t i = 0; i < length; ++i) {
        const auto unit = u32();
        // Zero and values above the Unicode range are rejected.
        if (unit == 0 || unit > 0x10FFFF) {
            throw WireError("string holds an invalid character");
        }
        text.push_back(static_cast<wchar_t>(unit));
    }
    return text;
}
Guid Reader::guid() {
    Guid value;
    value.data1 = u32();
    value.data2 = u16();
    value.data3 = u16();
    const auto tail = take(8);
    std::copy(tail.begin(), tail.end(), value.data4.begin());
    return value;
}
// itemSize is the smallest encoding one item can have, so a count that could not fit in the
// remaining bytes fails before any vector is sized from it.
std::size_t Reader::count(std::size_t itemSize) {
    const auto items = u32();
    if (items > maxListItems || std::size_t{items} * itemSize > data_.size() - at_) {
        throw WireError("list count exceeds the message");
    }
    return items;
}
std::vector<std::wstring> Reader::wideList() {
    // An empty string still costs its 4-byte count, hence 4 as the minimum item size.
    const auto items = count(4);
    std::vector<std::wstring> texts;
    texts.reserve(items);
    for (std::size_t i = 0; i < items; ++i) {
        texts.push_back(wide());
    }
    return texts;
}
void Reader::end() const {
    if (at_ != data_.size()) {
        throw WireError("message has " + std::to_string(data_.size() - at_) + " extra bytes");
    }
}

// The length field counts the 5-byte body header plus the payload, so a 3-byte payload gives a
// length of 8 and a 12-byte frame.
std::vector<std::uint8_t> encodeFrame(Type type, std::uint32_t sequence,
                                      std::span<const std::uint8_t> payload) {
    if (payload.size() > maxFrameBody - bodyHeaderSize) {
        throw WireError("message too large to send");
    }
    Writer out;
    out.u32(static_cast<std::uint32_t>(bodyHeaderSize + payload.size()))
        .u8(static_cast<std::uint8_t>(type))
        .u32(sequence);
    auto frame = out.take();
    frame.insert(frame.end(), payload.begin(), payload.end());
    return frame;
}

void FrameDecoder::feed(std::span<const std::uint8_t> data) {
    // When every buffered byte has already been consumed, the buffer is emptied before appending
    // so it does not keep old frames.
    if (start_ > 0 && start_ == buffer_.size()) {
        buffer_.clear();
        start_ = 0;
    }
    buffer_.insert(buffer_.end(), data.begin(), data.end());
}

// Returns nothing until a whole frame is buffered, but rejects a bad length or type byte as soon
// as those bytes arrive rather than waiting for up to maxFrameBody bytes.
std::optional<Frame> FrameDecoder::next() {
    const std::span<const std::uint8_t> pending(buffer_.data() + start_, buffer_.size() - start_);
    if (pending.size() < frameHeaderSize) {
        return std::nullopt;
    }
    Reader header(pending.first(frameHeaderSize));
    const auto bodyLength = header.u32();
    if (bodyLength < bodyHeaderSize || bodyLength > maxFrameBody) {
        throw WireError("frame length " + std::to_string(bodyLength) + " out of range");
    }
    // The type byte is checked on its own as soon as it is present, ahead of the full body.
    if (pending.size() >= frameHeaderSize + 1 && !isKnownType(pending[frameHeaderSize])) {
        throw WireError("unknown message type " + std::to_string(pending[frameHeaderSize]));
    }
    if (pending.size() < frameHeaderSize + bodyLength) {
        return std::nullopt;
    }
    Reader body(pending.subspan(frameHeaderSize, bodyLength));
    Frame frame;
    frame.type = static_cast<Type>(body.u8());
    frame.sequence = body.u32();
    const auto payload =
        pending.subspan(frameHeaderSize + bodyHeaderSize, bodyLength - bodyHeaderSize);
    frame.payload.assign(payload.begin(), payload.end());
    // Consumed frames stay in the buffer; start_ marks where the unread bytes begin.
    start_ += frameHeaderSize + bodyLength;
    // Keep the buffer from growing without end on a long stream of frames.
    if (start_ > 1 << 20 && start_ * 2 > buffer_.size()) {
        buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(start_));
        start_ = 0;
    }
    return frame;
}

void write(Writer& out, const std::vector<DeviceFacts>& devices) {
    out.u32(static_cast<std::uint32_t>(devices.size()));
    for (const auto& device : devices) {
        out.u32(device.port)
            .wide(device.serial)
            .u16(device.vendorId)
            .u16(device.productId)
            .u16(device.release)
            .u32(static_cast<std::uint32_t>(device.power));
        out.u32(static_cast<std::uint32_t>(device.interfaces.size()));
        for (const auto& interface : device.interfaces) {
            out.u8(interface.number)
                .u8(interface.usbClass)
                .guid(interface.interfaceClass)
                .wide(interface.path);
        }
    }
}
// 22 is the smallest encoded device: port 4, serial count 4, three 16-bit ids 6, power 4,
// interface count 4. An interface is also at least 22: number 1, class 1, GUID 16, path count 4.
std::vector<DeviceFacts> readDeviceList(Reader& in) {
    // The host numbers a device's nodes from its port: port << 12 and up.
    constexpr std::uint32_t maxPort = 0xFFFFF;
    constexpr std::size_t maxInterfaces = 32;
    std::vector<DeviceFacts> devices(in.count(22));
    for (auto& device : devices) {
        device.port = in.u32();
        // Port 0 is rejected, and 0xFFFFF is the largest port whose value shifted left by 12 still
        // fits in 32 bits (0xFFFFF000).
        if (device.port == 0 || device.port > maxPort) {
            throw WireError("device port " + std::to_string(device.port) + " out of range");
        }
        device.serial = in.wide();
        device.vendorId = in.u16();
        device.productId = in.u16();
        device.release = in.u16();
        const auto power = in.u32();
        // Unlike the other fields, an out-of-range power value is not an error; it becomes
        // unspecified.
        device.power = power <= 4 ? static_cast<PowerState>(power) : PowerState::unspecified;
        const auto interfaces = in.count(22);
        if (interfaces > maxInterfaces) {
            throw WireError("more interfaces than a device can have");
        }
        device.interfaces.resize(interfaces);
        for (std::size_t i = 0; i < interfaces; ++i) {
            auto& interface = device.interfaces[i];
            interface.number = in.u8();
            // Requires strictly ascending numbers, so a repeated interface number is rejected as
            // well.
            if (i > 0 && interface.number <= device.interfaces[i - 1].number) {
                throw WireError("interfaces out of order");
            }
            interface.usbClass = in.u8();
            interface.interfaceClass = in.guid();
            interface.path = in.wide();
        }
    }
    return devices;
}

void write(Writer& out, const OpenRequest& request) {
    out.wide(request.path).boolean(request.exclusive);
}
OpenRequest readOpenRequest(Reader& in) {
    OpenRequest request;
    request.path = in.wide();
    request.exclusive = in.boolean();
    return request;
}

void write(Writer& out, const HidFacts& facts) {
    out.u16(facts.attributes.vendorId)
        .u16(facts.attributes.productId)
        .u16(facts.attributes.versionNumber)
        .bytes(facts.reportDescriptor);
}
HidFacts readHidFacts(Reader& in) {
    HidFacts facts;
    facts.attributes.vendorId = in.u16();
    facts.attributes.productId = in.u16();
    facts.attributes.versionNumber = in.u16();
    // The descriptor is capped at maxReportDescriptor before it is handed to the descriptor
    // parser.
    facts.reportDescriptor = in.bytes(maxReportDescriptor);
    return facts;
}

void write(Writer& out, const PipeLayout& layout) {
    const auto& d = layout.interface;
    out.u8(d.bInterfaceNumber)
        .u8(d.bAlternateSetting)
        .u8(d.bNumEndpoints)
        .u8(d.bInterfaceClass)
        .u8(d.bInterfaceSubClass)
        .u8(d.bInterfaceProtocol);
    // Each pipe is written as type, id, a 16-bit packet size and interval, 5 bytes, which is the
    // minimum readPipeLayout passes to count.
    out.u32(static_cast<std::uint32_t>(layout.pipes.size()));
    for (const auto& pipe : layout.pipes) {
        out.u8(static_cast<std::uint8_t>(pipe.PipeType))
            .u8(pipe.PipeId)
            .u16(pipe.MaximumPacketSize)
            .u8(pipe.Interval);
    }
}
PipeLayout readPipeLayout(Reader& in) {
    PipeLayout layout;
    auto& d = layout.interface;
    d.bInterfaceNumber = in.u8();
    d.bAlternateSetting = in.u8();
    d.bNumEndpoints = in.u8();
    d.bInterfaceClass = in.u8();
    d.bInterfaceSubClass = in.u8();
    d.bInterfaceProtocol = in.u8();
    const auto items = in.count(5);
    // Checked after count, which has already confirmed that the pipes fit in the remaining bytes.
    if (items > 32) {
        throw WireError("more pipes than an interface can have");
    }
    layout.pipes.resize(items);
    for (auto& pipe : layout.pipes) {
        const auto type = in.u8();
        // Only values 0 to 3 are accepted before the cast, so every UsbdPipeType that is built
        // comes from a known value.
        if (type > 3) {
            throw WireError("unknown pipe type");
        }
        pipe.PipeType = static_cast<UsbdPipeType>(type);
        pipe.PipeId = in.u8();
        pipe.MaximumPacketSize = in.u16();
        pipe.Interval = in.u8();
    }
    return layout;
}

void write(Writer& out, const SetupPacket& setup) {
    // Eight bytes in the field order of a USB setup packet: 1 + 1 + 2 + 2 + 2.
    out.u8(setup.RequestType).u8(setup.Request).u16(setup.Value).u16(setup.Index).u16(setup.Length);
}
SetupPacket readSetupPacket(Reader& in) {
    SetupPacket setup;
    setup.RequestType = in.u8();
    setup.Request = in.u8();
    setup.Value = in.u16();
    setup.Index = in.u16();
    setup.Length = in.u16();
    return setup;
}

} // namespace Tabrix::Platform::SimWire
