// What sign writes and reads: the three forms of a signature, the output files that appear
// whole or not at all, the command line, and the pen samples of every kind of pen report.

#include "utilities/sign/CommandLine.h"
#include "utilities/sign/OutputFiles.h"
#include "utilities/sign/PadSession.h"
#include "utilities/sign/Signature.h"
#include "utilities/sign/SignatureJson.h"

#include <QByteArray>
#include <QDomDocument>
#include <QImage>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <sys/stat.h>

namespace Tabrix::Kivutilities::Sign {
namespace {

namespace fs = std::filesystem;

Sample sampleAt(std::uint16_t x, std::uint16_t y, std::uint16_t pressure, std::int64_t timeMs) {
    Sample sample;
    sample.x = x;
    sample.y = y;
    sample.pressure = pressure;
    sample.rdy = 1;
    sample.sw = 1;
    sample.timeUs = timeMs * 1000;
    return sample;
}

Signature twoStrokes() {
    Signature signature;
    signature.pad.path = "kivsim/mono/hid";
    signature.pad.model = "KIV-<M&\"320>";
    signature.pad.firmware = "1.10";
    signature.pad.uid = 0x4B495601;
    signature.pad.capability.tabletMaxX = 9999;
    signature.pad.capability.tabletMaxY = 6399;
    signature.pad.capability.tabletMaxPressure = 1023;
    signature.pad.capability.screenWidth = 320;
    signature.pad.capability.screenHeight = 200;
    signature.startTime = "2026-12-15T21:00:00.000Z";
    Stroke first{sampleAt(1000, 1600, 1023, 0), sampleAt(2000, 3200, 512, 5),
                 sampleAt(3000, 3200, 100, 10)};
    first[1].timeCount = 77;
    first[1].sequence = 9;
    signature.strokes = {first, Stroke{sampleAt(5000, 5000, 300, 20)}};
    return signature;
}

std::string plain(const SecretText& text) {
    return {text.data(), text.size()};
}

std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

TEST(SignatureSvg, SegmentsInScreenUnitsWithPressureAsWidth) {
    const Signature signature = twoStrokes();
    const std::string svg = plain(svgText(signature));
    QDomDocument document;
    ASSERT_TRUE(document.setContent(QByteArray::fromStdString(svg))) << svg;
    const QDomElement root = document.documentElement();
    EXPECT_EQ(root.attribute("width"), "320");
    EXPECT_EQ(root.attribute("height"), "200");
    EXPECT_EQ(root.elementsByTagName("g").count(), 2);

    const QDomNodeList paths = root.elementsByTagName("path");
    ASSERT_EQ(paths.count(), 2); // two segments of the first stroke
    // 1000 of 10000 tablet units on 320 pixels is 32; 1600 of 6400 on 200 is 50.
    EXPECT_EQ(paths.at(0).toElement().attribute("d"), "M32 50L64 100");
    EXPECT_EQ(paths.at(1).toElement().attribute("d"), "M64 100L96 100");
    const double heavier = paths.at(0).toElement().attribute("stroke-width").toDouble();
    const double lighter = paths.at(1).toElement().attribute("stroke-width").toDouble();
    EXPECT_NEAR(heavier, inkWidth(512, 1023), 0.01);
    EXPECT_GT(heavier, lighter);

    const QDomNodeList dots = root.elementsByTagName("circle");
    ASSERT_EQ(dots.count(), 1);
    EXPECT_EQ(dots.at(0).toElement().attribute("cx"), "160");
    EXPECT_EQ(dots.at(0).toElement().attribute("cy"), "156.25");
    EXPECT_NE(svg.find("KIV-&lt;M&amp;&quot;320&gt;"), std::string::npos);
}

// A pad that reports points beyond the tablet it declares: the pictures draw them at the
// tablet's edge, never outside the screen; the JSON keeps what the pad sent.
TEST(SignatureSvg, PointsBeyondTheTabletAreDrawnAtItsEdge) {
    Signature signature = twoStrokes();
    signature.pad.capability.tabletMaxX = 99;
    signature.pad.capability.tabletMaxY = 99;
    signature.strokes = {Stroke{sampleAt(50, 50, 1023, 0), sampleAt(8000, 65535, 1023, 5)},
                         Stroke{sampleAt(65535, 100, 1023, 9)}};
    QDomDocument document;
    ASSERT_TRUE(document.setContent(QByteArray::fromStdString(plain(svgText(signature)))));
    const QDomElement root = document.documentElement();
    // 99 of 100 tablet units: 316.8 of 320 pixels, 198 of 200.
    EXPECT_EQ(root.elementsByTagName("path").at(0).toElement().attribute("d"),
              "M160 100L316.8 198");
    const QDomElement dot = root.elementsByTagName("circle").at(0).toElement();
    EXPECT_EQ(dot.attribute("cx") + "," + dot.attribute("cy"), "316.8,198");

    const QImage picture =
        QImage::fromData(QByteArray::fromStdString(plain(pngBytes(signature, 320))), "PNG");
    ASSERT_FALSE(picture.isNull());
    EXPECT_GT(qAlpha(picture.pixel(316, 198)), 0) << "the clamped point is drawn";

    const std::string json = plain(jsonText(signature));
    EXPECT_NE(json.find("\"x\":8000,\"y\":65535"), std::string::npos);
    EXPECT_NE(json.find("\"x\":65535,\"y\":100"), std::string::npos);
}

TEST(SignatureSvg, InkWidthGrowsWithPressureAndStaysBounded) {
    EXPECT_LT(inkWidth(0, 1023), inkWidth(1, 1023));
    EXPECT_LT(inkWidth(100, 1023), inkWidth(1000, 1023));
    EXPECT_DOUBLE_EQ(inkWidth(1023, 1023), inkWidth(4095, 1023));
    EXPECT_GT(inkWidth(0, 0), 0);
}

TEST(SignatureJson, EverySampleInTabletUnitsUnderTheHeader) {
    const std::string text = plain(jsonText(twoStrokes()));
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(QByteArray::fromStdString(text), &error);
    ASSERT_EQ(error.error, QJsonParseError::NoError) << text;
    const QJsonObject root = document.object();
    const QJsonObject pad = root["pad"].toObject();
    EXPECT_EQ(pad["model"].toString(), "KIV-<M&\"320>");
    EXPECT_EQ(pad["firmware"].toString(), "1.10");
    EXPECT_EQ(pad["uid"].toString(), "4b495601");
    EXPECT_EQ(pad["path"].toString(), "kivsim/mono/hid");
    EXPECT_EQ(pad["capability"].toObject()["tabletMaxX"].toInt(), 9999);
    EXPECT_EQ(pad["capability"].toObject()["screenHeight"].toInt(), 200);
    EXPECT_EQ(root["startTime"].toString(), "2026-12-15T21:00:00.000Z");

    const QJsonArray strokes = root["strokes"].toArray();
    ASSERT_EQ(strokes.size(), 2);
    ASSERT_EQ(strokes[0].toArray().size(), 3);
    ASSERT_EQ(strokes[1].toArray().size(), 1);
    const QJsonObject second = strokes[0].toArray()[1].toObject();
    EXPECT_EQ(second["x"].toInt(), 2000);
    EXPECT_EQ(second["y"].toInt(), 3200);
    EXPECT_EQ(second["pressure"].toInt(), 512);
    EXPECT_EQ(second["t"].toInt(), 5);
    EXPECT_EQ(second["sw"].toInt(), 1);
    EXPECT_EQ(second["timeCount"].toInt(), 77);
    EXPECT_EQ(second["sequence"].toInt(), 9);
    EXPECT_TRUE(strokes[0].toArray()[0].toObject()["sequence"].isNull());
}

TEST(SignatureJson, AControlCharacterInAModelNameStaysValid) {
    Signature signature = twoStrokes();
    signature.pad.model = std::string("A\x01\\B\n", 5);
    QJsonParseError error{};
    const auto document =
        QJsonDocument::fromJson(QByteArray::fromStdString(plain(jsonText(signature))), &error);
    ASSERT_EQ(error.error, QJsonParseError::NoError);
    EXPECT_EQ(document.object()["pad"].toObject()["model"].toString(), QString("A\x01\\B\n"));
}

TEST(PadText, ThePadsBytesBecomePrintableTextThatTheOutputsCanHold) {
    const struct {
        std::string bytes;
        std::string text;
    } cases[] = {
        {std::string("KIV-M320\0", 9), "KIV-M320"},
        {std::string("KIV\0garbage", 11), "KIV"},
        {std::string("A\x01\xC3\xA9\x7Fx", 6), "A????x"},
        {"NINECHARS", "NINECHARS"}, // no NUL at all
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(padText(c.bytes), c.text);
        Signature signature = twoStrokes();
        signature.pad.model = padText(c.bytes);
        QDomDocument svg;
        EXPECT_TRUE(svg.setContent(QByteArray::fromStdString(plain(svgText(signature)))));
        QJsonParseError error{};
        QJsonDocument::fromJson(QByteArray::fromStdString(plain(jsonText(signature))), &error);
        EXPECT_EQ(error.error, QJsonParseError::NoError);
    }
}

TEST(SignaturePng, TransparentWithInkWhereTheStrokesGo) {
    const Signature signature = twoStrokes();
    for (const int width : {320, 640, 100}) {
        SCOPED_TRACE(width);
        const std::string bytes = plain(pngBytes(signature, width));
        const QImage picture = QImage::fromData(QByteArray::fromStdString(bytes), "PNG");
        ASSERT_FALSE(picture.isNull());
        const double scale = width / 320.0;
        EXPECT_EQ(picture.width(), width);
        EXPECT_EQ(picture.height(), static_cast<int>(std::lround(200 * scale)));
        EXPECT_TRUE(picture.hasAlphaChannel());
        EXPECT_EQ(qAlpha(picture.pixel(0, 0)), 0);
        EXPECT_EQ(qAlpha(picture.pixel(picture.width() - 1, picture.height() - 1)), 0);
        // Half way along the first segment, from (32, 50) to (64, 100), and at the dot.
        const auto inkNear = [&picture, scale](double x, double y) {
            int most = 0;
            for (int dx = -1; dx <= 1; ++dx) {
                for (int dy = -1; dy <= 1; ++dy) {
                    most = std::max(most, qAlpha(picture.pixel(static_cast<int>(x * scale) + dx,
                                                               static_cast<int>(y * scale) + dy)));
                }
            }
            return most;
        };
        EXPECT_GT(inkNear(48, 75), 100);
        EXPECT_GT(inkNear(160, 156.25), 100);
        EXPECT_EQ(inkNear(160, 75), 0);
    }
}

TEST(SignaturePng, RefusesSizesItCannotMake) {
    Signature signature = twoStrokes();
    EXPECT_THROW(pngBytes(signature, 0), std::invalid_argument);
    EXPECT_THROW(pngBytes(signature, maxPngWidth + 1), std::invalid_argument);
    signature.pad.capability.screenHeight = 60000; // far taller than wide
    EXPECT_THROW(pngBytes(signature, 1000), std::invalid_argument);
    signature.pad.capability.screenWidth = 0;
    EXPECT_THROW(pngBytes(signature, 100), std::invalid_argument);
}

class OutputFilesTest : public ::testing::Test {
protected:
    void SetUp() override {
        directory_ = fs::temp_directory_path() /
                     ("sign_outputs_" + std::to_string(::getpid()) + "_" +
                      ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(directory_);
        fs::create_directories(directory_);
    }
    void TearDown() override { fs::remove_all(directory_); }

    std::vector<std::string> entries() const {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(directory_)) {
            names.push_back(entry.path().filename().string());
        }
        std::sort(names.begin(), names.end());
        return names;
    }

