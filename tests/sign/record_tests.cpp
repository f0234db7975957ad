// sign's record: the JSON (format 2) and what its integrity value covers, the schema it keeps
// to, InkML, the document binding and their options.

#include "sign/RecordSchema.h"
#include "sign/SignatureFixture.h"
#include "utilities/sign/CommandLine.h"
#include "utilities/sign/DocumentBinding.h"
#include "utilities/sign/InkMl.h"
#include "utilities/sign/SignatureJson.h"

#include <QByteArray>
#include <QCryptographicHash>
#include <QDomDocument>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sys/stat.h>
#include <unistd.h>

namespace Tabrix::Kivutilities::Sign {
namespace {

namespace fs = std::filesystem;
using Testing::keepStrokeSamples;
using Testing::recordSchemaProblems;

// Copies the secret text's bytes into an ordinary string using its size rather than a terminator,
// so every byte survives; the tests use it only for comparing and parsing.
std::string plain(const SecretText& text) {
    return {text.data(), text.size()};
}

// Builds a pen sample at the given tablet units and pressure with rdy set, with pad time converted
// from milliseconds to microseconds and host time 250 microseconds later; for example, 12 ms
// becomes host 12.25 in the record.
Sample inkAt(std::uint16_t x, std::uint16_t y, std::uint16_t pressure, std::int64_t timeMs) {
    Sample sample;
    sample.x = x;
    sample.y = y;
    sample.pressure = pressure;
    sample.rdy = 1;
    sample.timeUs = timeMs * 1000;
    sample.hostUs = timeMs * 1000 + 250;
    return sample;
}

// A record with optional fields set, two strokes of two and one samples, and a hovering sample
// between them; each test starts from it and changes one thing.
Signature recorded() {
    Signature signature;
    signature.pad.path = "kivsim/colour/hid";
    signature.pad.kind = "composite";
    signature.pad.vendorId = 0x2B7A;
    signature.pad.productId = 0xA5;
    signature.pad.model = "KIV-C800";
    signature.pad.firmware = "1.10.7";
    signature.pad.serial = "KIVC800000002";
    signature.pad.serialSource = "eserial";
    signature.pad.uid = 0x4B495602;
    signature.pad.capability.tabletMaxX = 25399;
    signature.pad.capability.tabletMaxY = 15239;
    signature.pad.capability.tabletMaxPressure = 1023;
    signature.pad.capability.screenWidth = 800;
    signature.pad.capability.screenHeight = 480;
    signature.pad.capability.maxReportRate = 200;
    signature.pad.capability.resolution = 2000;
    signature.pad.capability.encodingFlag = 0x0E;
    signature.startTime = "2026-12-15T21:00:00.000Z";
    signature.endTime = "2026-12-15T21:00:04.250Z";
    // The prompt holds quotes, a percent sign and a newline so both the canonical escaping and the
    // JSON string escaping get exercised; the last value is the clears count, 2.
    signature.capture = {"Sign \"here\" 100%\n", "Ja", "Neu", "Nein", 2};
    signature.document = DocumentBinding{std::string(64, 'a'), "contract.pdf"};
    Stroke first{inkAt(1000, 1600, 1023, 0), inkAt(2000, 3200, 512, 5)};
    // Only this sample carries a time count and a sequence, so the other samples write both as
    // absent.
    first[1].timeCount = 77;
    first[1].sequence = 9;
    signature.strokes = {first, Stroke{inkAt(5000, 5000, 300, 20)}};
    // Called before the hover is added: the JSON test expects four samples with strokes 0, 0, none
    // and 1, so the flat lists must already hold the three stroke samples here.
    keepStrokeSamples(signature);
    // The pen hovering between the strokes.
    Sample hover = inkAt(3000, 4000, 0, 12);
    // samples and sampleStroke are parallel lists, so both get an entry at index 2, the hover
    // marked noStroke, placing it between the strokes in time order (0, 5, 12, 20 ms).
    signature.samples.insert(signature.samples.begin() + 2, hover);
    signature.sampleStroke.insert(signature.sampleStroke.begin() + 2, noStroke);
    signature.timeSource = TimeSource::pad;
    return signature;
}

// Parses the record as JSON and shows its first 300 characters on failure; the returned object is
// empty if parsing failed.
QJsonObject parsed(const SecretText& text) {
    QJsonParseError error{};
    const auto document = QJsonDocument::fromJson(QByteArray::fromStdString(plain(text)), &error);
    EXPECT_EQ(error.error, QJsonParseError::NoError) << plain(text).substr(0, 300);
    return document.object();
}

// A verifier's reading of the canonical text, as the manual page says it.
TEST(SignatureRecord, CanonicalTextIsTheDocumentedLines) {
    // Cut down to one stroke of a single sample at 12 ms, with no file name, so the expected text
    // stays short while every header field still appears.
    Signature signature = recorded();
    signature.strokes = {Stroke{inkAt(1000, 1600, 1023, 12)}};
    signature.strokes[0][0].sequence = 9;
    keepStrokeSamples(signature);
    signature.document = DocumentBinding{std::string(64, 'a'), std::nullopt};
    // Lines are key=value in a fixed order: strings are quoted, missing values are null, IDs are
    // lowercase hex with the product padded to four digits, and the prompt percent-escapes quote,
    // percent and newline as %22, %25 and %0A. widthMm is 25399 / 2000 * 25.4 = 322.567, rounded
    // to 322.57, and heightMm is 15239 / 2000 * 25.4 = 193.535, rounded to 193.54.
    const std::string expected = "format=\"kiv-signature\"\n"
                                 "formatVersion=2\n"
                                 "program.name=\"kiv-sign\"\n"
                                 "program.version=\"" +
                                 std::string(programVersion()) +
                                 "\"\n"
                                 "pad.path=\"kivsim/colour/hid\"\n"
                                 "pad.kind=\"composite\"\n"
                                 "pad.vendorId=\"2b7a\"\n"
                                 "pad.productId=\"00a5\"\n"
                                 "pad.model=\"KIV-C800\"\n"
                                 "pad.firmware=\"1.10.7\"\n"
                                 "pad.serial=\"KIVC800000002\"\n"
                                 "pad.serialSource=\"eserial\"\n"
                                 "pad.uid=\"4b495602\"\n"
                                 "pad.capability.tabletMaxX=25399\n"
                                 "pad.capability.tabletMaxY=15239\n"
                                 "pad.capability.tabletMaxPressure=1023\n"
                                 "pad.capability.screenWidth=800\n"
                                 "pad.capability.screenHeight=480\n"
                                 "pad.capability.maxReportRate=200\n"
                                 "pad.capability.resolution=2000\n"
                                 "pad.capability.encodingFlag=14\n"
                                 "pad.widthMm=322.57\n"
                                 "pad.heightMm=193.54\n"
                                 "startTime=\"2026-12-15T21:00:00.000Z\"\n"
                                 "endTime=\"2026-12-15T21:00:04.250Z\"\n"
                                 "capture.ending=\"ok\"\n"
                                 "capture.clears=2\n"
                                 "capture.prompt=\"Sign %22here%22 100%25%0A\"\n"
                                 "capture.labels.ok=\"Ja\"\n"
                                 "capture.labels.clear=\"Neu\"\n"
                                 "capture.labels.cancel=\"Nein\"\n"
                                 "capture.timeSource=\"pad\"\n"
                                 "document.sha256=\"" +
                                 std::string(64, 'a') +
                                 "\"\n"
                                 "document.file=null\n"
                                 "sample=0,12,12.25,1000,1600,1023,0,1,null,9\n"
                                 "stroke=0,12,12.25,1000,1600,1023,0,1,null,9\n";
    EXPECT_EQ(plain(canonicalText(signature)), expected);
    // The integrity value is the lowercase hex SHA-256 of exactly this text, so a verifier can
    // recompute it from the listed fields.
    const QByteArray digest =
        QCryptographicHash::hash(QByteArray::fromStdString(expected), QCryptographicHash::Sha256);
    EXPECT_EQ(integrityValue(signature), digest.toHex().toStdString());
}

// Whatever is changed after the signature was written shows in the integrity value.
TEST(SignatureRecord, TheIntegrityValueCoversEveryFieldAndSample) {
    const std::string original = integrityValue(recorded());
    // Each entry changes one thing in recorded(), from a single field to removing an optional
    // value to moving a sample to another stroke without changing its values, and each must change
    // the hash.
    const std::pair<const char*, std::function<void(Signature&)>> changes[] = {
        {"path",
         [](Signature& s) {
             s.pad.path = "kivsim/mono/hid";
         }},
        {"kind",
         [](Signature& s) {
             s.pad.kind = "hid";
         }},
        {"vendor",
         [](Signature& s) {
             s.pad.vendorId.reset();
         }},
        {"product",
         [](Signature& s) {
             s.pad.productId = 0xA1;
         }},
        {"model",
         [](Signature& s) {
             s.pad.model = "KIV-M320";
         }},
        {"firmware",
         [](Signature& s) {
             s.pad.firmware = "1.10.8";
         }},
        {"serial",
         [](Signature& s) {
             s.pad.serial = "KIVC800000003";
         }},
        {"no serial",
         [](Signature& s) {
             s.pad.serial.reset();
         }},
        {"serial source",
         [](Signature& s) {
             s.pad.serialSource = "uid2";
         }},
        {"uid",
         [](Signature& s) {
             s.pad.uid = 1;
         }},
        {"tablet",
         [](Signature& s) {
             s.pad.capability.tabletMaxX = 25400;
         }},
        {"pressure",
         [](Signature& s) {
             s.pad.capability.tabletMaxPressure = 4095;
         }},
        {"screen",
         [](Signature& s) {
             s.pad.capability.screenHeight = 481;
         }},
        {"rate",
         [](Signature& s) {
             s.pad.capability.maxReportRate = 201;
         }},
        {"resolution",
         [](Signature& s) {
             s.pad.capability.resolution = 2540;
         }},
        {"encoding",
         [](Signature& s) {
             s.pad.capability.encodingFlag = 2;
         }},
        {"start",
         [](Signature& s) {
             s.startTime = "2026-12-15T21:00:00.001Z";
         }},
        {"end",
         [](Signature& s) {
             s.endTime = "2026-12-15T21:00:04.251Z";
         }},
        {"clears",
         [](Signature& s) {
             s.capture.clears = 0;
         }},
        {"prompt",
         [](Signature& s) {
             s.capture.prompt = "Sign here";
         }},
        {"ok label",
         [](Signature& s) {
             s.capture.okLabel = "OK";
         }},
        {"clear label",
         [](Signature& s) {
             s.capture.clearLabel = "Clear";
         }},
        {"cancel label",
         [](Signature& s) {
             s.capture.cancelLabel = "Cancel";
         }},
        {"document",
         [](Signature& s) {
             s.document->sha256[63] = 'b';
         }},
        {"document file",
         [](Signature& s) {
             s.document->file.reset();
         }},
        {"no document",
         [](Signature& s) {
             s.document.reset();
         }},
        {"x",
         [](Signature& s) {
             s.strokes[0][1].x += 1;
         }},
        {"y",
         [](Signature& s) {
             s.strokes[1][0].y -= 1;
         }},
        {"sample pressure",
         [](Signature& s) {
             s.strokes[0][0].pressure = 1022;
         }},
        {"time",
         [](Signature& s) {
             s.strokes[0][1].timeUs = 6000;
         }},
        {"switch",
         [](Signature& s) {
             s.strokes[0][1].sw = 1;
         }},
        {"time count",
         [](Signature& s) {
             s.strokes[0][1].timeCount.reset();
         }},
        {"sequence",
         [](Signature& s) {
             s.strokes[0][0].sequence = 0;
         }},
        {"a sample dropped",
         [](Signature& s) {
             s.strokes[0].pop_back();
         }},
        {"host time",
         [](Signature& s) {
             // Edits the flat samples list alone, so the hash must read samples and not only
             // strokes.
             s.samples[0].hostUs += 1;
         }},
        {"a hovering sample moved",
         [](Signature& s) {
             s.samples[2].x += 1;
         }},
        {"a hovering sample dropped",
         [](Signature& s) {
             // Both parallel lists lose index 2 together, so they stay the same length.
             s.samples.erase(s.samples.begin() + 2);
             s.sampleStroke.erase(s.sampleStroke.begin() + 2);
         }},
        {"a sample given to another stroke",
         [](Signature& s) {
             // Index 1 is the second sample of stroke 0, now claimed for stroke 1 while its values
             // stay the same.
             s.sampleStroke[1] = 1;
         }},
        {"time source",
         [](Signature& s) {
             s.timeSource = TimeSource::rate;
         }},
        {"a sample moved to the next stroke",
         [](Signature& s) {
             // Moves the last sample of stroke 0 to the start of stroke 1: every sample value is
             // unchanged, and only the stroke split differs.
             s.strokes[1].insert(s.strokes[1].begin(), s.strokes[0].back());
             s.strokes[0].pop_back();
         }},
    };
    // Each change starts from a fresh record, so changes never add up and each failure names a
    // single change.
    for (const auto& [name, change] : changes) {
        Signature signature = recorded();
        change(signature);
        EXPECT_NE(integrityValue(signature), original) << name;
    }
    // The JSON carries that value.
    const QJsonObject json = parsed(jsonText(recorded()));
    EXPECT_EQ(json["integrity"].toObject()["value"].toString().toStdString(), original);
    EXPECT_EQ(json["integrity"].toObject()["algorithm"].toString(), "SHA-256");
}

TEST(SignatureRecord, JsonNamesThePadTheCaptureAndTheDocument) {
    const QJsonObject json = parsed(jsonText(recorded()));
    EXPECT_EQ(json["format"].toString(), "kiv-signature");
    EXPECT_EQ(json["formatVersion"].toInt(), 2);
    EXPECT_EQ(json["program"].toObject()["version"].toString().toStdString(), programVersion());
    const QJsonObject pad = json["pad"].toObject();
    EXPECT_EQ(pad["vendorId"].toString(), "2b7a");
    EXPECT_EQ(pad["productId"].toString(), "00a5");
    EXPECT_EQ(pad["firmware"].toString(), "1.10.7");
    EXPECT_EQ(pad["serial"].toString(), "KIVC800000002");
    // 25399 units at 2000 per inch.
    EXPECT_DOUBLE_EQ(pad["widthMm"].toDouble(), 322.57);
    EXPECT_EQ(pad["capability"].toObject()["resolution"].toInt(), 2000);
    const QJsonObject capture = json["capture"].toObject();
    // JSON keeps the prompt as written, with the quotes, percent sign and newline restored by
    // parsing, unlike the canonical text's percent escapes.
    EXPECT_EQ(capture["prompt"].toString(), "Sign \"here\" 100%\n");
    EXPECT_EQ(capture["labels"].toObject()["cancel"].toString(), "Nein");
    EXPECT_EQ(capture["clears"].toInt(), 2);
    EXPECT_EQ(json["endTime"].toString(), "2026-12-15T21:00:04.250Z");
    EXPECT_EQ(json["document"].toObject()["file"].toString(), "contract.pdf");
    EXPECT_EQ(capture["timeSource"].toString(), "pad");
    // Every sample once more in order, the pen hovering between the strokes too, with its
    // stroke and its times in milliseconds.
    const QJsonArray samples = json["samples"].toArray();
    // Four samples in time order: two from stroke 0, the hover, and one from stroke 1.
    ASSERT_EQ(samples.size(), 4);
    EXPECT_EQ(samples[1].toObject()["stroke"].toInt(), 0);
    EXPECT_EQ(samples[1].toObject()["timeCount"].toInt(), 77);
    // Times are in milliseconds: a pad time of 5000 microseconds gives 5, and the host time 250
    // microseconds later gives 5.25.
    EXPECT_DOUBLE_EQ(samples[1].toObject()["t"].toDouble(), 5);
    EXPECT_DOUBLE_EQ(samples[1].toObject()["host"].toDouble(), 5.25);
    EXPECT_TRUE(samples[2].toObject()["stroke"].isNull());
    EXPECT_EQ(samples[2].toObject()["pressure"].toInt(), 0);
    EXPECT_EQ(samples[3].toObject()["stroke"].toInt(), 1);
    EXPECT_EQ(samples[3].toObject()["x"].toInt(), 5000);

    // Without a document, resolution, serial and serial source, these fields are written as JSON
    // null rather than left out; widthMm goes null because a resolution of 0 gives no size.
    Signature bare = recorded();
    bare.document.reset();
    bare.pad.capability.resolution = 0;
    bare.pad.serial.reset();
    bare.pad.serialSource.reset();
    const QJsonObject bareJson = parsed(jsonText(bare));
    EXPECT_TRUE(bareJson["document"].isNull());
    EXPECT_TRUE(bareJson["pad"].toObject()["widthMm"].isNull());
    EXPECT_TRUE(bareJson["pad"].toObject()["serial"].isNull());
}

// Gives each test a fresh temporary directory and removes it with all its contents afterwards;
// write puts a file there byte for byte and returns its path.
class RecordFiles : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/sign-record-XXXXXX";
        // mkdtemp replaces the XXXXXX in place, so pattern holds the created directory's name
        // afterwards.
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        folder_ = pattern;
    }
    void TearDown() override { fs::remove_all(folder_); }

