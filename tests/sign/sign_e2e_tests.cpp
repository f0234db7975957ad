// sign run as a process against kivsim pads that a scripted signer writes on: what it writes
// after OK, Clear, Cancel, a timeout, a removed pad or a signal, over HID and TLS and with
// sealed pen reports, and that it always leaves the pad's screen white and the pad released.

#include "InkMeasure.h"
#include "e2e/ProgramRun.h"
#include "e2e/ProgramText.h"
#include "e2e/ScreenFile.h"
#include "sign/JsonFile.h"
#include "sim/model/PenTrace.h"
#include "support/simprocess/SimProcess.h"
#include "utilities/sign/PromptLayout.h"

#include <QByteArray>
#include <QDomDocument>
#include <QImage>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QString>

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <vector>

namespace Tabrix::Kivutilities::Testing {
namespace {

namespace fs = std::filesystem;
using Sign::Button;
using Sign::PromptLayout;
using Tabrix::Testing::SimProcess;

constexpr const char* loopTrace = KIV_SOURCE_DIR "/sim/traces/loop.hid.txt";
constexpr const char* restTrace = KIV_SOURCE_DIR "/sim/traces/rest.hid.txt";

// A pen sample as the JSON output gives it, and as a trace holds it.
struct Point {
    int x = 0;
    int y = 0;
    int pressure = 0;
    int sw = 0;
    friend bool operator==(const Point&, const Point&) = default;
    friend std::ostream& operator<<(std::ostream& out, const Point& p) {
        return out << "(" << p.x << "," << p.y << " p" << p.pressure << " sw" << p.sw << ")";
    }
};
using Strokes = std::vector<std::vector<Point>>;

// The strokes a trace draws: its touching samples, split where the pen lifts.
Strokes strokesOf(const Kivsim::PenTrace& trace) {
    Strokes strokes;
    bool down = false;
    for (const auto& timed : trace.samples) {
        const auto& s = timed.sample;
        const bool touching = timed.report.empty() && s.rdy != 0 && s.pressure != 0;
        if (touching && !down) {
            strokes.emplace_back();
        }
        if (touching) {
            strokes.back().push_back({s.x, s.y, s.pressure, s.sw});
        }
        if (timed.report.empty()) {
            down = touching;
        }
    }
    return strokes;
}

Strokes strokesOf(const std::string& traceFile) {
    return strokesOf(Kivsim::loadHidRecording(traceFile));
}

Strokes jsonStrokes(const QJsonObject& root) {
    Strokes strokes;
    for (const auto& stroke : root["strokes"].toArray()) {
        strokes.emplace_back();
        for (const auto& value : stroke.toArray()) {
            const QJsonObject sample = value.toObject();
            strokes.back().push_back({sample["x"].toInt(), sample["y"].toInt(),
                                      sample["pressure"].toInt(), sample["sw"].toInt()});
        }
    }
    return strokes;
}

struct PadUnderTest {
    std::string description; // kivsim --pad
    std::string name;
    int screenWidth;
    int screenHeight;
};

const PadUnderTest mono{"mono", "mono", 320, 200};
const PadUnderTest tls{"tls", "tls", 800, 480};

class SignRun : public ::testing::Test {
protected:
    void start(const PadUnderTest& pad) {
        pad_ = pad;
        sim_ = std::make_unique<SimProcess>(std::vector<std::string>{pad.description});
        // Without a signer the pad's looping trace would write on the prompt at once.
        sim_->control("sign " + pad.name + " pause 1");
        output_ = fs::path(sim_->directory()).parent_path() / "outputs";
        fs::create_directories(output_);
    }

    std::string tapOn(Button button) const {
        const auto centre =
            PromptLayout::forScreen(pad_.screenWidth, pad_.screenHeight).button(button).centre();
        return "tap " + std::to_string(centre.x) + "," + std::to_string(centre.y);
    }

    std::unique_ptr<ProgramRun> launch(std::vector<std::string> arguments,
                                       EnvironmentChanges more = {}) {
        EnvironmentChanges environment = consoleEnvironment(sim_->directory());
        environment["DISPLAY"] = std::nullopt;
        environment["WAYLAND_DISPLAY"] = std::nullopt;
        environment["QT_QPA_PLATFORM"] = std::nullopt;
        for (auto& [name, value] : more) {
            environment[name] = value;
        }
        return std::make_unique<ProgramRun>("sign", arguments, environment);
    }

