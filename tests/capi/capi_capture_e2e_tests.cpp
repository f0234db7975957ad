// The signature capture's C calls end to end: the cases in capi_capture_cases.c against
// kivsim's signer, what they write compared with what `sign` writes for the same trace, and
// the C example run as an integrator runs it.

#include "capi/capi_capture_cases.h"

#include "e2e/ProgramRun.h"
#include "e2e/ProgramText.h"
#include "sign/RecordSchema.h"
#include "support/simprocess/SimProcess.h"
#include "utilities/sign/PromptLayout.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QImage>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace {

namespace fs = std::filesystem;
using Tabrix::Kivutilities::Sign::Button;
using Tabrix::Kivutilities::Sign::PromptLayout;
using Tabrix::Kivutilities::Testing::consoleEnvironment;
using Tabrix::Kivutilities::Testing::ProgramResult;
using Tabrix::Kivutilities::Testing::ProgramRun;
using Tabrix::Testing::SimProcess;

constexpr const char* loopTrace = KIV_SOURCE_DIR "/sim/traces/loop.hid.txt";
constexpr const char* restTrace = KIV_SOURCE_DIR "/sim/traces/rest.hid.txt";

#define EXPECT_PASSES(call)                                                                        \
    do {                                                                                           \
        const char* failed = (call);                                                               \
        EXPECT_EQ(failed, nullptr) << failed << "\n" << sim_.log();                                \
    } while (0)

// kivsim with the one pad "mono", its signer away until a case has it play.
class CapiCapture : public ::testing::Test {
protected:
    // Starts kivsim with the single pad "mono". The members below are declared after sim_ so that
    // they are built from its directory, and the body runs only once all of them exist.
    CapiCapture() : sim_(std::vector<std::string>{"mono"}) {
        // Without a signer the pad's looping trace would write on the prompt at once.
        sim_.control("sign mono pause 1");
        // The outputs folder sits beside the simulator's directory, so every case's written files
        // land in one place that out() names.
        fs::create_directories(output_);
        // env_.sim_dir borrows directory_'s buffer, which lives as long as the fixture and so
        // outlives every case that reads env_.
        env_.sim_dir = directory_.c_str();
        env_.control = &control;
        env_.wait_for = &waitFor;
        env_.user = &sim_;
    }

    // Adapts SimProcess::control to the C callback. It returns 0 on success, and -1 after
    // recording a test failure when kivsim throws; the cases treat anything but 0 as failed.
    static int control(void* user, const char* command) {
        try {
            static_cast<SimProcess*>(user)->control(command);
            return 0;
        } catch (const std::exception& refused) {
            ADD_FAILURE() << "kivsim refused \"" << command << "\": " << refused.what();
            return -1;
        }
    }
    // A generous bound: under the sanitizers on a loaded machine the prompt takes a while.
    static int waitFor(void* user, const char* condition) {
        // Converts the bool into the C convention of 1 for met and 0 for not met within 30 s.
        return static_cast<SimProcess*>(user)->waitFor(condition, std::chrono::seconds(30)) ? 1 : 0;
    }

    // Builds a signer step that taps the centre of a button as laid out on a 320×200 screen, the
    // size of mono's screen, for example "tap 160,180" for a centre at (160,180).
    static std::string tapOn(Button button) {
        const auto centre = PromptLayout::forScreen(320, 200).button(button).centre();
        return "tap " + std::to_string(centre.x) + "," + std::to_string(centre.y);
    }

    // Returns the full path of a file named name inside the outputs folder.
    [[nodiscard]] std::string out(const std::string& name) const {
        return (output_ / name).string();
    }

    // Waits for kivsim to report mono closed before reading its screen, so the picture taken is
    // the one left after the capture ended.
    void expectScreenCleared() const {
        EXPECT_TRUE(sim_.waitFor("closed mono")) << sim_.log();
        EXPECT_TRUE(isWhite(sim_.screen("mono"))) << "the screen was not cleared";
    }

    // An image that cannot be loaded counts as not white. A pixel passes when it is pure white or
    // fully transparent: qRgba(0,0,0,0) passes, while an opaque grey pixel fails.
    static bool isWhite(const fs::path& screen) {
        const QImage picture(QString::fromStdString(screen.string()));
        if (picture.isNull()) {
            return false;
        }
        for (int y = 0; y < picture.height(); ++y) {
            for (int x = 0; x < picture.width(); ++x) {
                if (picture.pixel(x, y) != qRgb(255, 255, 255) &&
                    qAlpha(picture.pixel(x, y)) != 0) {
                    return false;
                }
            }
        }
        return true;
    }