    fs::path write(const std::string& name, const std::string& text) const {
        const fs::path path = folder_ / name;
        // Binary mode keeps the bytes unchanged, and the temporary stream closes at the end of the
        // statement, before the path is returned.
        std::ofstream(path, std::ios::binary) << text;
        return path;
    }

    fs::path folder_;
};

// A record with no vendor, serial, resolution or document, and another with no strokes, must both
// pass the schema like the full one; the prompt is built from an explicit ten-byte sequence rather
// than printable text.
TEST_F(RecordFiles, EveryKindOfRecordKeepsToTheSchema) {
    Signature tls = recorded();
    tls.pad.kind = "tls";
    tls.pad.vendorId.reset();
    tls.pad.serial.reset();
    tls.pad.serialSource.reset();
    tls.pad.capability.resolution = 0;
    tls.document.reset();
    tls.capture.prompt = std::string("\x01\x1b]2;X\x07 \xc3\xa9", 10);
    Signature empty = recorded();
    empty.strokes.clear();
    const std::vector<fs::path> records{write("full.json", plain(jsonText(recorded()))),
                                        write("tls.json", plain(jsonText(tls))),
                                        write("empty.json", plain(jsonText(empty)))};
    // An empty string means no problems were found across all three files.
    EXPECT_EQ(recordSchemaProblems(records), "");

    // The check can fail: a record of another version, or with a field it does not know.
    std::string other = plain(jsonText(recorded()));
    // 17 is the length of the literal "formatVersion":2 with its quotes, so only that value
    // changes to 3; this relies on the JSON having no space after the colon.
    other.replace(other.find("\"formatVersion\":2"), 17, "\"formatVersion\":3");
    EXPECT_NE(recordSchemaProblems({write("other.json", other)}).find("formatVersion"),
              std::string::npos);
    std::string extra = plain(jsonText(recorded()));
    // 7 is the length of "pad":{ with its quotes, so an unknown field is inserted as the first
    // member of the pad object.
    extra.replace(extra.find("\"pad\":{"), 7, "\"pad\":{\"colour\":true,");
    EXPECT_NE(recordSchemaProblems({write("extra.json", extra)}).find("colour"), std::string::npos);
}