    // Waits until the prompt is on the pad, then has the signer play `steps`.
    void signOnPrompt(const std::string& steps) {
        ASSERT_TRUE(sim_->waitFor("log " + pad_.name + ": image shown", std::chrono::seconds(30)))
            << sim_->log();
        sim_->control("sign " + pad_.name + " " + steps);
    }

    fs::path out(const std::string& name) const { return output_ / name; }

    std::vector<std::string> outputEntries() const {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(output_)) {
            names.push_back(entry.path().filename().string());
        }
        std::sort(names.begin(), names.end());
        return names;
    }

    // However it ended: the screen white again and nobody holding the pad.
    void expectPadLeftClean() const {
        EXPECT_TRUE(sim_->waitFor("closed " + pad_.name)) << sim_->log();
        EXPECT_TRUE(isWhite(sim_->screen(pad_.name))) << "the screen was not cleared";
    }

    std::vector<std::string> fileArguments() const {
        return {"--headless",
                "--timeout",
                "60",
                "--svg",
                out("s.svg").string(),
                "--json",
                out("s.json").string(),
                "--png",
                out("s.png").string()};
    }

    PadUnderTest pad_;
    std::unique_ptr<SimProcess> sim_;
    fs::path output_;
};

TEST_F(SignRun, OkWritesEveryPenDownSampleOfTheSignatureAndNothingElse) {
    start(mono);
    auto run = launch(fileArguments());
    signOnPrompt(std::string(loopTrace) + " then " + tapOn(Button::ok));
    const ProgramResult result = run->wait();
    EXPECT_EQ(result.exitCode, 0) << result.err;
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(outputEntries(), (std::vector<std::string>{"s.json", "s.png", "s.svg"}));

    const Strokes expected = strokesOf(loopTrace);
    ASSERT_FALSE(expected.empty());
    const QJsonObject json = readJson(out("s.json"));
    EXPECT_EQ(jsonStrokes(json), expected);
    const QJsonObject pad = json["pad"].toObject();
    EXPECT_EQ(pad["path"].toString(), "kivsim/mono/hid");
    EXPECT_EQ(pad["model"].toString(), "KIV-M320");
    EXPECT_EQ(pad["capability"].toObject()["screenWidth"].toInt(), 320);
    EXPECT_FALSE(json["startTime"].toString().isEmpty());

    // The SVG: curves through every sample of a stroke, in screen units.
    std::ifstream svgFile(out("s.svg"));
    const SvgPicture svg = readSvg({std::istreambuf_iterator<char>(svgFile), {}});
    ASSERT_TRUE(svg.valid);
    ASSERT_FALSE(svg.paths.empty());
    std::vector<QPointF> knots;
    for (const auto& path : svg.paths) {
        EXPECT_EQ(path.commands.count('C'), path.commands.size() - 1);
        const auto ends = knotsOf(path);
        knots.insert(knots.end(), ends.begin(), ends.end());
    }
    const int maxX = pad["capability"].toObject()["tabletMaxX"].toInt();
    const int maxY = pad["capability"].toObject()["tabletMaxY"].toInt();
    for (const auto& stroke : expected) {
        for (const Point& sample : stroke) {
            const QPointF at(sample.x * 320.0 / (maxX + 1), sample.y * 200.0 / (maxY + 1));
            EXPECT_TRUE(std::any_of(knots.begin(), knots.end(), [&at](QPointF knot) {
                return std::abs(knot.x() - at.x()) < 0.006 && std::abs(knot.y() - at.y()) < 0.006;
            })) << sample;
        }
    }
    EXPECT_NEAR(svg.paths[0].points[0].x(), expected[0][0].x * 320.0 / (maxX + 1), 0.006);
    EXPECT_NEAR(svg.paths[0].points[0].y(), expected[0][0].y * 200.0 / (maxY + 1), 0.006);

    const QImage png(QString::fromStdString(out("s.png").string()));
    EXPECT_EQ(png.size(), QSize(1000, 625));
    // A signature is for its owner's eyes only, whatever the umask allows.
    for (const char* name : {"s.json", "s.png", "s.svg"}) {
        EXPECT_EQ(fs::status(out(name)).permissions(),
                  fs::perms::owner_read | fs::perms::owner_write)
            << name;
    }
    expectPadLeftClean();
}

TEST_F(SignRun, ClearForgetsTheStrokesBeforeIt) {
    start(mono);
    auto run = launch({"--headless", "--timeout", "60", "--json", out("s.json").string()});
    signOnPrompt(std::string(loopTrace) + " then " + tapOn(Button::clear) + " then " + restTrace +
                 " then " + tapOn(Button::ok));
    const ProgramResult result = run->wait();
    EXPECT_EQ(result.exitCode, 0) << result.err;
    EXPECT_EQ(result.out + result.err, "");
    EXPECT_EQ(jsonStrokes(readJson(out("s.json"))), strokesOf(restTrace));
    expectPadLeftClean();
}

TEST_F(SignRun, WithoutAnOutputTheSvgGoesToStandardOutput) {
    start(mono);
    auto run = launch({"--headless", "--timeout", "60"});
    signOnPrompt(std::string(loopTrace) + " then " + tapOn(Button::ok));
    const ProgramResult result = run->wait();
    EXPECT_EQ(result.exitCode, 0) << result.err;
    EXPECT_EQ(result.err, "");
    EXPECT_TRUE(result.out.starts_with("<?xml")) << result.out.substr(0, 100);
    EXPECT_TRUE(result.out.ends_with("</svg>\n"));
    EXPECT_TRUE(outputEntries().empty());
    expectPadLeftClean();
}

// The endings that write nothing: the status, the one line said, and no file, old or new.
struct EndingCase {
    const char* name;
    const char* timeout; // seconds
    int status;
    const char* message;
    int signal = 0; // sent once the signer's steps have played
};

// Names the case in ctest's list rather than its bytes.
void PrintTo(const EndingCase& c, std::ostream* out) {
    *out << c.name;
}

class SignEnding : public SignRun, public ::testing::WithParamInterface<EndingCase> {};

TEST_P(SignEnding, WritesNothingAndLeavesOlderFilesAlone) {
    const EndingCase& c = GetParam();
    start(mono);
    std::ofstream(out("s.svg")) << "an older signature";
    auto arguments = fileArguments();
    arguments[2] = c.timeout;
    auto run = launch(arguments);
    const std::string name = c.name;
    if (name == "cancel") {
        signOnPrompt(std::string(loopTrace) + " then " + tapOn(Button::cancel));
    } else {
        signOnPrompt(loopTrace);
    }
    if (name != "cancel" && name != "timeout") {
        ASSERT_TRUE(sim_->waitFor("signed mono"));
    }
    if (name == "unplug") {
        sim_->control("unplug mono");
    } else if (c.signal != 0) {
        ::kill(run->pid(), c.signal);
    }
    const ProgramResult result = run->wait();
    EXPECT_EQ(result.exitCode, c.status);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, c.message);
    EXPECT_EQ(outputEntries(), std::vector<std::string>{"s.svg"});
    std::ifstream old(out("s.svg"));
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(old), {}), "an older signature");
    if (name == "unplug") {
        EXPECT_TRUE(sim_->waitFor("closed mono")) << sim_->log();
    } else {
        expectPadLeftClean();
    }
}