    SimProcess sim_;
    // Kept as a std::string member so that the pointer handed to env_.sim_dir stays valid for the
    // whole test.
    const std::string directory_ = sim_.directory().string();
    const fs::path output_ = sim_.directory().parent_path() / "outputs";
    // Value-initialised so that any field the constructor does not set starts zeroed.
    capi_env env_{};
};

// Reads the whole file as raw bytes into a string, so SVG text can be compared byte for byte.
std::string fileText(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(file), {}};
}

// The SVG without its description, which names when the signing began.
std::string withoutDescription(std::string svg) {
    // Erases from "<desc>" up to, but not including, "</desc>", so "<desc>t</desc>" becomes
    // "</desc>". When either tag is missing or they are out of order, the text is returned
    // unchanged.
    const auto begin = svg.find("<desc>");
    const auto end = svg.find("</desc>");
    if (begin != std::string::npos && end != std::string::npos && begin < end) {
        svg.erase(begin, end - begin);
    }
    return svg;
}

// A file that cannot be opened or parsed yields an empty object, because readAll then gives no
// bytes and fromJson gives a null document.
QJsonObject jsonOf(const std::string& path) {
    QFile file(QString::fromStdString(path));
    file.open(QIODevice::ReadOnly);
    return QJsonDocument::fromJson(file.readAll()).object();
}

// Strips the two per-sample fields that change with each run. A value that is not an object
// becomes an empty object in the result.
QJsonArray withoutHostTimes(const QJsonArray& samples) {
    QJsonArray kept;
    for (const auto& value : samples) {
        QJsonObject sample = value.toObject();
        sample.remove("host");
        sample.remove("timeCount"); // the pad's clock, running since kivsim started
        kept.append(sample);
    }
    return kept;
}

// The record without what differs from one run to the next (the wall clock, the host's
// arrival times, the pad's clock, the integrity value over them) or names the writer.
QJsonObject withoutRunFields(QJsonObject record) {
    // Drops the top-level fields that differ between the two writers or between runs.
    for (const char* field : {"startTime", "endTime", "integrity", "program"}) {
        record.remove(field);
    }
    // Samples and each stroke are cleaned the same way, so that both the flat list and the strokes
    // can be compared exactly.
    record["samples"] = withoutHostTimes(record["samples"].toArray());
    QJsonArray strokes;
    for (const auto& stroke : record["strokes"].toArray()) {
        strokes.append(withoutHostTimes(stroke.toArray()));
    }
    record["strokes"] = strokes;
    return record;
}

TEST_F(CapiCapture, OkSignsAndWritesWhatSignWritesForTheSameTrace) {
    // The signer replays the looping trace, then taps OK on the prompt.
    const std::string steps = std::string(loopTrace) + " then " + tapOn(Button::ok);
    EXPECT_PASSES(capi_capture_signs(&env_, steps.c_str(), out("c.svg").c_str(),
                                     out("c.json").c_str(), out("c.png").c_str()));
    // The capture must have closed the pad and left a white screen before the second simulator is
    // started.
    expectScreenCleared();

    // The same pad afresh, so that its prompt is the only one it showed.
    const SimProcess again(std::vector<std::string>{"mono"});
    again.control("sign mono pause 1");
    // The command-line program writes the same three files under a 60 s time-out, with no window.
    ProgramRun sign("sign",
                    {"--headless", "--timeout", "60", "--svg", out("s.svg"), "--json",
                     out("s.json"), "--png", out("s.png")},
                    consoleEnvironment(again.directory()));
    // The signer is paused, so its steps are sent only once the prompt is on the pad. Both runs
    // then record the same trace against the same prompt.
    ASSERT_TRUE(again.waitFor("log mono: image shown", std::chrono::seconds(60))) << again.log();
    again.control("sign mono " + steps);
    const ProgramResult result = sign.wait();
    ASSERT_EQ(result.exitCode, 0) << result.err;

    // The SVGs must match byte for byte, apart from the description, which carries the start time.
    EXPECT_EQ(withoutDescription(fileText(out("c.svg"))),
              withoutDescription(fileText(out("s.svg"))));
    // QImage equality compares the pixels, so the PNGs must render identically.
    EXPECT_EQ(QImage(QString::fromStdString(out("c.png"))),
              QImage(QString::fromStdString(out("s.png"))));
    const QJsonObject library = jsonOf(out("c.json"));
    const QJsonObject program = jsonOf(out("s.json"));
    // recordSchemaProblems returns an empty string when the record fits the schema.
    EXPECT_EQ(Tabrix::Kivutilities::Testing::recordSchemaProblems({out("c.json")}), "");
    // The writers name themselves differently but must report the same version.
    EXPECT_EQ(library["program"].toObject()["name"].toString(), "libkiv");
    EXPECT_EQ(program["program"].toObject()["name"].toString(), "kiv-sign");
    EXPECT_EQ(library["program"].toObject()["version"], program["program"].toObject()["version"]);
    // Guards against the field comparison below passing vacuously on two empty records.
    EXPECT_FALSE(library["strokes"].toArray().isEmpty());
    const QJsonObject libraryFields = withoutRunFields(library);
    const QJsonObject programFields = withoutRunFields(program);
    EXPECT_EQ(libraryFields.keys(), programFields.keys());
    for (const QString& key : programFields.keys()) {
        // Each value is wrapped in an array because a QJsonDocument holds only an array or an
        // object. The compact text is compared, and the failure names the key.
        EXPECT_EQ(QJsonDocument(QJsonArray{libraryFields[key]})
                      .toJson(QJsonDocument::Compact)
                      .toStdString(),
                  QJsonDocument(QJsonArray{programFields[key]})
                      .toJson(QJsonDocument::Compact)
                      .toStdString())
            << key.toStdString();
    }
}