TEST(SignatureInkMl, OneTracePerStrokeInTheChannelsOfItsContext) {
    Signature signature = recorded();
    // A model with XML special characters must come back unchanged after parsing, which shows it
    // was escaped in the attribute.
    signature.pad.model = "K<&\"M>";
    for (Stroke& stroke : signature.strokes) {
        for (Sample& sample : stroke) {
            sample.timeUs += 1'000'000; // T counts from the first sample
        }
    }
    const std::string text = plain(inkMlText(signature));
    QDomDocument document;
    // The true argument parses with namespaces, so namespaceURI can be checked.
    ASSERT_TRUE(document.setContent(QByteArray::fromStdString(text), true)) << text;
    const QDomElement ink = document.documentElement();
    EXPECT_EQ(ink.namespaceURI(), "http://www.w3.org/2003/InkML");
    EXPECT_EQ(ink.elementsByTagName("inkSource").at(0).toElement().attribute("model"), "K<&\"M>");
    const QDomNodeList channels = ink.elementsByTagName("channel");
    // Four channels: the first takes its max from tabletMaxX, and the third is F, with the maximum
    // pressure.
    ASSERT_EQ(channels.count(), 4);
    EXPECT_EQ(channels.at(0).toElement().attribute("max"), "25399");
    EXPECT_EQ(channels.at(2).toElement().attribute("name"), "F");
    EXPECT_EQ(channels.at(2).toElement().attribute("max"), "1023");
    const QDomNodeList properties = ink.elementsByTagName("channelProperty");
    // The second channel property carries the resolution, 2000 per inch.
    ASSERT_EQ(properties.count(), 2);
    EXPECT_EQ(properties.at(1).toElement().attribute("value"), "2000");
    EXPECT_EQ(properties.at(1).toElement().attribute("units"), "1/in");
    const QDomNodeList traces = ink.elementsByTagName("trace");
    // One trace per stroke: the hovering sample, which belongs to no stroke, is left out.
    ASSERT_EQ(traces.count(), 2);
    // Every stroke sample was shifted by one second, yet the times still read 0, 5 and 20, because
    // they count from the first sample.
    EXPECT_EQ(traces.at(0).toElement().text(), "1000 1600 1023 0, 2000 3200 512 5");
    EXPECT_EQ(traces.at(1).toElement().text(), "5000 5000 300 20");
}

