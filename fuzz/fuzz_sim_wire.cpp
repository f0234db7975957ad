// The simulator's framed messages: whatever a peer sends, decoding ends in a frame, a
// WireError or a wait for more bytes.

#include "utility/cpp/platform/sim/SimWire.h"

#include <cstddef>
#include <cstdint>

using namespace Tabrix::Platform::SimWire;

namespace {

template <typename Decode> void attempt(const Frame& frame, Decode decode) {
    try {
        Reader in(frame.payload);
        decode(in);
        in.end();
    } catch (const WireError&) {
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FrameDecoder decoder;
    // Fed in two pieces, so frames that straddle reads are exercised too.
    const std::size_t half = size / 2;
    try {
        for (const auto piece : {std::span(data, half), std::span(data + half, size - half)}) {
            decoder.feed(piece);
            while (auto frame = decoder.next()) {
                attempt(*frame, [](Reader& in) {
                    in.u32();
                    readDeviceList(in);
                });
                attempt(*frame, [](Reader& in) { readOpenRequest(in); });
                attempt(*frame, [](Reader& in) { readPipeLayout(in); });
                attempt(*frame, [](Reader& in) {
                    in.u32();
                    in.u64();
                    readHidFacts(in);
                });
                attempt(*frame, [](Reader& in) {
                    readSetupPacket(in);
                    in.bytes(0xFFFF);
                });
                attempt(*frame, [](Reader& in) {
                    in.u32();
                    in.wideList();
                });
                attempt(*frame, [](Reader& in) {
                    in.guid();
                    in.wide();
                });
            }
        }
    } catch (const WireError&) {
    }
    return 0;
}