TEST_F(CapiCapture, ClearForgetsTheSamplesBeforeIt) {
    // Ink, then Clear, then a second trace, then OK. The case checks what the record keeps from
    // before the clear.
    const std::string steps = std::string(loopTrace) + " then " + tapOn(Button::clear) + " then " +
                              restTrace + " then " + tapOn(Button::ok);
    EXPECT_PASSES(capi_capture_clear_then_ok(&env_, steps.c_str()));
}

TEST_F(CapiCapture, CancelKeepsNothing) {
    const std::string steps = std::string(loopTrace) + " then " + tapOn(Button::cancel);
    EXPECT_PASSES(capi_capture_cancel(&env_, steps.c_str()));
    expectScreenCleared();
}

TEST_F(CapiCapture, TimesOutWithoutOk) {
    EXPECT_PASSES(capi_capture_times_out(&env_));
    expectScreenCleared();
}

TEST_F(CapiCapture, APadRemovedMidCaptureEndsItRemoved) {
    EXPECT_PASSES(capi_capture_pad_removed(&env_));
}

TEST_F(CapiCapture, ClosingThePadStopsTheCapture) {
    EXPECT_PASSES(capi_capture_pad_closed(&env_));
}

TEST_F(CapiCapture, TheHostsButtonsAreThePads) {
    // The loop trace supplies the ink; the case itself presses the buttons from the host side.
    EXPECT_PASSES(capi_capture_host_presses(&env_, loopTrace));
    expectScreenCleared();
}

TEST_F(CapiCapture, OkWithoutInkIsIgnored) {
    // The last argument is allow_empty: 0 here, and 1 in the next case.
    EXPECT_PASSES(capi_capture_ok_without_ink(&env_, tapOn(Button::ok).c_str(), 0));
}

TEST_F(CapiCapture, OkWithoutInkSignsWhenAnEmptySignatureIsAllowed) {
    EXPECT_PASSES(capi_capture_ok_without_ink(&env_, tapOn(Button::ok).c_str(), 1));
}

TEST_F(CapiCapture, AnEndCallbackFreesItsOwnCapture) {
    EXPECT_PASSES(capi_capture_end_frees_capture(&env_));
    expectScreenCleared();
}

TEST_F(CapiCapture, BadArgumentsAreRefusedAndNamed) {
    // The folder does not exist, so writing to this path fails.
    EXPECT_PASSES(capi_capture_bad_arguments(&env_, out("no-such-folder/s.svg").c_str()));
}

// A plain C program, no Qt application of its own: the prompt drawn, the signature saved.
TEST_F(CapiCapture, TheExampleCapturesASignatureAsSvg) {
    // Runs the built C example with only the SVG path, in the same simulator environment as the
    // fixture.
    ProgramRun example(KIV_CAPTURE_EXAMPLE, {out("example.svg")},
                       consoleEnvironment(sim_.directory()));
    ASSERT_TRUE(sim_.waitFor("log mono: image shown", std::chrono::seconds(60))) << sim_.log();
    sim_.control("sign mono " + std::string(loopTrace) + " then " + tapOn(Button::ok));
    const ProgramResult result = example.wait();
    EXPECT_EQ(result.exitCode, 0) << result.err;
    // The example must print exactly "signed" and one newline, and nothing at all on stderr.
    EXPECT_EQ(result.out, "signed\n");
    EXPECT_EQ(result.err, "");
    EXPECT_NE(fileText(out("example.svg")).find("<path"), std::string::npos);
    // The saved signature must be readable and writable by its owner only.
    EXPECT_EQ(fs::status(out("example.svg")).permissions(),
              fs::perms::owner_read | fs::perms::owner_write);
    expectScreenCleared();
}

} // namespace
