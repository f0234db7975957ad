// Writes the fuzz targets' seed files from what kivsim's pads present and send, so the seeds
// are bytes a real session carried rather than typed guesses. fuzz/make-corpus.sh starts the
// kivsim this talks to (KIV_SIM_DIR) and gives its path:
//   kiv_make_fuzz_corpus KIVSIM OUTPUT_DIR
// Report descriptors come from the pad model kivsim presents them with; input reports, TLS
// answers and frames are read through the library from the running kivsim.

#include "sdk/protocol/Protocol.h"
#include "sdk/tls/Packets.h"
#include "sdk/tls/TlsInterface.h"
#include "sdk/usb/Discovery.h"
#include "sdk/usb/UsbInterface.h"
#include "sim/model/PadModel.h"
#include "utility/cpp/platform/sim/SimPlatform.h"

#include <QBuffer>
#include <QImage>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using namespace Tabrix;
using namespace Tabrix::Kiv;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

class SeedWriter {
public:
    explicit SeedWriter(fs::path root) : root_(std::move(root)) {}

    void write(const std::string& target, const std::string& name, const Bytes& bytes) const {
        const auto folder = root_ / target;
        fs::create_directories(folder);
        std::ofstream out(folder / name, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(bytes.data()),
                  static_cast<std::streamsize>(bytes.size()));
        if (!out) {
            throw std::runtime_error("cannot write " + (folder / name).string());
        }
    }

private:
    fs::path root_;
};

// Runs `kivsim ctl DIR ...`: the pad sends what it is told, as it would on its own.
class SimControl {
public:
    SimControl(std::string kivsim, std::string directory)
        : kivsim_(std::move(kivsim)), directory_(std::move(directory)) {}

    void run(const std::string& command) const {
        const auto line = kivsim_ + " ctl " + directory_ + " " + command + " >/dev/null";
        if (std::system(line.c_str()) != 0) {
            throw std::runtime_error("failed: " + line);
        }
    }

private:
    std::string kivsim_;
    std::string directory_;
};

std::string narrow(const std::wstring& text) {
    return {text.begin(), text.end()};
}

// The pad's name is the second part of a kivsim path: kivsim/NAME/hid.
std::string padName(const std::wstring& path) {
    const auto text = narrow(path);
    const auto first = text.find('/');
    const auto second = text.find('/', first + 1);
    return text.substr(first + 1, second - first - 1);
}

// Up to `count` reports from the queue, waiting at most a second for each.
std::vector<Report> take(InterfaceQueue& queue, std::size_t count) {
    std::vector<Report> reports;
    Report report;
    while (reports.size() < count &&
           queue.wait_pop_until(report, std::chrono::steady_clock::now() + 1s) ==
               std::cv_status::no_timeout) {
        reports.push_back(report);
    }
    return reports;
}

std::uint16_t packetType(const Report& packet) {
    return packet.size() < 6 ? 0 : static_cast<std::uint16_t>((packet[4] << 8) | packet[5]);
}

void writeDescriptors(const SeedWriter& seeds) {
    for (const auto& name : Kivsim::presetNames()) {
        for (const auto encryption :
             {Kivsim::Encryption::none, Kivsim::Encryption::v1, Kivsim::Encryption::v2}) {
            auto spec = Kivsim::preset(name);
            if (spec.kind == Kivsim::PadKind::tls) {
                continue; // no HID interface
            }
            spec.encryption = encryption;
            const Kivsim::PadModel pad(spec);
            const char* suffix[] = {"", "-v1", "-v2"};
            seeds.write("fuzz_hid_descriptor", name + suffix[static_cast<int>(encryption)],
                        pad.reportDescriptor());
        }
    }
}

// Pen reports in every mode the pad takes, an event, and a sealed report where the pad has
// them, as HID reads deliver them.
void writeHidReports(const SeedWriter& seeds, const SimControl& control,
                     Platform::Platform& platform) {
    for (const auto& device : getUsbPadDevices(platform.deviceTree())) {
        const auto pad = padName(device.fileName);
        UsbInterface hid(platform);
        if (const auto error = hid.connect(device, true)) {
            throw std::runtime_error("connect " + pad + ": " + error.message());
        }
        Protocol protocol(hid);
        auto queue = hid.interfaceQueue();
        for (const std::uint8_t mode : {0, 1, 3}) {
            try {
                protocol.setPenReportMode(mode);
            } catch (const std::exception&) {
                continue; // a mode this pad does not have
            }
            take(queue, 8); // reports of the mode before
            const auto reports = take(queue, 2);
            for (std::size_t i = 0; i < reports.size(); ++i) {
                seeds.write("fuzz_report_handler",
                            "hid-" + pad + "-mode" + std::to_string(mode) + "-" + std::to_string(i),
                            reports[i]);
            }
        }
        control.run("event " + pad + " 0102030405060708f9");
        for (const auto& report : take(queue, 16)) {
            if (report[0] == 0x99) {
                seeds.write("fuzz_report_handler", "hid-" + pad + "-event", report);
                break;
            }
        }
        if (pad == "sealed") {
            control.run("input " + pad + " 10" + std::string(32, 'a'));
            for (const auto& report : take(queue, 16)) {
                if (report[0] == 0x10) {
                    seeds.write("fuzz_report_handler", "hid-" + pad + "-sealed", report);
                    break;
                }
            }
        }
    }
}

class TlsCapture {
public:
    TlsCapture(const SeedWriter& seeds, TlsInterface& tls) : seeds_(seeds), tls_(tls) {}

