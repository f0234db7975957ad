// sign's prompt as the signer sees it on kivsim's pads, read back from DIR/PAD/screen.png: OK
// greyed until there is ink (and again after Clear), a tap on it then ignored; prompts and
// labels in Latin, Cyrillic and Japanese that fit on a line, wrap whole, or are refused before
// anything is shown.

#include "e2e/ProgramRun.h"
#include "e2e/ProgramText.h"
#include "e2e/ScreenFile.h"
#include "support/simprocess/SimProcess.h"
#include "utilities/sign/PromptLayout.h"

#include <QByteArray>
#include <QImage>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QString>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace Tabrix::Kivutilities::Testing {
namespace {

namespace fs = std::filesystem;
using Sign::Button;
using Sign::PromptLayout;
using Sign::Rect;
using Tabrix::Testing::SimProcess;

constexpr const char* loopTrace = KIV_SOURCE_DIR "/sim/traces/loop.hid.txt";
constexpr const char* restTrace = KIV_SOURCE_DIR "/sim/traces/rest.hid.txt";

struct PadUnderTest {
    const char* name; // kivsim's preset and the pad's name
    int screenWidth;
    int screenHeight;
};

// Names the case in ctest's list rather than its bytes.
void PrintTo(const PadUnderTest& pad, std::ostream* out) {
    *out << pad.name;
}

const PadUnderTest mono{"mono", 320, 200};
const PadUnderTest colour{"colour", 800, 480};

bool dark(QRgb pixel) {
    return qGray(pixel) < 64;
}

// An enabled button's frame is solid black; a disabled one's is grey or every other pixel.
bool frameIsSolid(const QImage& screen, const Rect& button) {
    for (int x = button.left; x < button.left + button.width; ++x) {
        if (!dark(screen.pixel(x, button.top))) {
            return false;
        }
    }
    return true;
}

// The rows of text in a part of the screen: runs of rows with ink, apart by a blank row.
int inkRows(const QImage& screen, const Rect& area) {
    int rows = 0;
    bool inRow = false;
    for (int y = area.top; y < area.top + area.height; ++y) {
        bool ink = false;
        for (int x = area.left; x < area.left + area.width && !ink; ++x) {
            ink = qGray(screen.pixel(x, y)) < 160;
        }
        rows += ink && !inRow ? 1 : 0;
        inRow = ink;
    }
    return rows;
}

class SignPrompt : public ::testing::Test {
protected:
    void start(const PadUnderTest& pad) {
        pad_ = pad;
        layout_ = PromptLayout::forScreen(pad.screenWidth, pad.screenHeight);
        sim_ = std::make_unique<SimProcess>(std::vector<std::string>{pad.name});
        // Without a signer the pad's looping trace would write on the prompt at once.
        sim_->control(std::string("sign ") + pad.name + " pause 1");
        output_ = fs::path(sim_->directory()).parent_path() / "outputs";
        fs::create_directories(output_);
    }

    std::unique_ptr<ProgramRun> launch(std::vector<std::string> arguments) const {
        arguments.insert(arguments.begin(), "--headless");
        return std::make_unique<ProgramRun>("sign", arguments,
                                            noDisplayEnvironment(sim_->directory()));
    }

    // In a window on Qt's offscreen platform, saved to `grab` as the capture ends.
    std::unique_ptr<ProgramRun> launchWindow(std::vector<std::string> arguments,
                                             const fs::path& grab) const {
        EnvironmentChanges environment = noDisplayEnvironment(sim_->directory());
        environment["QT_QPA_PLATFORM"] = "offscreen";
        environment["KIV_SIGN_GRAB"] = grab.string();
        return std::make_unique<ProgramRun>("sign", arguments, environment);
    }

    std::string tapOn(Button button) const {
        const auto centre = layout_.button(button).centre();
        return "tap " + std::to_string(centre.x) + "," + std::to_string(centre.y);
    }

    void sign(const std::string& steps) const {
        sim_->control(std::string("sign ") + pad_.name + " " + steps);
    }

