// The C interface end to end: the cases in capi_cases.c (C99, <kiv/kiv.h> alone) against
// kivsim, which this harness starts, drives and reads back (screens, opens).

#include "capi/capi_cases.h"

#include "sdk/protocol/Protocol.h"
#include "sdk/usb/Discovery.h"
#include "sdk/usb/UsbInterface.h"
#include "support/simprocess/SimProcess.h"
#include "tests/e2e/ProgramRun.h"
#include "utility/cpp/Diagnostics.h"
#include "utility/cpp/platform/sim/SimPlatform.h"

#include <gtest/gtest.h>

#include <QBuffer>
#include <QColor>
#include <QImage>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace {

using Tabrix::Testing::SimProcess;

struct Driver {
    const SimProcess& sim;

    static int control(void* user, const char* command) {
        try {
            static_cast<Driver*>(user)->sim.control(command);
            return 0;
        } catch (const std::exception& refused) {
            ADD_FAILURE() << "kivsim refused \"" << command << "\": " << refused.what();
            return -1;
        }
    }
    static int waitFor(void* user, const char* condition) {
        return static_cast<Driver*>(user)->sim.waitFor(condition) ? 1 : 0;
    }
};

class CapiE2e : public ::testing::Test {
protected:
    explicit CapiE2e(std::vector<std::string> pads = {"mono", "colour", "tls"})
        : sim_(std::move(pads)), driver_{sim_} {
        env_.sim_dir = directory_.c_str();
        env_.control = &Driver::control;
        env_.wait_for = &Driver::waitFor;
        env_.user = &driver_;
    }

    SimProcess sim_;
    const std::unique_ptr<Tabrix::Platform::Platform> platform_ =
        Tabrix::Platform::makeSimPlatform(sim_.directory());
    Driver driver_;
    const std::string directory_ = sim_.directory().string();
    capi_env env_{};
};

#define EXPECT_PASSES(call)                                                                        \
    do {                                                                                           \
        const char* failed = (call);                                                               \
        EXPECT_EQ(failed, nullptr) << failed;                                                      \
    } while (0)

// Every pad, HID, composite and TLS, with the facts the pad reports.
TEST_F(CapiE2e, ListsEveryKindOfPadWithItsFacts) {
    kiv_pad_info pads[3]{};
    std::size_t count = 0;
    EXPECT_PASSES(capi_list_pads(&env_, pads, 3, &count));
    ASSERT_EQ(count, 3u);
    struct Expected {
        std::uint16_t product;
        kiv_pad_kind kind;
        std::uint16_t width, height;
        std::uint8_t colour;
    };
    const Expected expected[] = {{0xA1, KIV_PAD_HID, 320, 200, 0},
                                 {0xA5, KIV_PAD_COMPOSITE, 800, 480, 1},
                                 {0xA9, KIV_PAD_TLS, 800, 480, 1}};
    for (const Expected& pad : expected) {
        const auto found = std::find_if(pads, pads + 3, [&](const kiv_pad_info& info) {
            return info.product_id == pad.product;
        });
        ASSERT_NE(found, pads + 3) << std::hex << pad.product;
        EXPECT_EQ(found->kind, pad.kind);
        EXPECT_EQ(found->screen_width, pad.width);
        EXPECT_EQ(found->screen_height, pad.height);
        EXPECT_EQ(found->colour, pad.colour);
        EXPECT_GT(found->tablet_max_x, 0);
        EXPECT_GT(found->max_pressure, 0);
        // The firmware as rollcall prints it: major.minor in hexadecimal, the build after.
        EXPECT_TRUE(std::string(found->firmware).find('.') != std::string::npos);
    }
}

TEST(CapiE2eContexts, TwoContextsReachTwoSimulatorsInOneProcess) {
    const SimProcess first({"mono"});
    const SimProcess second({"colour"});
    EXPECT_PASSES(capi_two_contexts(first.directory().c_str(), second.directory().c_str()));
}

TEST_F(CapiE2e, OpensByIdsAndSerialHoldsThePadAndReleasesItOnClose) {
    EXPECT_PASSES(capi_open_close(&env_));
}