INSTANTIATE_TEST_SUITE_P(
    WithoutOk, SignEnding,
    ::testing::Values(
        EndingCase{"cancel", "60", 3, "sign: cancelled; nothing written\n"},
        EndingCase{"timeout", "5", 4, "sign: no OK within 5 s; nothing written\n"},
        EndingCase{"unplug", "60", 5,
                   "sign: the pad kivsim/mono/hid was removed; nothing written\n"},
        EndingCase{"SIGTERM", "60", 3, "sign: interrupted by SIGTERM; nothing written\n", SIGTERM},
        EndingCase{"SIGINT", "60", 3, "sign: interrupted by SIGINT; nothing written\n", SIGINT},
        // The terminal closed, or a quit from the keyboard: no core, the pad left clean.
        EndingCase{"SIGHUP", "60", 3, "sign: interrupted by SIGHUP; nothing written\n", SIGHUP},
        EndingCase{"SIGQUIT", "60", 3, "sign: interrupted by SIGQUIT; nothing written\n", SIGQUIT}),
    [](const ::testing::TestParamInfo<EndingCase>& endingCase) {
        return std::string(endingCase.param.name);
    });

TEST_F(SignRun, ATlsPadSignsWithItsTimeCountsAndSequence) {
    start(tls);
    auto run = launch({"--headless", "--timeout", "60", "--pad", "kivsim/tls/tls", "--json",
                       out("s.json").string()});
    signOnPrompt(std::string(loopTrace) + " then " + tapOn(Button::ok));
    const ProgramResult result = run->wait();
    EXPECT_EQ(result.exitCode, 0) << result.err;
    EXPECT_EQ(result.out + result.err, "");
    const QJsonObject json = readJson(out("s.json"));
    EXPECT_EQ(jsonStrokes(json), strokesOf(loopTrace));
    EXPECT_EQ(json["pad"].toObject()["path"].toString(), "kivsim/tls/tls");
    // TLS pen frames carry the pad's sequence numbers, one up from sample to sample.
    const QJsonArray stroke = json["strokes"].toArray()[0].toArray();
    ASSERT_GE(stroke.size(), 2);
    const int firstSequence = stroke[0].toObject()["sequence"].toInt(-1);
    EXPECT_GE(firstSequence, 0);
    EXPECT_EQ(stroke[1].toObject()["sequence"].toInt(-1), (firstSequence + 1) & 0xFFFF);
    expectPadLeftClean();
}

