// sign run as a process against kivsim pads that a scripted signer writes on: what it writes
// after OK, Clear, Cancel, a timeout, a removed pad or a signal, over HID and TLS and with
// sealed pen reports, and that it always leaves the pad's screen white and the pad released.

#include "e2e/ProgramRun.h"
#include "e2e/ProgramText.h"
#include "e2e/ScreenFile.h"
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

QJsonObject readJson(const fs::path& path) {
    std::ifstream in(path);
    const std::string text{std::istreambuf_iterator<char>(in), {}};
    QJsonParseError error{};
    const auto document = QJsonDocument::fromJson(QByteArray::fromStdString(text), &error);
    EXPECT_EQ(error.error, QJsonParseError::NoError) << path << ": " << text.substr(0, 200);
    return document.object();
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

    // The SVG: a segment between every two samples of a stroke, in screen units.
    std::ifstream svgFile(out("s.svg"));
    const std::string svg{std::istreambuf_iterator<char>(svgFile), {}};
    QDomDocument document;
    ASSERT_TRUE(document.setContent(QByteArray::fromStdString(svg)));
    std::size_t segments = 0;
    for (const auto& stroke : expected) {
        segments += stroke.size() - 1;
    }
    const QDomNodeList paths = document.documentElement().elementsByTagName("path");
    EXPECT_EQ(static_cast<std::size_t>(paths.count()), segments);
    const int maxX = pad["capability"].toObject()["tabletMaxX"].toInt();
    const int maxY = pad["capability"].toObject()["tabletMaxY"].toInt();
    const QStringList first = paths.at(0).toElement().attribute("d").mid(1).split('L');
    ASSERT_EQ(first.size(), 2);
    EXPECT_NEAR(first[0].split(' ')[0].toDouble(), expected[0][0].x * 320.0 / (maxX + 1), 0.006);
    EXPECT_NEAR(first[0].split(' ')[1].toDouble(), expected[0][0].y * 200.0 / (maxY + 1), 0.006);

    const QImage png(QString::fromStdString(out("s.png").string()));
    EXPECT_EQ(png.size(), QSize(320, 200));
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
    if (name == "unplug" || name == "SIGINT" || name == "SIGTERM") {
        ASSERT_TRUE(sim_->waitFor("signed mono"));
    }
    if (name == "unplug") {
        sim_->control("unplug mono");
    } else if (name == "SIGINT" || name == "SIGTERM") {
        ::kill(run->pid(), name == "SIGINT" ? SIGINT : SIGTERM);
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
        EndingCase{"SIGTERM", "60", 3, "sign: interrupted by SIGTERM; nothing written\n"},
        EndingCase{"SIGINT", "60", 3, "sign: interrupted by SIGINT; nothing written\n"}),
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

// hid-recorder text of sealed pen reports: pairs (0x10), pairs with counts (0x31) and single
// samples with counts (0x33), after the one plain report a trace must hold.
std::string sealedTrace(const std::vector<Point>& points) {
    const auto sample = [](const Point& p) {
        char bytes[40];
        std::snprintf(bytes, sizeof bytes, "%02x %02x %02x %02x %02x %02x",
                      0x80 | p.sw << 4 | p.pressure >> 8, p.pressure & 0xFF, p.x >> 8, p.x & 0xFF,
                      p.y >> 8, p.y & 0xFF);
        return std::string(bytes);
    };
    std::ostringstream text;
    text << "N: sealed\nI: 3 2b7a 00a1\nE: 0.000000 7 01 00 00 00 00 00 00\n";
    double at = 0.01;
    std::size_t i = 0;
    const auto line = [&](int length, const std::string& bytes) {
        char time[32];
        std::snprintf(time, sizeof time, "%.6f", at);
        text << "E: " << time << " " << length << " " << bytes << "\n";
        at += 0.01;
    };
    while (i + 1 < points.size()) {
        switch ((i / 2) % 3) {
        case 0:
            line(17, "10 de ad be ef " + sample(points[i]) + " " + sample(points[i + 1]));
            i += 2;
            break;
        case 1:
            line(21, "31 de ad be ef " + sample(points[i]) + " " + sample(points[i + 1]) +
                         " 00 07 00 08");
            i += 2;
            break;
        default:
            line(17, "33 " + sample(points[i]) + " 00 09 00 0a 00 00 de ad be ef");
            i += 1;
            break;
        }
    }
    line(7, "01 00 00 00 00 00 00");
    return text.str();
}

TEST_F(SignRun, SealedPenReportsAreInkToo) {
    start({"mono,encryption=v1", "mono", 320, 200});
    std::vector<Point> points;
    for (int i = 0; i < 20; ++i) {
        points.push_back({2000 + 150 * i, 3000 + 40 * (i % 6), 300 + 10 * i, 1});
    }
    const fs::path trace = output_.parent_path() / "sealed.hid.txt";
    std::ofstream(trace) << sealedTrace(points);
    auto run = launch({"--headless", "--timeout", "60", "--json", out("s.json").string()});
    signOnPrompt(trace.string() + " then " + tapOn(Button::ok));
    const ProgramResult result = run->wait();
    EXPECT_EQ(result.exitCode, 0) << result.err;
    EXPECT_EQ(result.out + result.err, "");
    const QJsonObject json = readJson(out("s.json"));
    const Strokes strokes = jsonStrokes(json);
    ASSERT_EQ(strokes.size(), 1U);
    // Every sample the trace sealed, in order: the walk takes pairs, pairs with counts and
    // singles alike, and invents none.
    EXPECT_EQ(strokes[0], points);
    const QJsonArray samples = json["strokes"].toArray()[0].toArray();
    EXPECT_TRUE(samples[0].toObject()["timeCount"].isNull()); // a plain pair: no counts
    EXPECT_EQ(samples[2].toObject()["timeCount"].toInt(), 7); // a pair with counts
    EXPECT_EQ(samples[3].toObject()["sequence"].toInt(), 8);
    EXPECT_EQ(samples[4].toObject()["timeCount"].toInt(), 9); // a single with counts
    EXPECT_EQ(samples[4].toObject()["sequence"].toInt(), 10);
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
        {{"--headless", "--pad", "kivsim/nothing/hid"}, 1, "sign: no pad at kivsim/nothing/hid\n"},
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

TEST_F(SignRun, AnOutputThatCannotBeWrittenNamesTheCall) {
    start(mono);
    auto run = launch({"--headless", "--timeout", "60", "--json", out("s.json").string(), "--svg",
                       "/nonexistent/folder/s.svg"});
    signOnPrompt(std::string(loopTrace) + " then " + tapOn(Button::ok));
    const ProgramResult result = run->wait();
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err,
              "sign: writing the signature failed: "
              "mkstemp(/nonexistent/folder/.s.svg.XXXXXX): No such file or directory\n");
    // The other output is not left behind either.
    EXPECT_TRUE(outputEntries().empty());
    expectPadLeftClean();
}

} // namespace
} // namespace Tabrix::Kivutilities::Testing