TEST_F(CapiE2e, APadAnotherProgramHoldsIsBusyAndListedAsBusy) {
    Tabrix::Platform::Platform& platform = *platform_;
    const auto devices = Tabrix::Kiv::getUsbPadDevices(platform.deviceTree());
    const auto mono = std::find_if(devices.begin(), devices.end(),
                                   [](const auto& device) { return device.idProduct == 0xA1; });
    ASSERT_NE(mono, devices.end());
    std::string path(mono->fileName.begin(), mono->fileName.end());
    const SimProcess::Holder holder = sim_.hold(path, true);
    ASSERT_EQ(holder.result(), 0);
    EXPECT_PASSES(capi_busy_pad(&env_, path.c_str()));
}

TEST_F(CapiE2e, APadThatLeftAnswersRemovedAfterItsQueuedSamples) {
    EXPECT_PASSES(capi_gone_pad(&env_));
}

TEST_F(CapiE2e, APadThatLeftAfterListingOpensAsRemoved) {
    struct Case {
        std::uint16_t product;
        const char* name;
        const char* when;
    };
    const Case cases[] = {{0xA9, "tls", ""},
                          {0xA9, "tls", " after handshake"},
                          {0xA5, "colour", ""},
                          {0xA5, "colour", " after 3 1"}};
    for (const Case& left : cases) {
        EXPECT_PASSES(capi_left_after_listing(&env_, left.product, left.name, left.when));
        ASSERT_TRUE(sim_.waitFor(std::string("absent ") + left.name));
        sim_.control(std::string("plug ") + left.name);
        ASSERT_TRUE(sim_.waitFor(std::string("present ") + left.name));
    }
}

TEST_F(CapiE2e, WithoutOpenSslTheTlsPadIsLeftOutAndNamedWhileHidPadsWork) {
    const std::filesystem::path empty = sim_.directory().parent_path() / "no-openssl";
    std::filesystem::create_directories(empty);
    const SimProcess hidAndTls({"mono", "tls"});
    capi_env env = env_;
    const std::string directory = hidAndTls.directory().string();
    Driver driver{hidAndTls};
    env.sim_dir = directory.c_str();
    env.user = &driver;
    EXPECT_PASSES(capi_tls_unavailable(&env, empty.c_str()));
}

TEST_F(CapiE2e, BadArgumentsAreRefusedAndNamed) {
    EXPECT_PASSES(capi_bad_arguments(&env_));
}

QImage screenOf(const SimProcess& sim, const std::string& pad) {
    QImage screen(QString::fromStdString(sim.screen(pad).string()));
    return screen.convertToFormat(QImage::Format_RGB32);
}

// An RGBA picture of a screen's aspect fills it; a wider one is fitted with the colour pad's
// black border above and below, as padcast fits it.
TEST_F(CapiE2e, ShowsRgbaFittedAsPadcastFits) {
    struct Case {
        std::uint32_t width, height;
        QRgb top, middle;
    };
    const Case cases[] = {{100, 60, qRgb(255, 0, 0), qRgb(255, 0, 0)},
                          {200, 60, qRgb(0, 0, 0), qRgb(255, 0, 0)}};
    for (const Case& shown : cases) {
        const std::size_t stride = shown.width * 4 + 12; // rows padded: the stride is honoured
        std::vector<std::uint8_t> pixels(stride * shown.height, 0xEE);
        for (std::uint32_t y = 0; y < shown.height; ++y) {
            for (std::uint32_t x = 0; x < shown.width; ++x) {
                std::uint8_t* pixel = &pixels[y * stride + x * 4];
                pixel[0] = 255;
                pixel[1] = 0;
                pixel[2] = 0;
                pixel[3] = 255;
            }
        }
        EXPECT_PASSES(
            capi_show_rgba(&env_, "2b7a:00a5", pixels.data(), shown.width, shown.height, stride));
        const QImage screen = screenOf(sim_, "colour");
        ASSERT_EQ(screen.size(), QSize(800, 480));
        EXPECT_EQ(screen.pixel(400, 2), shown.top) << shown.width;
        EXPECT_EQ(screen.pixel(400, 240), shown.middle) << shown.width;
        EXPECT_EQ(screen.pixel(2, 240), shown.middle) << shown.width;
    }
}