// A pad that starts with its pen sealed: when it refuses the plain pen mode sign asks for,
// its sealed bytes are never taken for ink: the capture fails, naming the report, and nothing
// is written; when it accepts, sign signs as ever.
TEST_F(SignRun, SealedPenDataIsNeverWrittenAsInk) {
    start({"mono,encryption=v1,sealedpen=yes", "mono", 320, 200});
    sim_->control("refuse mono 0x32");
    {
        auto run = launch({"--headless", "--timeout", "60", "--json", out("s.json").string()});
        signOnPrompt(std::string(loopTrace) + " then " + tapOn(Button::ok));
        const ProgramResult result = run->wait();
        EXPECT_EQ(result.exitCode, 1);
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(result.err, "sign: reading pen data failed: the pad sends its pen data sealed "
                              "(report 0x10) and it cannot be decrypted here\n");
        EXPECT_TRUE(outputEntries().empty());
        expectPadLeftClean();
    }
    sim_->control("heal mono");
    // The steps the failed run left unplayed go; the pen rests until the pad is unsealed.
    sim_->control("sign mono off");
    sim_->control("sign mono pause 1");
    auto run = launch({"--headless", "--timeout", "60", "--json", out("s.json").string()});
    // Samples the pad sealed before it was asked for plain ones are lost to any host.
    ASSERT_TRUE(sim_->waitFor("log mono: pen unsealed: PenReportMode 1", std::chrono::seconds(30)))
        << sim_->log();
    sim_->control("sign mono " + std::string(loopTrace) + " then " + tapOn(Button::ok));
    const ProgramResult result = run->wait();
    EXPECT_EQ(result.exitCode, 0) << result.err;
    EXPECT_EQ(result.out + result.err, "");
    EXPECT_EQ(jsonStrokes(readJson(out("s.json"))), strokesOf(loopTrace));
    expectPadLeftClean();
}

// A pad that reports points beyond the tablet it declares: the pictures keep them on the
// screen, at its edge; the JSON has them as the pad sent them.
TEST_F(SignRun, PointsBeyondTheTabletStayOnThePicture) {
    start({"mono,tablet=5000x6399", "mono", 320, 200});
    auto run = launch({"--headless", "--timeout", "60", "--json", out("s.json").string(), "--svg",
                       out("s.svg").string()});
    signOnPrompt(std::string(loopTrace) + " then " + tapOn(Button::ok));
    const ProgramResult result = run->wait();
    EXPECT_EQ(result.exitCode, 0) << result.err;
    EXPECT_EQ(jsonStrokes(readJson(out("s.json"))), strokesOf(loopTrace));
    std::ifstream svgFile(out("s.svg"));
    const SvgPicture svg = readSvg({std::istreambuf_iterator<char>(svgFile), {}});
    ASSERT_FALSE(svg.paths.empty());
    // The points the curves go through (their control points only shape them).
    double right = 0;
    for (const auto& path : svg.paths) {
        for (const QPointF& point : knotsOf(path)) {
            right = std::max(right, point.x());
            EXPECT_LT(point.x(), 320) << point.x();
            EXPECT_LT(point.y(), 200) << point.y();
        }
    }
    EXPECT_NEAR(right, 5000 * 320.0 / 5001, 0.006); // the trace goes past x 5000
    expectPadLeftClean();
}