TEST(DocumentBinding, Sha256DigitsAreTakenInEitherCaseAndKeptInLowerCase) {
    // Upper-case input; the result must be the same 64 digits in lowercase. The inputs that follow
    // are empty, 63 or 65 digits, a non-hex letter, a leading space and a trailing newline, and
    // each must give nullopt.
    const std::string digits("BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD");
    EXPECT_EQ(parseSha256(digits),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    for (const std::string& bad :
         {std::string(), digits.substr(1), digits + "0", digits.substr(0, 63) + "g",
          " " + digits.substr(1), digits.substr(0, 63) + "\n"}) {
        EXPECT_EQ(parseSha256(bad), std::nullopt) << bad;
    }
}

TEST_F(RecordFiles, ABoundFileIsHashedWholeAndOnlyARegularFileIsTaken) {
    // The expected digest of a file holding the three bytes abc, the same value the upper-case
    // digits above lower to; the next check is for an empty file.
    EXPECT_EQ(bindFile(write("abc", "abc").string()).sha256,
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(bindFile(write("empty", "").string()).sha256,
              "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    // Larger than a read: every piece counts.
    std::string large(300 * 1024 + 7, '\0');
    for (std::size_t i = 0; i < large.size(); ++i) {
        large[i] = static_cast<char>(i * 31 % 251);
    }
    const DocumentBinding bound = bindFile(write("large", large).string());
    EXPECT_EQ(bound.sha256,
              QCryptographicHash::hash(QByteArray::fromStdString(large), QCryptographicHash::Sha256)
                  .toHex()
                  .toStdString());
    // The binding keeps the path exactly as it was passed in.
    EXPECT_EQ(bound.file, (folder_ / "large").string());

    const std::string fifo = (folder_ / "fifo").string();
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const std::pair<std::string, std::string> refused[] = {
        {(folder_ / "missing").string(), "open failed: No such file or directory"},
        {folder_.string(), "not a regular file"},
        {fifo, "not a regular file"},
        {"/dev/zero", "not a regular file"},
    };
    // A path that binds without throwing is a failure; each refusal must throw std::runtime_error
    // whose text equals the expected message exactly.
    for (const auto& [path, message] : refused) {
        try {
            bindFile(path);
            ADD_FAILURE() << path << " was bound";
        } catch (const std::runtime_error& error) {
            EXPECT_EQ(std::string(error.what()), message) << path;
        }
    }
}

TEST(SignCommandLine, ReadsTheRecordsOptionsAndRefusesBadOnes) {
    const auto parsed = parseCommandLine(
        {"--inkml", "s.inkml", "--bind-sha256", std::string(64, 'F'), "--json", "s.json"});
    ASSERT_TRUE(std::holds_alternative<Options>(parsed));
    const Options& options = std::get<Options>(parsed);
    EXPECT_EQ(options.inkml, "s.inkml");
    EXPECT_EQ(options.bindSha256, std::string(64, 'f'));
    EXPECT_FALSE(options.svg); // an InkML is an output: no SVG to standard output
    // Even when the InkML goes to standard output, svg stays off.
    const auto inkmlOnly = parseCommandLine({"--inkml", "-"});
    ASSERT_TRUE(std::holds_alternative<Options>(inkmlOnly));
    EXPECT_FALSE(std::get<Options>(inkmlOnly).svg);
    EXPECT_EQ(std::get<Options>(parseCommandLine({"--bind", "a.pdf"})).bindFile, "a.pdf");

    struct Case {
        std::vector<std::string> arguments;
        const char* complaint;
    };
    // Each refusal is a UsageError whose message contains the given fragment; some fragments are
    // prefixes, so the rest of the wording can vary.
    const Case cases[] = {
        {{"--bind-sha256", "abc"}, "--bind-sha256 takes 64 hexadecimal digits, not \"abc\""},
        {{"--bind-sha256", std::string(63, 'a') + "x"}, "--bind-sha256 takes 64 hexadecimal"},
        {{"--bind-sha256"}, "--bind-sha256 needs a value"},
        {{"--bind="}, "--bind takes a file name"},
        {{"--bind", "a.pdf", "--bind-sha256", std::string(64, 'a')}, "--bind and --bind-sha256"},
        {{"--json", "a", "--inkml", "a"}, "two outputs name the same file a"},
        {{"--svg", "-", "--inkml", "-"}, "only one output can go to standard output"},
    };
    for (const Case& c : cases) {
        const auto refused = parseCommandLine(c.arguments);
        ASSERT_TRUE(std::holds_alternative<UsageError>(refused)) << c.complaint;
        EXPECT_NE(std::get<UsageError>(refused).message.find(c.complaint), std::string::npos)
            << std::get<UsageError>(refused).message;
    }
}

} // namespace
} // namespace Tabrix::Kivutilities::Sign