    void waitForPrompt() const {
        ASSERT_TRUE(sim_->waitFor(std::string("log ") + pad_.name + ": image shown",
                                  std::chrono::seconds(30)))
            << sim_->log();
    }

    QImage screen() const {
        return QImage(QString::fromStdString(sim_->screen(pad_.name).string()));
    }

    // kivsim writes the screen after each picture; the test cannot know which picture is the
    // last before it looks, so it looks again until the screen shows what it waits for.
    bool waitForScreen(const std::function<bool(const QImage&)>& shows) const {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (std::chrono::steady_clock::now() < deadline) {
            const QImage now = screen();
            if (!now.isNull() && shows(now)) {
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }

    bool okShownEnabled(bool enabled) const {
        return waitForScreen([this, enabled](const QImage& now) {
            return frameIsSolid(now, layout_.button(Button::ok)) == enabled;
        });
    }

    std::size_t picturesShown() const {
        const std::string log = sim_->log();
        const std::string shown = std::string(pad_.name) + ": image shown";
        std::size_t count = 0;
        for (auto at = log.find(shown); at != std::string::npos; at = log.find(shown, at + 1)) {
            ++count;
        }
        return count;
    }

    int strokesWritten() const {
        std::ifstream in(output_ / "s.json");
        const std::string text{std::istreambuf_iterator<char>(in), {}};
        return static_cast<int>(
            QJsonDocument::fromJson(QByteArray::fromStdString(text))["strokes"].toArray().size());
    }

    void expectPadLeftClean() const {
        EXPECT_TRUE(sim_->waitFor(std::string("closed ") + pad_.name)) << sim_->log();
        EXPECT_TRUE(isWhite(sim_->screen(pad_.name))) << "the screen was not cleared";
    }

    [[nodiscard]] std::string json() const { return (output_ / "s.json").string(); }

    PadUnderTest pad_{};
    PromptLayout layout_;
    std::unique_ptr<SimProcess> sim_;
    fs::path output_;
};

class OkWaitsForInk : public SignPrompt, public ::testing::WithParamInterface<PadUnderTest> {};

// OK greyed on the pad until the first ink, a tap on it ignored; drawn again enabled with the
// ink, greyed again by Clear; one picture for each change and no more.
TEST_P(OkWaitsForInk, OnThePadAndAgainAfterClear) {
    start(GetParam());
    auto run = launch({"--timeout", "120", "--json", json()});
    waitForPrompt();
    EXPECT_FALSE(frameIsSolid(screen(), layout_.button(Button::ok)));
    EXPECT_TRUE(frameIsSolid(screen(), layout_.button(Button::cancel)));
    sign(tapOn(Button::ok) + " then " + loopTrace);
    EXPECT_TRUE(okShownEnabled(true)) << sim_->log();
    ASSERT_TRUE(sim_->waitFor(std::string("signed ") + pad_.name, std::chrono::seconds(30)));
    sign(tapOn(Button::clear));
    EXPECT_TRUE(okShownEnabled(false)) << sim_->log();
    ASSERT_TRUE(sim_->waitFor(std::string("signed ") + pad_.name, std::chrono::seconds(30)));
    sign(tapOn(Button::ok) + " then " + restTrace + " then " + tapOn(Button::ok));
    const ProgramResult result = run->wait();
    EXPECT_EQ(result.exitCode, 0) << result.err;
    EXPECT_EQ(result.out + result.err, "");
    // The taps on the greyed OK ended nothing: the strokes are those after Clear.
    EXPECT_GT(strokesWritten(), 0);
    EXPECT_EQ(picturesShown(), 4U) << sim_->log();
    expectPadLeftClean();
}

INSTANTIATE_TEST_SUITE_P(Pads, OkWaitsForInk, ::testing::Values(mono, colour),
                         [](const ::testing::TestParamInfo<PadUnderTest>& pad) {
                             return std::string(pad.param.name);
                         });

TEST_F(SignPrompt, OkWithoutInkIsNoSignature) {
    start(mono);
    auto run = launch({"--timeout", "6", "--json", json()});
    waitForPrompt();
    sign(tapOn(Button::ok) + " then pause 300 then " + tapOn(Button::ok));
    const ProgramResult result = run->wait();
    EXPECT_EQ(result.exitCode, 4);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "sign: no OK within 6 s; nothing written\n");
    EXPECT_FALSE(fs::exists(json()));
    EXPECT_EQ(picturesShown(), 1U) << sim_->log();
    expectPadLeftClean();
}

TEST_F(SignPrompt, AllowEmptyWritesASignatureWithoutInk) {
    start(mono);
    auto run = launch({"--allow-empty", "--timeout", "60", "--json", json()});
    waitForPrompt();
    EXPECT_TRUE(frameIsSolid(screen(), layout_.button(Button::ok)));
    sign(tapOn(Button::ok));
    const ProgramResult result = run->wait();
    EXPECT_EQ(result.exitCode, 0) << result.err;
    EXPECT_EQ(result.out + result.err, "");
    EXPECT_EQ(strokesWritten(), 0);
    EXPECT_EQ(picturesShown(), 1U) << sim_->log();
    expectPadLeftClean();
}

// The picture with OK enabled fails: the capture ends naming that call, nothing is written,
// and the screen is still cleared.
TEST_F(SignPrompt, ARedrawThatFailsEndsTheCaptureNamingIt) {
    start(mono);
    auto run = launch({"--timeout", "60", "--json", json()});
    waitForPrompt();
    sim_->control("refuse mono 0x26");
    sign(loopTrace);
    const ProgramResult result = run->wait();
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "sign: sending the prompt screen with OK enabled failed: "
                          "HidD_SetFeature: A device attached to the system is not functioning. "
                          "(win32api:31)\n");
    EXPECT_FALSE(fs::exists(json()));
    expectPadLeftClean();
}

// The window's OK is greyed while the pad's is: a Cancel without ink leaves it greyed, a
// signature leaves it enabled.
TEST_F(SignPrompt, TheWindowGreysOkAsThePadDoes) {
    start(mono);
    const fs::path grab = output_.parent_path() / "window.png";
    // The window shows the screen's picture scaled, its aspect kept, in the middle.
    const auto okFrameSolid = [this, &grab](Button button) {
        const QImage window(QString::fromStdString(grab.string()));
        EXPECT_FALSE(window.isNull());
        const double scale = std::min(window.width() / double(pad_.screenWidth),
                                      window.height() / double(pad_.screenHeight));
        const double left = (window.width() - pad_.screenWidth * scale) / 2;
        const double top = (window.height() - pad_.screenHeight * scale) / 2;
        const Rect& place = layout_.button(button);
        const int y = static_cast<int>(top + (place.top + 0.5) * scale);
        for (int x = static_cast<int>(left + (place.left + 1) * scale);
             x < static_cast<int>(left + (place.left + place.width - 1) * scale); ++x) {
            if (!dark(window.pixel(x, y))) {
                return false;
            }
        }
        return true;
    };
    {
        auto run = launchWindow({"--timeout", "60", "--json", json()}, grab);
        waitForPrompt();
        sign(tapOn(Button::ok) + " then " + tapOn(Button::cancel));
        const ProgramResult result = run->wait();
        EXPECT_EQ(result.exitCode, 3) << result.err;
        EXPECT_FALSE(okFrameSolid(Button::ok));
        EXPECT_TRUE(okFrameSolid(Button::cancel));
    }
    ASSERT_TRUE(sim_->waitFor("closed mono"));
    ASSERT_EQ(picturesShown(), 1U);
    auto run = launchWindow({"--timeout", "60", "--json", json()}, grab);
    // The log holds the first run's picture too: the second is awaited by count.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (picturesShown() < 2 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_EQ(picturesShown(), 2U) << sim_->log();
    sign(std::string(loopTrace) + " then " + tapOn(Button::ok));
    const ProgramResult result = run->wait();
    EXPECT_EQ(result.exitCode, 0) << result.err;
    EXPECT_TRUE(okFrameSolid(Button::ok));
    expectPadLeftClean();
}

// Prompts in three scripts and three lengths.
struct PromptCase {
    const char* name;
    const char* prompt;
    int rows; // text rows on a pad where it fits; 0: refused there
};

const char* const germanLong =
    "Mit meiner Unterschrift bestätige ich, dass ich die Vertragsbedingungen gelesen habe.";
const char* const russianLong =
    "Подписывая, я подтверждаю, что прочитал условия договора и согласен с ними.";
const char* const japaneseLong =
    "私は契約条件を読み、その内容に同意したことをここに署名して確認します。";

std::string times(const char* text, int count) {
    std::string all;
    for (int i = 0; i < count; ++i) {
        all += (i == 0 ? "" : " ") + std::string(text);
    }
    return all;
}

struct PromptRun {
    PadUnderTest pad;
    PromptCase prompt;
};

void PrintTo(const PromptRun& run, std::ostream* out) {
    *out << run.pad.name << "_" << run.prompt.name;
}

class PromptOnThePad : public SignPrompt, public ::testing::WithParamInterface<PromptRun> {};

// A prompt that fits is shown whole: its ink inside the prompt's area and off its edges, in
// one row when short and several when long; one that does not is refused before the screen
// changes, saying what fits.
TEST_P(PromptOnThePad, IsShownWholeOrRefusedUntouched) {
    const PromptRun& c = GetParam();
    start(c.pad);
    auto run = launch({"--timeout", "60", "--json", json(), "--prompt", c.prompt.prompt});
    if (c.prompt.rows == 0) {
        const ProgramResult result = run->wait();
        EXPECT_EQ(result.exitCode, 2);
        EXPECT_EQ(result.out, "");
        const std::string start =
            "sign: the prompt does not fit the pad's " + std::to_string(c.pad.screenWidth) + "x" +
            std::to_string(c.pad.screenHeight) + " screen: at the smallest size, 12 pixels, ";
        EXPECT_TRUE(result.err.starts_with(start)) << result.err;
        EXPECT_NE(result.err.find(" characters fit)\n"), std::string::npos) << result.err;
        EXPECT_TRUE(sim_->waitFor(std::string("closed ") + pad_.name));
        EXPECT_EQ(sim_->log().find("image started"), std::string::npos) << sim_->log();
        EXPECT_TRUE(isWhite(sim_->screen(pad_.name)));
        EXPECT_FALSE(fs::exists(json()));
        return;
    }
    waitForPrompt();
    const QImage shown = screen();
    const Rect& area = layout_.promptArea;
    int outside = 0;
    bool onEdge = false;
    for (int y = 0; y < layout_.signingLine.top; ++y) {
        for (int x = 0; x < shown.width(); ++x) {
            if (qGray(shown.pixel(x, y)) >= 160) {
                continue;
            }
            if (!area.contains({x, y})) {
                ++outside;
            }
            onEdge = onEdge || x == area.left || x == area.left + area.width - 1 || y == area.top ||
                     y == area.top + area.height - 1;
        }
    }
    EXPECT_EQ(outside, 0);
    EXPECT_FALSE(onEdge) << "a line is cut at the prompt area's edge";
    if (c.prompt.rows == 1) {
        EXPECT_EQ(inkRows(shown, area), 1);
    } else {
        EXPECT_GE(inkRows(shown, area), c.prompt.rows);
    }
    sign(std::string(loopTrace) + " then " + tapOn(Button::ok));
    const ProgramResult result = run->wait();
    EXPECT_EQ(result.exitCode, 0) << result.err << sim_->log();
    EXPECT_EQ(result.out + result.err, "");
    expectPadLeftClean();
}

std::vector<PromptRun> promptRuns() {
    static const std::string germanRefused = times(germanLong, 30);
    static const std::string russianRefused = times(russianLong, 30);
    static const std::string japaneseRefused = times(japaneseLong, 30);
    const PromptCase cases[] = {
        {"GermanOneLine", "Bitte hier unterschreiben", 1},
        {"GermanWraps", germanLong, 2},
        {"GermanRefused", germanRefused.c_str(), 0},
        {"RussianOneLine", "Подпишите здесь", 1},
        {"RussianWraps", russianLong, 2},
        {"RussianRefused", russianRefused.c_str(), 0},
        {"JapaneseOneLine", "こちらにご署名ください", 1},
        {"JapaneseWraps", japaneseLong, 2},
        {"JapaneseRefused", japaneseRefused.c_str(), 0},
    };
    std::vector<PromptRun> runs;
    for (const PadUnderTest& pad : {mono, colour}) {
        for (const PromptCase& prompt : cases) {
            runs.push_back({pad, prompt});
        }
    }
    return runs;
}

INSTANTIATE_TEST_SUITE_P(Scripts, PromptOnThePad, ::testing::ValuesIn(promptRuns()),
                         [](const ::testing::TestParamInfo<PromptRun>& run) {
                             return std::string(run.param.pad.name) + "_" + run.param.prompt.name;
                         });

// Labels shrink into their buttons or are refused; a blank one is a usage error before any
// pad is opened.
TEST_F(SignPrompt, LabelsFitTheirButtonsOrAreRefused) {
    start(mono);
    struct Case {
        std::vector<std::string> arguments;
        int status;
        std::string errorStart;
    };
    const Case refused[] = {
        {{"--cancel-label", ""},
         2,
         "sign: --cancel-label needs a text: \"\" would leave its button blank\nUsage: sign "},
        {{"--ok-label", "  "},
         2,
         "sign: --ok-label needs a text: \"  \" would leave its button blank\nUsage: sign "},
        {{"--clear-label", "Unterschrift vollständig löschen und neu beginnen"},
         2,
         "sign: the Clear label does not fit its button on the pad's 320x200 screen: at the "
         "smallest size, 12 pixels, "},
    };
    for (const Case& c : refused) {
        SCOPED_TRACE(c.errorStart);
        auto arguments = c.arguments;
        arguments.insert(arguments.end(), {"--timeout", "60", "--json", json()});
        const ProgramResult result = launch(arguments)->wait();
        EXPECT_EQ(result.exitCode, c.status);
        EXPECT_EQ(result.out, "");
        EXPECT_TRUE(result.err.starts_with(c.errorStart)) << result.err;
    }
    EXPECT_TRUE(sim_->waitFor("closed mono"));
    EXPECT_EQ(sim_->log().find("image started"), std::string::npos) << sim_->log();

    auto run = launch({"--timeout", "60", "--json", json(), "--ok-label", "Bestätigen",
                       "--clear-label", "Löschen", "--cancel-label", "Отменить"});
    waitForPrompt();
    const QImage shown = screen();
    for (const Button button : Sign::allButtons) {
        SCOPED_TRACE(static_cast<int>(button));
        // Inside the frame, the label's ink keeps off the frame's inner edge.
        const Rect& place = layout_.button(button);
        const Rect inner{place.left + 1, place.top + 1, place.width - 2, place.height - 2};
        int labelInk = 0;
        for (int y = inner.top; y < inner.top + inner.height; ++y) {
            for (int x = inner.left; x < inner.left + inner.width; ++x) {
                const bool edge = x == inner.left || y == inner.top ||
                                  x == inner.left + inner.width - 1 ||
                                  y == inner.top + inner.height - 1;
                const bool ink = qGray(shown.pixel(x, y)) < 160;
                EXPECT_FALSE(edge && ink) << x << "," << y;
                labelInk += ink ? 1 : 0;
            }
        }
        EXPECT_GT(labelInk, 20);
    }
    sign(std::string(loopTrace) + " then " + tapOn(Button::ok));
    const ProgramResult result = run->wait();
    EXPECT_EQ(result.exitCode, 0) << result.err;
    expectPadLeftClean();
}

} // namespace
} // namespace Tabrix::Kivutilities::Testing