TEST_F(SignRun, TheWindowShowsTheInkAndEndsWithTheCapture) {
    start(mono);
    const fs::path grab = output_.parent_path() / "window.png";
    auto run = launch({"--timeout", "60", "--svg", out("s.svg").string()},
                      {{"QT_QPA_PLATFORM", "offscreen"}, {"KIV_SIGN_GRAB", grab.string()}});
    signOnPrompt(std::string(loopTrace) + " then " + tapOn(Button::ok));
    const ProgramResult result = run->wait();
    EXPECT_EQ(result.exitCode, 0) << result.err;
    EXPECT_EQ(result.out + result.err, "");
    EXPECT_EQ(outputEntries(), std::vector<std::string>{"s.svg"});
    const QImage window(QString::fromStdString(grab.string()));
    ASSERT_FALSE(window.isNull());
    // Ink colour somewhere: the strokes were drawn.
    int inked = 0;
    for (int y = 0; y < window.height(); ++y) {
        for (int x = 0; x < window.width(); ++x) {
            const QRgb pixel = window.pixel(x, y);
            inked += qBlue(pixel) > qRed(pixel) + 40 ? 1 : 0;
        }
    }
    EXPECT_GT(inked, 50);
    expectPadLeftClean();
}

// An X server of the test's own, on a display number nobody uses; killed with the test.
class XServer {
public:
    static constexpr const char* program = "/usr/bin/Xvfb";

    XServer() {
        for (int number = 90 + ::getpid() % 400; number < 1000; ++number) {
            if (!fs::exists("/tmp/.X" + std::to_string(number) + "-lock") &&
                !fs::exists("/tmp/.X11-unix/X" + std::to_string(number))) {
                display_ = ":" + std::to_string(number);
                break;
            }
        }
        run_ = std::make_unique<ProgramRun>(
            program,
            std::vector<std::string>{display_, "-nolisten", "tcp", "-screen", "0", "1024x768x24"},
            EnvironmentChanges{});
        const fs::path socket = "/tmp/.X11-unix/X" + display_.substr(1);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!fs::exists(socket) && std::chrono::steady_clock::now() < deadline) {
            // Xvfb tells of its start only by its socket: polled.
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    [[nodiscard]] const std::string& display() const noexcept { return display_; }
    // Ends at once, as a crashed server or a dropped remote session does.
    void kill() {
        ::kill(run_->pid(), SIGKILL);
        run_->wait();
    }

private:
    std::string display_;
    std::unique_ptr<ProgramRun> run_;
};

// The window's display goes while the person signs: the capture ends as a signal ends it,
// the pad's screen cleared and the pad released, nothing written.
TEST_F(SignRun, ALostDisplayEndsTheCaptureAsASignalDoes) {
    if (!fs::exists(XServer::program)) {
        GTEST_SKIP() << XServer::program << " is missing (make deps installs it)";
    }
    start(mono);
    XServer server;
    std::ofstream(out("s.svg")) << "an older signature";
    auto run = launch({"--timeout", "60", "--svg", out("s.svg").string()},
                      {{"QT_QPA_PLATFORM", "xcb"}, {"DISPLAY", server.display()}});
    signOnPrompt(loopTrace);
    ASSERT_TRUE(sim_->waitFor("signed mono"));
    server.kill();
    const ProgramResult result = run->wait();
    EXPECT_EQ(result.exitCode, 3);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "sign: the connection to the display was lost; nothing written\n");
    EXPECT_EQ(outputEntries(), std::vector<std::string>{"s.svg"});
    std::ifstream old(out("s.svg"));
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(old), {}), "an older signature");
    expectPadLeftClean();
}