    fs::path directory_;
};

TEST_F(OutputFilesTest, FilesAppearOnlyAtCommitWithTheirWholeContent) {
    std::ostringstream standardOutput;
    {
        OutputFiles files;
        files.stage((directory_ / "a.svg").string(), "svg bytes");
        files.stage((directory_ / "b.json").string(), std::string(100000, 'j'));
        files.stage("-", "to standard output");
        EXPECT_EQ(entries().size(), 2U);
        for (const auto& name : entries()) {
            EXPECT_EQ(name.front(), '.') << name << " is there before the commit";
        }
        EXPECT_TRUE(standardOutput.str().empty());
        files.commit(standardOutput);
    }
    EXPECT_EQ(entries(), (std::vector<std::string>{"a.svg", "b.json"}));
    EXPECT_EQ(readFile(directory_ / "a.svg"), "svg bytes");
    EXPECT_EQ(readFile(directory_ / "b.json"), std::string(100000, 'j'));
    EXPECT_EQ(standardOutput.str(), "to standard output");
}

TEST_F(OutputFilesTest, NothingStaysWithoutACommit) {
    std::ofstream(directory_ / "a.svg") << "an older signature";
    {
        OutputFiles files;
        files.stage((directory_ / "a.svg").string(), "new");
        files.stage((directory_ / "b.png").string(), "new");
    }
    EXPECT_EQ(entries(), (std::vector<std::string>{"a.svg"}));
    EXPECT_EQ(readFile(directory_ / "a.svg"), "an older signature");
}

TEST_F(OutputFilesTest, AFailureNamesTheCallAndTheFileAndLeavesNoTemporaryFile) {
    OutputFiles files;
    try {
        files.stage((directory_ / "missing" / "a.svg").string(), "x");
        FAIL() << "staged into a missing folder";
    } catch (const std::system_error& error) {
        EXPECT_NE(std::string(error.what()).find("mkstemp(" + (directory_ / "missing").string()),
                  std::string::npos)
            << error.what();
    }
    // A folder in the way of the rename.
    fs::create_directories(directory_ / "taken.svg" / "inside");
    {
        OutputFiles blocked;
        blocked.stage((directory_ / "taken.svg").string(), "x");
        std::ostringstream standardOutput;
        try {
            blocked.commit(standardOutput);
            FAIL() << "renamed over a folder";
        } catch (const std::system_error& error) {
            EXPECT_NE(std::string(error.what()).find("rename("), std::string::npos) << error.what();
        }
    }
    EXPECT_EQ(entries(), (std::vector<std::string>{"taken.svg"}));
}

// A signature is personal data: its files are their owner's alone, whatever the umask says.
TEST_F(OutputFilesTest, FilesAreTheOwnersAloneWhateverTheUmask) {
    for (const mode_t mask : {mode_t{0}, mode_t{022}, mode_t{077}}) {
        SCOPED_TRACE(mask);
        const mode_t before = ::umask(mask);
        {
            OutputFiles files;
            files.stage((directory_ / "a.svg").string(), "svg");
            std::ostringstream standardOutput;
            files.commit(standardOutput);
        }
        ::umask(before);
        EXPECT_EQ(fs::status(directory_ / "a.svg").permissions(),
                  fs::perms::owner_read | fs::perms::owner_write);
    }
}

// What would make an output fail after the person signed is found before: a name that is
// not a regular file, a folder that is missing or takes no file; and two names of one file.
TEST_F(OutputFilesTest, OutputsThatCannotBeKeptAreFoundBeforehand) {
    const std::string fifo = (directory_ / "fifo").string();
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    fs::create_directories(directory_ / "folder");
    std::ofstream(directory_ / "old.svg") << "older";
    fs::create_hard_link(directory_ / "old.svg", directory_ / "link.json");
    fs::create_symlink("/dev/null", directory_ / "null.svg");
    const std::string missing = (directory_ / "missing" / "a.svg").string();
    const struct {
        std::string path;
        std::string problem; // its start; empty: none
    } cases[] = {
        {"-", ""},
        {(directory_ / "new.svg").string(), ""},
        {(directory_ / "old.svg").string(), ""},
        {"/dev/null", "/dev/null is not a regular file"},
        {fifo, fifo + " is not a regular file"},
        {(directory_ / "null.svg").string(), (directory_ / "null.svg").string() + " is not"},
        {(directory_ / "folder").string(), (directory_ / "folder").string() + " is not"},
        {missing, "mkstemp(" + (directory_ / "missing" / ".a.svg.XXXXXX").string() +
                      "): No such file or directory"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        const auto problem = outputProblem(c.path);
        if (c.problem.empty()) {
            EXPECT_FALSE(problem) << *problem;
        } else {
            ASSERT_TRUE(problem);
            EXPECT_TRUE(problem->starts_with(c.problem)) << *problem;
        }
    }
    // The trial files are gone, the older file untouched.
    EXPECT_EQ(entries(),
              (std::vector<std::string>{"fifo", "folder", "link.json", "null.svg", "old.svg"}));
    EXPECT_EQ(readFile(directory_ / "old.svg"), "older");

    const std::string a = (directory_ / "a.svg").string();
    const std::string sameA = (directory_ / "folder" / ".." / "a.svg").string();
    const std::string old = (directory_ / "old.svg").string();
    const std::string link = (directory_ / "link.json").string();
    EXPECT_EQ(sameFileProblem({a, "-", sameA}), a + " and " + sameA + " are the same file");
    EXPECT_EQ(sameFileProblem({old, link}), old + " and " + link + " are the same file");
    EXPECT_EQ(sameFileProblem({a, old, "-", missing}), std::nullopt);
}

// A name that turned into a device while the person signed is not replaced either.
TEST_F(OutputFilesTest, ACommitReplacesOnlyARegularFile) {
    OutputFiles files;
    files.stage((directory_ / "a.svg").string(), "svg");
    fs::create_symlink("/dev/null", directory_ / "a.svg");
    std::ostringstream standardOutput;
    try {
        files.commit(standardOutput);
        FAIL() << "replaced a link to a device";
    } catch (const std::system_error& error) {
        EXPECT_NE(std::string(error.what()).find("is not a regular file"), std::string::npos)
            << error.what();
    }
    EXPECT_TRUE(fs::is_symlink(directory_ / "a.svg"));
    EXPECT_TRUE(fs::is_character_file("/dev/null"));
}

TEST(SignCommandLine, ReadsEveryOption) {
    const auto parsed = parseCommandLine({"--pad", "kivsim/mono/hid", "--prompt=Sign here",
                                          "--ok-label", "Ja", "--clear-label=Neu", "--cancel-label",
                                          "Nein", "--timeout", "2.5", "--svg", "a.svg", "--png",
                                          "b.png", "--width", "640", "--json", "-", "--headless"});
    ASSERT_TRUE(std::holds_alternative<Options>(parsed));
    const Options& options = std::get<Options>(parsed);
    EXPECT_EQ(options.pad, "kivsim/mono/hid");
    EXPECT_EQ(options.prompt, "Sign here");
    EXPECT_EQ(options.okLabel, "Ja");
    EXPECT_EQ(options.clearLabel, "Neu");
    EXPECT_EQ(options.cancelLabel, "Nein");
    EXPECT_EQ(options.timeoutSeconds, 2.5);
    EXPECT_EQ(options.svg, "a.svg");
    EXPECT_EQ(options.png, "b.png");
    EXPECT_EQ(options.pngWidth, 640);
    EXPECT_EQ(options.json, "-");
    EXPECT_TRUE(options.headless);
}

TEST(SignCommandLine, WithoutAnOutputTheSvgGoesToStandardOutput) {
    const auto parsed = parseCommandLine({});
    ASSERT_TRUE(std::holds_alternative<Options>(parsed));
    const Options& options = std::get<Options>(parsed);
    EXPECT_EQ(options.svg, "-");
    EXPECT_FALSE(options.png || options.json || options.timeoutSeconds || options.headless);
    EXPECT_EQ(options.prompt, "Please sign below");
    EXPECT_TRUE(std::holds_alternative<Help>(parseCommandLine({"--svg", "a", "--help"})));
}

TEST(SignCommandLine, RefusesWhatItCannotDo) {
    struct Case {
        std::vector<std::string> arguments;
        const char* complaint;
    };
    const Case cases[] = {
        {{"--timeout", "0"}, "--timeout takes seconds"},
        {{"--timeout", "-3"}, "--timeout takes seconds"},
        {{"--timeout", "1e3"}, "--timeout takes seconds"},
        {{"--timeout", "86401"}, "--timeout takes seconds"},
        {{"--timeout=nan"}, "--timeout takes seconds"},
        {{"--png", "a.png", "--width", "0"}, "--width takes pixels"},
        {{"--png", "a.png", "--width", "99999"}, "--width takes pixels"},
        {{"--png", "a.png", "--width", "12px"}, "--width takes pixels"},
        {{"--width", "100"}, "--width is for --png"},
        {{"--svg", "-", "--json", "-"}, "only one output can go to standard output"},
        {{"--svg", "a", "--png", "a"}, "two outputs name the same file a"},
        {{"--svg="}, "an output file name is empty"},
        {{"--svg"}, "--svg needs a value"},
        {{"--verbose"}, "unknown argument \"--verbose\""},
        {{"sign.svg"}, "unknown argument \"sign.svg\""},
        {{"--headless=yes"}, "unknown argument \"--headless=yes\""},
    };
    for (const Case& c : cases) {
        const auto parsed = parseCommandLine(c.arguments);
        ASSERT_TRUE(std::holds_alternative<UsageError>(parsed)) << c.complaint;
        EXPECT_NE(std::get<UsageError>(parsed).message.find(c.complaint), std::string::npos)
            << std::get<UsageError>(parsed).message;
    }
}

// A pen sample as its six report bytes.
std::vector<std::uint8_t> penBytes(std::uint16_t x, std::uint16_t y, std::uint16_t pressure,
                                   std::uint8_t rdy = 1, std::uint8_t sw = 1) {
    return {static_cast<std::uint8_t>(rdy << 7 | sw << 4 | pressure >> 8),
            static_cast<std::uint8_t>(pressure & 0xFF),
            static_cast<std::uint8_t>(x >> 8),
            static_cast<std::uint8_t>(x & 0xFF),
            static_cast<std::uint8_t>(y >> 8),
            static_cast<std::uint8_t>(y & 0xFF)};
}

std::vector<std::uint8_t> concat(std::initializer_list<std::vector<std::uint8_t>> parts) {
    std::vector<std::uint8_t> all;
    for (const auto& part : parts) {
        all.insert(all.end(), part.begin(), part.end());
    }
    return all;
}

std::vector<std::uint8_t> word(std::uint16_t value) {
    return {static_cast<std::uint8_t>(value >> 8), static_cast<std::uint8_t>(value & 0xFF)};
}

TEST(SampleReader, EveryPenReportGivesItsSamples) {
    struct Expected {
        std::uint16_t x, y, pressure;
        std::optional<std::uint16_t> timeCount, sequence;
    };
    struct Case {
        const char* name;
        std::vector<std::uint8_t> report;
        bool secure;
        std::vector<Expected> samples;
    };
    const Case cases[] = {
        {"0x01", concat({{0x01}, penBytes(100, 200, 300)}), false, {{100, 200, 300, {}, {}}}},
        {"0x30", concat({{0x30}, penBytes(1, 2, 3), word(4000)}), false, {{1, 2, 3, 4000, {}}}},
        {"0x34", concat({{0x34}, penBytes(5, 6, 7), word(8), word(9)}), false, {{5, 6, 7, 8, 9}}},
        {"a report padded to the longest, then another",
         concat({{0x01}, penBytes(40, 41, 42), {0x01}, penBytes(43, 44, 45)}),
         false,
         {{40, 41, 42, {}, {}}, {43, 44, 45, {}, {}}}},
        {"a TLS pen frame",
         concat({{0, 0, 0, 16, 0x01, 0x04}, penBytes(50, 51, 52), word(53), word(54)}),
         true,
         {{50, 51, 52, 53, 54}}},
        {"an event is no sample", concat({{0x99}, std::vector<std::uint8_t>(9, 1)}), false, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<Sample> taken;
        SampleReader reader([&taken](const Sample& sample) { taken.push_back(sample); });
        reader.handleReport(c.report.cbegin(), c.report.cend(), c.secure);
        ASSERT_EQ(taken.size(), c.samples.size());
        for (std::size_t i = 0; i < taken.size(); ++i) {
            EXPECT_EQ(taken[i].x, c.samples[i].x);
            EXPECT_EQ(taken[i].y, c.samples[i].y);
            EXPECT_EQ(taken[i].pressure, c.samples[i].pressure);
            EXPECT_EQ(taken[i].timeCount, c.samples[i].timeCount);
            EXPECT_EQ(taken[i].sequence, c.samples[i].sequence);
            EXPECT_TRUE(taken[i].touching());
            EXPECT_GE(taken[i].timeUs, 0);
        }
    }
}

// A sealed report's bytes are cipher text: whatever they would decode to is no pen sample.
// The walk stops at the report with an error naming it, and takes nothing, also from a plain
// report after it; only before pen data was turned on is it skipped.
TEST(SampleReader, SealedPenReportsAreRefusedNotTakenAsInk) {
    const std::vector<std::uint8_t> value{0xDE, 0xAD, 0xBE, 0xEF};
    const std::vector<std::uint8_t> plain = concat({{0x01}, penBytes(1, 2, 3)});
    struct Case {
        const char* id;
        std::vector<std::uint8_t> report;
    };
    const Case cases[] = {
        {"0x10", concat({{0x10}, value, penBytes(10, 11, 12), penBytes(13, 14, 15)})},
        {"0x31",
         concat({{0x31}, value, penBytes(20, 21, 22), penBytes(23, 24, 25), word(26), word(27)})},
        {"0x33", concat({{0x33}, penBytes(30, 31, 32), word(33), word(34), {0, 0}, value})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id);
        std::vector<Sample> taken;
        SampleReader reader([&taken](const Sample& sample) { taken.push_back(sample); });
        const auto report = concat({c.report, plain});
        try {
            reader.handleReport(report.cbegin(), report.cend(), false);
            ADD_FAILURE() << "a sealed report passed";
        } catch (const SealedPenData& error) {
            EXPECT_EQ(std::string(error.what()), "the pad sends its pen data sealed (report " +
                                                     std::string(c.id) +
                                                     ") and it cannot be decrypted here");
        }
        EXPECT_TRUE(taken.empty());

        // What came before plain pen data was asked for: the sealed report is skipped, the
        // plain one after it taken.
        reader.skipSealed(true);
        reader.handleReport(report.cbegin(), report.cend(), false);
        ASSERT_EQ(taken.size(), 1U);
        EXPECT_EQ(taken[0].x, 1);
    }
}

} // namespace
} // namespace Tabrix::Kivutilities::Sign