    // Sends `packet` and keeps every packet that arrives until its answer, in order.
    void exchange(const std::string& name, const Report& packet) {
        auto queue =
            tls_.send(packet.data(), packet.size(), requestKeyOf(packet.data(), packet.size()),
                      std::chrono::steady_clock::now() + 10s);
        Report arrived;
        while (queue.wait_pop_until(arrived, std::chrono::steady_clock::now() + 2s) ==
               std::cv_status::no_timeout) {
            stream_.push_back(arrived);
            if (packetType(arrived) == PacketType::Answer) {
                seeds_.write("fuzz_tls_answer", name, arrived);
                return;
            }
        }
        throw std::runtime_error("no answer to " + name);
    }

    void keepFrames(const std::vector<Report>& frames) {
        stream_.insert(stream_.end(), frames.begin(), frames.end());
    }

    // The decrypted stream as it came, cut into records of several sizes (the first byte).
    void writeStreams() const {
        Bytes all;
        for (const auto& packet : stream_) {
            all.insert(all.end(), packet.begin(), packet.end());
        }
        constexpr std::size_t piece = 384;
        const std::uint8_t recordSizes[] = {0, 5, 15, 63};
        for (std::size_t at = 0, n = 0; at < all.size() && n < 4; at += piece, ++n) {
            // Cut at a packet boundary, so every file starts with a length field.
            Bytes stream{recordSizes[n]};
            std::size_t used = 0;
            std::size_t start = 0;
            for (const auto& packet : stream_) {
                if (start >= at && used + packet.size() <= piece) {
                    stream.insert(stream.end(), packet.begin(), packet.end());
                    used += packet.size();
                }
                start += packet.size();
            }
            seeds_.write("fuzz_tls_framer", "stream-" + std::to_string(n), stream);
        }
    }

private:
    const SeedWriter& seeds_;
    TlsInterface& tls_;
    std::vector<Report> stream_;
};

void writeTls(const SeedWriter& seeds, const SimControl& control, Platform::Platform& platform) {
    const auto paths = getTlsDevicePaths(platform.deviceTree());
    if (paths.empty()) {
        throw std::runtime_error("kivsim plays no TLS pad");
    }
    TlsInterface tls(platform);
    if (const auto error = tls.connect(paths.front())) {
        throw std::runtime_error("TLS connect: " + error.message());
    }
    const auto pad = padName(paths.front());
    TlsCapture capture(seeds, tls);
    capture.exchange("opening", makeOpeningRequest());
    for (const std::uint8_t id : {0x08, 0x09, 0x03, 0x15, 0xFF}) {
        char name[16];
        std::snprintf(name, sizeof name, "get-%02x", id);
        capture.exchange(name, makeGetFeatureRequest(id));
    }
    try {
        capture.exchange("get-unknown", makeGetFeatureRequest(0x77));
    } catch (const std::exception&) {
    }
    const std::uint8_t shortSet[] = {0x20, 0x01};
    capture.exchange("set-short", makePacket(PacketType::SetFeature, shortSet, sizeof shortSet));
    const std::uint8_t wrongType[] = {0x00};
    capture.exchange("unknown-type", makePacket(0x0177, wrongType, sizeof wrongType));

    auto queue = tls.interfaceQueue();
    Protocol(tls).setPenReportMode(0);
    auto frames = take(queue, 12);
    control.run("event " + pad + " 0a0b0c0d0e0f010203");
    const auto more = take(queue, 24);
    frames.insert(frames.end(), more.begin(), more.end());
    capture.keepFrames(frames);
    bool event = false;
    int pens = 0;
    for (const auto& frame : frames) {
        const auto type = packetType(frame);
        if (type == PacketType::EventFrame && !event) {
            event = true;
            seeds.write("fuzz_report_handler", "tls-event", frame);
            seeds.write("fuzz_tls_answer", "event-frame", frame);
        } else if (type == PacketType::PenFrame && pens < 3) {
            seeds.write("fuzz_report_handler", "tls-pen-" + std::to_string(pens++), frame);
        }
    }
    capture.writeStreams();
}

// Small pictures as an encoder writes them, whole; the fuzzer cuts and damages them itself.
void writePictures(const SeedWriter& seeds) {
    QImage picture(24, 16, QImage::Format_ARGB32);
    for (int y = 0; y < picture.height(); ++y) {
        for (int x = 0; x < picture.width(); ++x) {
            picture.setPixel(x, y, qRgba(x * 10, y * 15, 128, x < 4 ? 0 : 255));
        }
    }
    for (const char* format : {"png", "jpeg"}) {
        QByteArray bytes;
        QBuffer buffer(&bytes);
        buffer.open(QIODevice::WriteOnly);
        if (!picture.save(&buffer, format)) {
            throw std::runtime_error(std::string("Qt cannot write ") + format);
        }
        seeds.write("fuzz_picture_end", std::string("picture.") + format,
                    Bytes(bytes.begin(), bytes.end()));
    }
}

} // namespace

int main(int argc, char** argv) {
    const char* directory = std::getenv("KIV_SIM_DIR");
    if (argc != 3 || directory == nullptr) {
        std::cerr << "usage: KIV_SIM_DIR=DIR kiv_make_fuzz_corpus KIVSIM OUTPUT_DIR\n";
        return 2;
    }
    try {
        const SeedWriter seeds(argv[2]);
        const SimControl control(argv[1], directory);
        const auto platform = Platform::makeSimPlatform(directory);
        writePictures(seeds);
        writeDescriptors(seeds);
        writeHidReports(seeds, control, *platform);
        writeTls(seeds, control, *platform);
    } catch (const std::exception& failure) {
        std::cerr << "kiv_make_fuzz_corpus: " << failure.what() << '\n';
        return 1;
    }
    return 0;
}