TEST_F(SignRun, UsageAndMissingPadsAreSaidAndTouchNothing) {
    start(mono);
    struct Case {
        std::vector<std::string> arguments;
        int status;
        const char* errorStart;
    };
    const Case cases[] = {
        {{"--timeout", "soon"},
         2,
         "sign: --timeout takes seconds above 0 and up to 86400, not \"soon\"\nUsage: sign "},
        {{"--svg", "-", "--json", "-"},
         2,
         "sign: only one output can go to standard output (-)\nUsage: sign "},
        {{"--headless", "--pad", "kivsim/nothing/hid"}, 6, "sign: no pad at kivsim/nothing/hid\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.errorStart);
        const ProgramResult result = launch(c.arguments)->wait();
        EXPECT_EQ(result.exitCode, c.status);
        EXPECT_EQ(result.out, "");
        EXPECT_TRUE(result.err.starts_with(c.errorStart)) << result.err;
    }
    EXPECT_TRUE(sim_->waitFor("closed mono"));
    EXPECT_EQ(sim_->log().find("image started"), std::string::npos) << sim_->log();
}

// Outputs that could not be kept are refused before the pad shows anything: a name that is
// not a regular file (a device, a FIFO), a folder that is missing or takes no file, two names
// of one file.
TEST_F(SignRun, OutputsThatCannotBeKeptAreRefusedBeforeThePrompt) {
    start(mono);
    const std::string fifo = out("fifo").string();
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    std::ofstream(out("b.svg")) << "an older signature";
    fs::create_hard_link(out("b.svg"), out("c.json"));
    const std::string a = out("a.svg").string();
    const std::string aAgain = (output_ / "." / "a.svg").string();
    struct Case {
        std::vector<std::string> arguments;
        int status;
        std::string error;
    };
    const Case cases[] = {
        {{"--json", "/dev/null"},
         1,
         "sign: cannot write /dev/null: /dev/null is not a regular file\n"},
        {{"--svg", a, "--png", fifo},
         1,
         "sign: cannot write " + fifo + ": " + fifo + " is not a regular file\n"},
        {{"--svg", "/nonexistent/folder/s.svg"},
         1,
         "sign: cannot write /nonexistent/folder/s.svg: "
         "mkstemp(/nonexistent/folder/.s.svg.XXXXXX): No such file or directory\n"},
        {{"--svg", "/proc/s.svg"},
         1,
         "sign: cannot write /proc/s.svg: mkstemp(/proc/.s.svg.XXXXXX): "},
        {{"--svg", a, "--json", aAgain},
         2,
         "sign: " + a + " and " + aAgain + " are the same file\nUsage: sign "},
        {{"--svg", out("b.svg").string(), "--json", out("c.json").string()},
         2,
         "sign: " + out("b.svg").string() + " and " + out("c.json").string() +
             " are the same file\nUsage: sign "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.error);
        auto arguments = c.arguments;
        arguments.insert(arguments.begin(), {"--headless", "--timeout", "60"});
        const ProgramResult result = launch(arguments)->wait();
        EXPECT_EQ(result.exitCode, c.status);
        EXPECT_EQ(result.out, "");
        EXPECT_TRUE(result.err.starts_with(c.error)) << result.err;
    }
    EXPECT_TRUE(fs::is_character_file("/dev/null"));
    EXPECT_TRUE(fs::is_fifo(fifo));
    EXPECT_EQ(outputEntries(), (std::vector<std::string>{"b.svg", "c.json", "fifo"}));
    EXPECT_EQ(sim_->log().find("image started"), std::string::npos) << sim_->log();
}

// A folder that goes while the person signs: the failure after OK names the call, and neither
// output nor a temporary file is left, the older file kept.
TEST_F(SignRun, AnOutputThatCannotBeWrittenAfterOkNamesTheCall) {
    start(mono);
    const fs::path folder = output_ / "goes";
    fs::create_directories(folder);
    std::ofstream(out("s.json")) << "an older signature";
    auto run = launch({"--headless", "--timeout", "60", "--json", out("s.json").string(), "--svg",
                       (folder / "s.svg").string()});
    ASSERT_TRUE(sim_->waitFor("log mono: image shown", std::chrono::seconds(30))) << sim_->log();
    fs::remove_all(folder);
    sim_->control("sign mono " + std::string(loopTrace) + " then " + tapOn(Button::ok));
    const ProgramResult result = run->wait();
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "sign: writing the signature failed: mkstemp(" + folder.string() +
                              "/.s.svg.XXXXXX): No such file or directory\n");
    EXPECT_EQ(outputEntries(), std::vector<std::string>{"s.json"});
    std::ifstream old(out("s.json"));
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(old), {}), "an older signature");
    expectPadLeftClean();
}

} // namespace
} // namespace Tabrix::Kivutilities::Testing
