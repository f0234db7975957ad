// sign's record as an auditor and a verifier read it, against kivsim pads: who the pad is (as
// rollcall and kivsim say), the capture, the document bound, an integrity value recomputed
// here from the JSON alone, InkML that gives back the same samples, and every record checked
// against docs/signature.schema.json.

#include "e2e/ProgramRun.h"
#include "e2e/ProgramText.h"
#include "sign/RecordSchema.h"
#include "support/simprocess/SimProcess.h"
#include "utilities/sign/PromptLayout.h"

#include <QByteArray>
#include <QCryptographicHash>
#include <QDateTime>
#include <QDomDocument>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QStringList>

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace Tabrix::Kivutilities::Testing {
namespace {

namespace fs = std::filesystem;
using Sign::Button;
using Sign::PromptLayout;
using Tabrix::Testing::SimProcess;

// Runs the sign program headless against a kivsim process that plays scripted pen traces and taps,
// then reads the JSON record (and the InkML file) it writes. Each test calls start() to launch the
// simulated pads before sign(). sign() pauses the pad, starts the program, waits for the prompt
// image and only then plays the trace and taps OK at the centre PromptLayout gives for that
// screen. readRecord parses each record and runs the schema check. recomputedIntegrity rebuilds
// the canonical text from recordKeys and sampleKeys and hashes it, so a stored integrity value can
// be compared with one made from the JSON alone.
constexpr const char* loopTrace = KIV_SOURCE_DIR "/sim/traces/loop.hid.txt";
// Played after the Clear tap in the integrity test, so the capture goes on after clearing and
// still ends with OK.
constexpr const char* restTrace = KIV_SOURCE_DIR "/sim/traces/rest.hid.txt";

// Reads the whole file as bytes; a file that cannot be opened gives an empty string, which the
// JSON parse in readRecord then reports as an error.
std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// Uses EXPECT, not ASSERT, so a bad record fails the test but still returns (an empty object when
// parsing failed) and the caller's checks go on.
QJsonObject readRecord(const fs::path& path) {
    const std::string text = readFile(path);
    QJsonParseError error{};
    const auto document = QJsonDocument::fromJson(QByteArray::fromStdString(text), &error);
    // The failure message carries at most the first 200 characters of the file.
    EXPECT_EQ(error.error, QJsonParseError::NoError) << path << ": " << text.substr(0, 200);
    // The test takes an empty string from recordSchemaProblems as a record that meets the schema;
    // any other text is shown by the failure.
    EXPECT_EQ(recordSchemaProblems({path}), "");
    return document.object();
}

// The canonical text as kiv-sign(1) defines it, from the parsed record: the fields in the order
// the manual page lists them, then the samples, then the strokes' samples.
const char* const recordKeys[] = {
    "format",
    "formatVersion",
    "program.name",
    "program.version",
    "pad.path",
    "pad.kind",
    "pad.vendorId",
    "pad.productId",
    "pad.model",
    "pad.firmware",
    "pad.serial",
    "pad.serialSource",
    "pad.uid",
    "pad.capability.tabletMaxX",
    "pad.capability.tabletMaxY",
    "pad.capability.tabletMaxPressure",
    "pad.capability.screenWidth",
    "pad.capability.screenHeight",
    "pad.capability.maxReportRate",
    "pad.capability.resolution",
    "pad.capability.encodingFlag",
    "pad.widthMm",
    "pad.heightMm",
    "startTime",
    "endTime",
    "capture.ending",
    "capture.clears",
    "capture.prompt",
    "capture.labels.ok",
    "capture.labels.clear",
    "capture.labels.cancel",
    "capture.timeSource",
    "document",
};
// Order of the values in each sample line of the canonical text; a sample lacking a key still gets
// a slot, so every line has nine comma-separated values.
const char* const sampleKeys[] = {"t",  "host", "x",         "y",       "pressure",
                                  "sw", "rdy",  "timeCount", "sequence"};

// Renders one JSON value as canonical text: null, true or false, numbers with at most three
// decimals and no trailing zeros, and anything else as a quoted, percent-escaped string.
std::string canonicalValue(const QJsonValue& value) {
    if (value.isNull()) {
        return "null";
    }
    if (value.isBool()) {
        return value.toBool() ? "true" : "false";
    }
    // Numbers go through "%.3f" first, so they are rounded to three decimals: 96 becomes "96.000",
    // 322.57 becomes "322.570", 1.23456 becomes "1.235".
    if (value.isDouble()) {
        char text[64];
        std::snprintf(text, sizeof text, "%.3f", value.toDouble());
        std::string number = text;
        // Stripping stops at the decimal point at the latest, since "%.3f" always writes one, so
        // zeros before it are kept: 100 gives "100.000", then "100.", then "100" once the point is
        // dropped.
        number.erase(number.find_last_not_of('0') + 1);
        if (number.ends_with('.')) {
            number.pop_back();
        }
        return number;
    }
    // Every value that is not null, bool or number, including an undefined one for a missing key,
    // goes through toString and is written as a quoted string.
    std::string text = "\"";
    for (const char c : value.toString().toStdString()) {
        const auto byte = static_cast<unsigned char>(c);
        // Percent, the double quote and control bytes become %XX in upper-case hex, so '%' is
        // "%25", '"' is "%22" and a newline "%0A"; bytes of 0x80 and above, such as the UTF-8 of
        // ü, pass through unchanged.
        if (c == '%' || c == '"' || byte < 0x20 || byte == 0x7F) {
            char escaped[4];
            // Three characters and the terminator fit the four-byte buffer, since one byte never
            // needs more than two hex digits.
            std::snprintf(escaped, sizeof escaped, "%%%02X", byte);
            text += escaped;
        } else {
            text += c;
        }
    }
    return text + "\"";
}

// Joins one sample's values in sampleKeys order with commas; the stroke number is not among them,
// since callers put it in front.
std::string sampleLine(const QJsonObject& sample) {
    std::string line;
    for (const char* key : sampleKeys) {
        line += (line.empty() ? "" : ",") + canonicalValue(sample[key]);
    }
    return line;
}

// Builds the canonical text as key=value lines, then one "sample=" line per entry of samples with
// its stroke first, then one "stroke=" line per sample of each stroke with the stroke's index, and
// returns the SHA-256 of the whole text as hex.
std::string recomputedIntegrity(const QJsonObject& record) {
    std::string text;
    for (const std::string key : recordKeys) {
        QJsonValue value = record;
        // A dotted key walks into nested objects one part at a time, so
        // "pad.capability.resolution" reads record["pad"]["capability"]["resolution"]; a missing
        // part anywhere leaves the value undefined.
        QStringList path = QString::fromStdString(key).split('.');
        for (const QString& part : path) {
            value = value.toObject()[part];
        }
        // A bound document is written as two lines, digest then file, in that order; when the
        // value is null it falls through to the ordinary "document=null" line.
        if (key == "document" && value.isObject()) {
            text += "document.sha256=" + canonicalValue(value.toObject()["sha256"]) + "\n";
            text += "document.file=" + canonicalValue(value.toObject()["file"]) + "\n";
            continue;
        }
        // Each listed key must be present: a missing one would otherwise reach canonicalValue's
        // string branch and be hashed with no sign that the field was absent.
        EXPECT_FALSE(value.isUndefined()) << key;
        text += key + "=" + canonicalValue(value) + "\n";
    }
    // Samples are hashed in file order, so reordering them changes the value; a sample outside any
    // stroke has a null stroke, rendered as null.
    for (const auto& sample : record["samples"].toArray()) {
        text += "sample=" + canonicalValue(sample.toObject()["stroke"]) + "," +
                sampleLine(sample.toObject()) + "\n";
    }
    // Each stroke's samples are hashed a second time under the stroke's index, so a change made
    // only in strokes also changes the value.
    const QJsonArray strokes = record["strokes"].toArray();
    for (qsizetype stroke = 0; stroke < strokes.size(); ++stroke) {
        for (const auto& sample : strokes[stroke].toArray()) {
            text += "stroke=" + std::to_string(stroke) + "," + sampleLine(sample.toObject()) + "\n";
        }
    }
    // toHex writes lower-case digits, so the stored value must be lower case to compare equal.
    return QCryptographicHash::hash(QByteArray::fromStdString(text), QCryptographicHash::Sha256)
        .toHex()
        .toStdString();
}

// start() must run first, since sign() and out() use the simulated process and the output
// directory it sets up.
class SignRecord : public ::testing::Test {
protected:
    // Starts one kivsim process serving every given pad spec; a second call replaces the first.
    void start(const std::vector<std::string>& pads) {
        sim_ = std::make_unique<SimProcess>(pads);
        // Records go to an "outputs" directory beside kivsim's own directory, created if it does
        // not exist yet.
        output_ = fs::path(sim_->directory()).parent_path() / "outputs";
        fs::create_directories(output_);
    }

    // Runs sign on `pad` (kivsim's name, a screen of `width` x `height`) until the signer has
    // drawn `trace` and pressed OK.
    ProgramResult sign(const std::string& pad, int width, int height,
                       std::vector<std::string> arguments, const std::string& steps = loopTrace) {
        // Without a signer the pad's looping trace would write on the prompt at once.
        sim_->control("sign " + pad + " pause 1");
        // Both display variables are unset so the run cannot reach a desktop session, whatever the
        // machine running the tests has.
        EnvironmentChanges environment = consoleEnvironment(sim_->directory());
        environment["DISPLAY"] = std::nullopt;
        environment["WAYLAND_DISPLAY"] = std::nullopt;
        // The fixed options go in front, so a test's own arguments come after --headless and
        // --timeout 60.
        arguments.insert(arguments.begin(), {"--headless", "--timeout", "60"});
        ProgramRun run("sign", arguments, environment);
        // The trace is played only once the pad logs that it shows the prompt image; the wait is
        // up to 30 seconds and the kivsim log is printed on failure.
        EXPECT_TRUE(sim_->waitFor("log " + pad + ": image shown", std::chrono::seconds(30)))
            << sim_->log();
        // The OK tap aims at the centre of the OK button as PromptLayout lays it out for this
        // size, so width and height must be the pad's own screen or the tap can miss.
        const auto ok = PromptLayout::forScreen(width, height).button(Button::ok).centre();
        sim_->control("sign " + pad + " " + steps + " then tap " + std::to_string(ok.x) + "," +
                      std::to_string(ok.y));
        // Blocks until sign exits; the OK tap is the step expected to end the capture.
        return run.wait();
    }

    // Only valid after start(), which sets output_.
    fs::path out(const std::string& name) const { return output_ / name; }

    std::unique_ptr<SimProcess> sim_;
    fs::path output_;
};

// Every field of the pad as rollcall prints it and kivsim plays it: the firmware in rollcall's
// own text (no longer "1.16" for 1.10.7), the serial from Eserial, else Uid2, else none.
TEST_F(SignRecord, NamesThePadAsRollcallAndThePadItselfDo) {
    // One row of expectations per simulated pad; the QJsonValue members allow null for fields the
    // pad lacks.
    struct Pad {
        std::string spec; // kivsim --pad
        std::string name;
        std::string model;
        int width;
        int height;
        std::string kind;
        QJsonValue vendorId;
        std::string productId;
        QJsonValue serial;
        QJsonValue serialSource;
        std::string uid;
        QJsonValue widthMm;
        QJsonValue heightMm;
    };
    // The three mono rows show the serial's order: eserial when present, else uid2, else null with
    // a null serialSource; the c2 row expects the \x01 in its eserial back as '?', and the tls row
    // a null vendorId.
    const Pad pads[] = {
        {"mono,model=KIV-A", "mono", "KIV-A", 320, 200, "hid", "2b7a", "00a1", "KIVM320000001",
         "eserial", "4b495601", 96, 60},
        {"colour,name=c2,model=KIV-B,uid=0x12345678,fw=1.16.7,eserial=SER\\x01-7,"
         "tablet=25399x15239,resolution=2000",
         "c2", "KIV-B", 800, 480, "composite", "2b7a", "00a5", "SER?-7", "eserial", "12345678",
         322.57, 193.54},
        {"mono,name=u2,model=KIV-C,without=0x0F,uid2=U2-SERIAL", "u2", "KIV-C", 320, 200, "hid",
         "2b7a", "00a1", "U2-SERIAL", "uid2", "4b495601", 96, 60},
        {"mono,name=bare,model=KIV-D,without=0x0F+0x0B,resolution=0", "bare", "KIV-D", 320, 200,
         "hid", "2b7a", "00a1", QJsonValue::Null, QJsonValue::Null, "4b495601", QJsonValue::Null,
         QJsonValue::Null},
        {"tls,model=KIV-E", "tls", "KIV-E", 800, 480, "tls", QJsonValue::Null, "00a9",
         "KIVT800000009", "eserial", "4b495609", 254, 152.4},
    };
    // All pads run in one kivsim process, so rollcall sees them together and each sign run picks
    // one by path.
    std::vector<std::string> specs;
    for (const Pad& pad : pads) {
        specs.push_back(pad.spec);
    }
    start(specs);
    const ProgramResult rollcall = runProgram("rollcall", consoleEnvironment(sim_->directory()));
    ASSERT_EQ(rollcall.exitCode, 0) << rollcall.out << rollcall.err;
    for (const Pad& pad : pads) {
        SCOPED_TRACE(pad.spec);
        const fs::path record = out(pad.name + ".json");
        // The TLS pad is reached under "/tls", every other kind, composite included, under "/hid".
        const std::string path = "kivsim/" + pad.name + (pad.kind == "tls" ? "/tls" : "/hid");
        const ProgramResult result =
            sign(pad.name, pad.width, pad.height, {"--pad", path, "--json", record.string()});
        ASSERT_EQ(result.exitCode, 0) << result.err;
        // A successful run prints nothing on either stream.
        EXPECT_EQ(result.out + result.err, "");
        const QJsonObject json = readRecord(record);
        const QJsonObject padJson = json["pad"].toObject();

        // rollcall's line for this pad: "... MODEL  fw: VERSION - ok".
        const auto line = rollcall.out.find(pad.model + " ");
        ASSERT_NE(line, std::string::npos) << rollcall.out;
        // The firmware is the text from after "fw: " to the next space, searched from this pad's
        // model onwards; the space after the model keeps it from matching a longer model that
        // begins with it.
        const auto fw = rollcall.out.find("fw: ", line) + 4;
        const std::string firmware = rollcall.out.substr(fw, rollcall.out.find(' ', fw) - fw);
        EXPECT_EQ(padJson["firmware"].toString().toStdString(), firmware);

        EXPECT_EQ(padJson["path"].toString().toStdString(), path);
        EXPECT_EQ(padJson["kind"].toString().toStdString(), pad.kind);
        EXPECT_EQ(padJson["model"].toString().toStdString(), pad.model);
        EXPECT_EQ(padJson["vendorId"], pad.vendorId);
        EXPECT_EQ(padJson["productId"].toString().toStdString(), pad.productId);
        EXPECT_EQ(padJson["serial"], pad.serial);
        EXPECT_EQ(padJson["serialSource"], pad.serialSource);
        EXPECT_EQ(padJson["uid"].toString().toStdString(), pad.uid);
        EXPECT_EQ(padJson["widthMm"], pad.widthMm);
        EXPECT_EQ(padJson["heightMm"], pad.heightMm);
        // Only screenWidth of the capability is compared here; the other capability fields go
        // through the schema check and the hash.
        EXPECT_EQ(padJson["capability"].toObject()["screenWidth"].toInt(), pad.width);

        EXPECT_EQ(json["format"].toString(), "kiv-signature");
        EXPECT_EQ(json["formatVersion"].toInt(), 2);
        EXPECT_EQ(json["program"].toObject()["name"].toString(), "kiv-sign");
        const auto startTime =
            QDateTime::fromString(json["startTime"].toString(), Qt::ISODateWithMs);
        const auto endTime = QDateTime::fromString(json["endTime"].toString(), Qt::ISODateWithMs);
        ASSERT_TRUE(startTime.isValid() && endTime.isValid());
        // Every sample came between them (the times are whole milliseconds, `host` is not).
        const QJsonArray samples = json["samples"].toArray();
        ASSERT_FALSE(samples.isEmpty());
        // The + 1 absorbs the fraction lost when the times were written in whole milliseconds: a
        // span of 4999 ms with a last host of 4999.6 passes, since 5000 >= 4999.6.
        EXPECT_GE(startTime.msecsTo(endTime) + 1, samples.last().toObject()["host"].toDouble());
        EXPECT_TRUE(json["document"].isNull());
        // With no document option the record holds document null, and the stored value must match
        // the one rebuilt with "document=null".
        EXPECT_EQ(json["integrity"].toObject()["value"].toString().toStdString(),
                  recomputedIntegrity(json));
    }
}

// A verifier recomputes the integrity value from the file alone; a sample or a field changed
// afterwards no longer matches it. The capture's texts and Clears are there, the document's
// digest in lower case.
TEST_F(SignRecord, AVerifierRecomputesTheIntegrityValueAndSeesAChange) {
    start({"mono"});
    // Passed in upper case; the record is expected to hold it in lower case.
    const std::string digest = "BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD";
    // Clear's centre on the mono pad's 320 x 200 screen, tapped between the two traces.
    const auto clear = PromptLayout::forScreen(320, 200).button(Button::clear).centre();
    // The steps are the loop trace, a Clear tap, the rest trace and the OK tap sign() adds; the
    // prompt holds '%', double quotes and a non-ASCII letter, all of which pass through
    // canonicalValue's escaping when the hash is rebuilt.
    const ProgramResult result =
        sign("mono", 320, 200,
             {"--json", out("s.json").string(), "--prompt",
              "Unterschrift f\xc3\xbcr 100% \"Vertrag\"", "--ok-label", "Ja", "--clear-label",
              "Neu", "--cancel-label", "Nein", "--bind-sha256", digest},
             std::string(loopTrace) + " then tap " + std::to_string(clear.x) + "," +
                 std::to_string(clear.y) + " then " + restTrace);
    ASSERT_EQ(result.exitCode, 0) << result.err;
    const QJsonObject json = readRecord(out("s.json"));
    const QJsonObject capture = json["capture"].toObject();
    EXPECT_EQ(capture["clears"].toInt(), 1);
    EXPECT_EQ(capture["ending"].toString(), "ok");
    EXPECT_EQ(capture["prompt"].toString(), QString::fromUtf8("Unterschrift für 100% \"Vertrag\""));
    EXPECT_EQ(capture["labels"].toObject(),
              (QJsonObject{{"ok", "Ja"}, {"clear", "Neu"}, {"cancel", "Nein"}}));
    // With only a digest given, the file is null rather than absent.
    EXPECT_EQ(json["document"].toObject(),
              (QJsonObject{{"sha256", QString::fromStdString(digest).toLower()},
                           {"file", QJsonValue::Null}}));
    // The samples that are ink are the strokes' samples in order, each with its stroke; the
    // others (the pen hovering, the taps) belong to none.
    const QJsonArray strokes = json["strokes"].toArray();
    const QJsonArray samples = json["samples"].toArray();
    ASSERT_FALSE(strokes.isEmpty());
    QJsonArray ink;
    for (const auto& sample : samples) {
        if (!sample.toObject()["stroke"].isNull()) {
            ink.append(sample);
        }
    }
    // Walks the strokes in order alongside the ink: each ink sample must equal the stroke's sample
    // with its index added, and at must reach the end of ink, so no ink sample is left over.
    qsizetype at = 0;
    for (qsizetype stroke = 0; stroke < strokes.size(); ++stroke) {
        for (const auto& sample : strokes[stroke].toArray()) {
            ASSERT_LT(at, ink.size());
            QJsonObject withStroke = sample.toObject();
            withStroke["stroke"] = static_cast<int>(stroke);
            EXPECT_EQ(ink[at++].toObject(), withStroke);
        }
    }
    EXPECT_EQ(at, ink.size());
    // More samples than ink: hovering and taps are recorded without a stroke.
    EXPECT_GT(samples.size(), ink.size());

    const std::string stored = json["integrity"].toObject()["value"].toString().toStdString();
    EXPECT_EQ(recomputedIntegrity(json), stored);
    // Copies are changed, not json, so the stored value stays as written.
    QJsonObject changed = json;
    QJsonArray changedSamples = samples;
    // Moves the middle sample one unit along x in samples only; the hash still differs because
    // samples are hashed on their own lines.
    QJsonObject moved = changedSamples[samples.size() / 2].toObject();
    moved["x"] = moved["x"].toInt() + 1;
    changedSamples[samples.size() / 2] = moved;
    changed["samples"] = changedSamples;
    EXPECT_NE(recomputedIntegrity(changed), stored);
    // A different document digest must also change the value, so the document field is covered by
    // the hash.
    QJsonObject otherDocument = json;
    otherDocument["document"] =
        QJsonObject{{"sha256", QString(64, '0')}, {"file", QJsonValue::Null}};
    EXPECT_NE(recomputedIntegrity(otherDocument), stored);
}

// --bind reads the document before the prompt; the InkML (two strokes: the trace and a dot)
// parses as XML and gives back the record's samples, one trace per stroke, in the pad's extent
// and resolution.
TEST_F(SignRecord, BindsTheDocumentFileAndWritesInkMlOfTheSameSamples) {
    // The 800 x 480 screen's centre, 400,240, is tapped after the trace to make the second stroke,
    // a dot.
    start({"colour"});
    const fs::path document = out("contract.txt");
    // The file's expected digest below is the previous test's digest in lower case.
    std::ofstream(document) << "abc";
    const ProgramResult result = sign("colour", 800, 480,
                                      {"--json", out("s.json").string(), "--inkml",
                                       out("s.inkml").string(), "--bind", document.string()},
                                      std::string(loopTrace) + " then tap 400,240");
    ASSERT_EQ(result.exitCode, 0) << result.err;
    EXPECT_EQ(result.out + result.err, "");
    // The InkML file is readable and writable by its owner only.
    EXPECT_EQ(fs::status(out("s.inkml")).permissions(),
              fs::perms::owner_read | fs::perms::owner_write);
    const QJsonObject json = readRecord(out("s.json"));
    EXPECT_EQ(json["document"].toObject(),
              (QJsonObject{{"sha256", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f2"
                                      "0015ad"},
                           {"file", QString::fromStdString(document.string())}}));

    QDomDocument inkml;
    // Parsed with namespace processing on, so namespaceURI reports the InkML namespace.
    ASSERT_TRUE(inkml.setContent(QByteArray::fromStdString(readFile(out("s.inkml"))), true));
    const QDomElement ink = inkml.documentElement();
    EXPECT_EQ(ink.tagName(), "ink");
    EXPECT_EQ(ink.namespaceURI(), "http://www.w3.org/2003/InkML");
    const QJsonObject capability = json["pad"].toObject()["capability"].toObject();
    const QDomNodeList channels = ink.elementsByTagName("channel");
    ASSERT_EQ(channels.count(), 4);
    const char* const names[] = {"X", "Y", "F", "T"};
    // Only three maxima: the T channel is not compared with any capability.
    const int maxima[] = {capability["tabletMaxX"].toInt(), capability["tabletMaxY"].toInt(),
                          capability["tabletMaxPressure"].toInt()};
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(channels.at(i).toElement().attribute("name"), names[i]);
        if (i < 3) {
            EXPECT_EQ(channels.at(i).toElement().attribute("max").toInt(), maxima[i]);
        }
    }
    const QDomNodeList properties = ink.elementsByTagName("channelProperty");
    // Two channel properties; only the first, the pad's resolution, is checked.
    ASSERT_EQ(properties.count(), 2);
    EXPECT_EQ(properties.at(0).toElement().attribute("value").toInt(),
              capability["resolution"].toInt());

    const QJsonArray strokes = json["strokes"].toArray();
    const QDomNodeList traces = ink.elementsByTagName("trace");
    ASSERT_EQ(traces.count(), strokes.size());
    ASSERT_GE(strokes.size(), 2);
    // Trace times are relative to the first sample of the first stroke, for every trace, not to
    // each stroke's own first sample.
    const double firstTime = strokes[0].toArray()[0].toObject()["t"].toDouble();
    for (int stroke = 0; stroke < traces.count(); ++stroke) {
        const QStringList points = traces.at(stroke).toElement().text().split(',');
        const QJsonArray samples = strokes[stroke].toArray();
        ASSERT_EQ(points.size(), samples.size()) << "stroke " << stroke;
        for (qsizetype i = 0; i < points.size(); ++i) {
            // Each point is "x y pressure time"; simplified() collapses extra spaces and newlines,
            // so splitting on one space gives exactly four values.
            const QStringList values = points[i].simplified().split(' ');
            const QJsonObject sample = samples[i].toObject();
            ASSERT_EQ(values.size(), 4);
            EXPECT_EQ(values[0].toInt(), sample["x"].toInt());
            EXPECT_EQ(values[1].toInt(), sample["y"].toInt());
            EXPECT_EQ(values[2].toInt(), sample["pressure"].toInt());
            // A sample with t 1250.5 when the first stroke began at 1000 must read 250.5 in the
            // trace.
            EXPECT_DOUBLE_EQ(values[3].toDouble(), sample["t"].toDouble() - firstTime);
        }
    }
}

// A document that cannot be bound is refused before the pad shows anything: nobody signs for
// a document the record would not name.
TEST_F(SignRecord, ADocumentThatCannotBeBoundIsRefusedBeforeThePrompt) {
    start({"mono"});
    // A FIFO, like the output directory, is a path that exists but is not a regular file.
    const std::string fifo = out("fifo").string();
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const std::string missing = out("missing.pdf").string();
    struct Case {
        std::vector<std::string> arguments;
        int status;
        std::string error;
    };
    // Status 2 is for bad arguments, whose error continues with the usage text; status 1 is for a
    // document that cannot be read.
    const Case cases[] = {
        {{"--bind-sha256", "abc"},
         2,
         "sign: --bind-sha256 takes 64 hexadecimal digits, not \"abc\"\nUsage: sign "},
        {{"--bind-sha256", std::string(63, '0') + "g"}, 2, "sign: --bind-sha256 takes 64"},
        {{"--bind", missing, "--bind-sha256", std::string(64, '0')},
         2,
         "sign: --bind and --bind-sha256 name the document twice; give one\nUsage: sign "},
        {{"--bind", missing},
         1,
         "sign: cannot read the document " + missing +
             ": open failed: No such file or directory\n"},
        {{"--bind", output_.string()},
         1,
         "sign: cannot read the document " + output_.string() + ": not a regular file\n"},
        {{"--bind", fifo}, 1, "sign: cannot read the document " + fifo + ": not a regular file\n"},
    };
    // The same environment as sign() uses, but no pad is paused or tapped, since sign must stop
    // before any prompt.
    EnvironmentChanges environment = consoleEnvironment(sim_->directory());
    environment["DISPLAY"] = std::nullopt;
    environment["WAYLAND_DISPLAY"] = std::nullopt;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.error);
        auto arguments = c.arguments;
        // The case's arguments go first, then the fixed options and a --json path that no case may
        // create.
        arguments.insert(arguments.end(),
                         {"--headless", "--timeout", "60", "--json", out("s.json").string()});
        const ProgramResult result = ProgramRun("sign", arguments, environment).wait();
        EXPECT_EQ(result.exitCode, c.status);
        EXPECT_EQ(result.out, "");
        // starts_with, because usage text or more of the message follows the part checked.
        EXPECT_TRUE(result.err.starts_with(c.error)) << result.err;
    }
    // No run left a record behind.
    EXPECT_FALSE(fs::exists(out("s.json")));
    // The pad never started an image, so every refusal came before the prompt.
    EXPECT_EQ(sim_->log().find("image started"), std::string::npos) << sim_->log();
}

} // namespace
} // namespace Tabrix::Kivutilities::Testing