TEST_F(CapiE2e, ShowsEncodedPicturesFromMemoryAndFiles) {
    QImage green(64, 40, QImage::Format_RGB32);
    green.fill(qRgb(0, 255, 0));
    QByteArray png;
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    ASSERT_TRUE(green.save(&buffer, "PNG"));
    EXPECT_PASSES(capi_show_encoded(&env_, "2b7a:00a5", png.constData(),
                                    static_cast<std::size_t>(png.size()), nullptr));
    EXPECT_EQ(screenOf(sim_, "colour").pixel(400, 240), qRgb(0, 255, 0));

    QImage blue(80, 48, QImage::Format_RGB32);
    blue.fill(qRgb(0, 0, 255));
    const std::string file = (sim_.directory().parent_path() / "blue.png").string();
    ASSERT_TRUE(blue.save(QString::fromStdString(file), "PNG"));
    EXPECT_PASSES(capi_show_encoded(&env_, "2b7a:00a5", nullptr, 0, file.c_str()));
    EXPECT_EQ(screenOf(sim_, "colour").pixel(400, 240), qRgb(0, 0, 255));
}

TEST_F(CapiE2e, ClearsAndResetsThePad) {
    EXPECT_PASSES(capi_clear_and_reset(&env_));
}

// Another program leaves the pad in a pen mode; the library's samples have one form whatever
// it was (plain, timed, timed and sequenced, or sealed): the richest the pad takes.
class CapiPenModes : public CapiE2e {
protected:
    CapiPenModes()
        : CapiE2e({"mono", "mono,name=rich,product=a4,penmodes=0+1+3",
                   "mono,name=sealed,product=a3,encryption=v2,sealedpen=yes"}) {}

    void leaveInPenMode(std::uint16_t product, std::uint8_t mode) {
        const auto devices = Tabrix::Kiv::getUsbPadDevices(platform_->deviceTree());
        for (const auto& device : devices) {
            if (device.idProduct == product) {
                Tabrix::Kiv::UsbInterface pad(*platform_);
                ASSERT_FALSE(pad.connect(device, true));
                Tabrix::Kiv::Protocol(pad).setPenReportMode(mode);
                pad.disconnect();
                return;
            }
        }
        FAIL() << "no pad " << product;
    }
};

TEST_F(CapiPenModes, SamplesHaveOneFormWhateverModeThePadWasLeftIn) {
    constexpr unsigned timed = KIV_SAMPLE_HAS_PAD_TIME;
    constexpr unsigned sequenced = KIV_SAMPLE_HAS_PAD_TIME | KIV_SAMPLE_HAS_SEQUENCE;
    struct Case {
        const char* which;
        std::uint16_t product;
        int leftInMode; // -1: as the pad starts
        unsigned form;
    };
    const Case cases[] = {
        {"2b7a:00a1", 0xA1, 0, timed},     {"2b7a:00a1", 0xA1, 1, timed},
        {"2b7a:00a4", 0xA4, 0, sequenced}, {"2b7a:00a4", 0xA4, 1, sequenced},
        {"2b7a:00a4", 0xA4, 3, sequenced}, {"2b7a:00a3", 0xA3, -1, timed},
    };
    for (const Case& pad : cases) {
        if (pad.leftInMode >= 0) {
            leaveInPenMode(pad.product, static_cast<std::uint8_t>(pad.leftInMode));
        }
        constexpr std::size_t wanted = 16;
        kiv_pen_sample samples[wanted]{};
        EXPECT_PASSES(capi_pen_samples(&env_, pad.which, samples, wanted));
        for (const kiv_pen_sample& sample : samples) {
            EXPECT_EQ(sample.flags & sequenced, pad.form) << pad.which << " " << pad.leftInMode;
            EXPECT_EQ(sample.max_x, 9600) << pad.which;
            EXPECT_LE(sample.x, sample.max_x);
            EXPECT_LE(sample.pressure, sample.max_pressure);
        }
    }
}

TEST_F(CapiE2e, ASlowReaderLosesTheOldestSamplesAndTheyAreCounted) {
    EXPECT_PASSES(capi_slow_consumer(&env_));
}

// A sample's host time is when its report reached the host, not when the library handed it
// on: a callback that dawdles over the first sample still sees the ones that came meanwhile
// stamped as they came, in order, spread as the pad sent them.
TEST_F(CapiE2e, SampleTimesAreWhenTheReportsArrivedNotWhenTheyWereTaken) {
    for (const char* which : {"2b7a:00a5", "2b7a:00a9"}) {
        constexpr std::size_t wanted = 48;
        kiv_pen_sample samples[wanted]{};
        EXPECT_PASSES(capi_slow_callback(&env_, which, samples, wanted));
        const std::int64_t first = samples[0].host_time_us;
        std::size_t duringThePause = 0;
        for (std::size_t i = 1; i < wanted; ++i) {
            EXPECT_GE(samples[i].host_time_us, samples[i - 1].host_time_us) << which << " " << i;
            // The first callback slept 200 ms; a stamp taken at the hand-over comes after it.
            if (samples[i].host_time_us - first < 180'000) {
                ++duringThePause;
            }
        }
        std::cout << which << ": " << duringThePause << " samples came during the first "
                  << "callback, the last of " << wanted << " after "
                  << (samples[wanted - 1].host_time_us - first) / 1000 << " ms\n";
        EXPECT_GE(duringThePause, 3u) << which;
    }
}

TEST_F(CapiE2e, CloseWakesAReaderBlockedForPenSamples) {
    long wokenAfterUs = -1;
    EXPECT_PASSES(capi_close_wakes_reader(&env_, &wokenAfterUs));
    EXPECT_GE(wokenAfterUs, 0);
    // A hang check, not a speed test: a blocked reader used to wait for its next sample.
    EXPECT_LT(wokenAfterUs, 100'000);
}

// Unplugging a pad wakes every reader of its samples and a monitor's waiter at once; closing
// it wakes every reader. The bound is a hang check; the figures are printed.
TEST_F(CapiE2e, UnplugAndCloseWakeEveryWaiterAtOnce) {
    const std::pair<const char*, const char*> pads[] = {{"2b7a:00a1", "mono"},
                                                        {"2b7a:00a9", "tls"}};
    for (const auto& [which, name] : pads) {
        long unplugUs = -1;
        long closeUs = -1;
        EXPECT_PASSES(capi_waiters_wake(&env_, which, name, &unplugUs, &closeUs));
        std::cout << name << ": every waiter woke " << unplugUs / 1000.0 << " ms after the unplug, "
                  << closeUs / 1000.0 << " ms after the close\n";
        EXPECT_LT(unplugUs, 1'000'000) << name;
        EXPECT_LT(closeUs, 1'000'000) << name;
    }
}

// Each context hears the lines that arise from its own calls and the threads they start, and
// nothing reaches the process's sink, which the programs use.
TEST_F(CapiE2e, EachContextHearsItsOwnDiagnostics) {
    std::atomic<int> processLines{0};
    const Tabrix::Diagnostics::ScopedSink sink(
        [&processLines](Tabrix::Diagnostics::Kind, const std::string&) { ++processLines; });
    const std::string missing = (sim_.directory().parent_path() / "no-such-dir").string();
    EXPECT_PASSES(capi_log_routes(&env_, missing.c_str()));
    EXPECT_EQ(processLines, 0);
}

TEST_F(CapiE2e, HotplugInAPollLoop) {
    EXPECT_PASSES(capi_hotplug_poll(&env_));
}

TEST_F(CapiE2e, APenCallbackClosesItsOwnPad) {
    EXPECT_PASSES(capi_callback_closes_pad(&env_));
}

// The main page's first example, as an integrator copies it: it lists the pads, shows its
// black square and prints pen samples.
TEST(CapiHelloPad, TheReferencesFirstExampleRunsAgainstKivsim) {
    using namespace std::chrono_literals;
    const SimProcess sim({"mono"});
    Tabrix::Kivutilities::Testing::ProgramRun run(KIV_HELLO_PAD, {},
                                                  {{"KIV_SIM_DIR", sim.directory().string()}});
    const auto result = run.wait(60s);
    EXPECT_EQ(result.exitCode, 0) << result.err;
    EXPECT_EQ(result.err, "");
    std::istringstream lines(result.out);
    std::string line;
    ASSERT_TRUE(std::getline(lines, line));
    EXPECT_EQ(line.rfind("pad ", 0), 0u) << line;
    int samples = 0;
    while (std::getline(lines, line)) {
        EXPECT_EQ(line.rfind("x ", 0), 0u) << line;
        ++samples;
    }
    EXPECT_EQ(samples, 20) << result.out;
    EXPECT_EQ(screenOf(sim, "mono").pixel(160, 100), qRgb(0, 0, 0));
    EXPECT_EQ(screenOf(sim, "mono").pixel(2, 2), qRgb(255, 255, 255));
}

} // namespace
