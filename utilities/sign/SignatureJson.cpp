/*
 * Builds the two written forms of a signature record: the JSON text, and the canonical line text
 * whose SHA-256 becomes the JSON's integrity value. recordFields flattens the record into an
 * ordered list of dotted keys and variant values. canonicalText writes that list as one
 * "key=value" line per field, while appendFieldsJson folds the same list into nested JSON objects,
 * so both forms share field order and values. forEachRecordedSample walks the flat sample list
 * with stroke indices, and forEachSampleField fixes a sample's field order for both forms.
 * jsonText writes its own parts and then calls integrityValue, which rebuilds the canonical text
 * from the same signature.
 */
#include "utilities/sign/SignatureJson.h"

#include "utilities/sign/JsonText.h"
#include "utilities/sign/TextAppend.h"

#include <QByteArrayView>
#include <QCryptographicHash>

#include <cstdio>
#include <optional>
#include <string_view>
#include <variant>
#include <vector>

namespace Tabrix::Kivutilities::Sign {
namespace {

// A number in units of 10^-decimals.
struct Scaled {
    // Written through appendScaled, which drops trailing zeros: {1250, 2} comes out as 12.5.
    std::int64_t value = 0;
    int decimals = 0;
};

using Value = std::variant<std::nullptr_t, bool, std::int64_t, Scaled, std::string>;

// One leaf of the record. appendFieldsJson splits the key at its dots into nested objects, while
// the canonical text writes the key whole.
struct Field {
    std::string key; // the dotted path
    Value value;
};

// An absent text becomes null in both forms; a present one becomes its std::string copy.
template <typename Text> Value optionalText(const std::optional<Text>& text) {
    return text ? Value(std::string(*text)) : Value(nullptr);
}

std::string hex(std::uint32_t value, int digits) {
    char text[16];
    // The * takes the width from digits, zero-padded and lower-case: hex(0x56a, 4) gives "056a". A
    // value wider than digits is written in full, not cut.
    std::snprintf(text, sizeof text, "%0*x", digits, static_cast<unsigned>(value));
    return text;
}

// The record's fields but the samples, in the order both the JSON and the canonical text have
// them.
std::vector<Field> recordFields(const Signature& signature) {
    const PadDescription& pad = signature.pad;
    const auto& capability = pad.capability;
    // This order is the order of both forms, so any change here changes the canonical text and
    // with it every integrity value. The vendor id may be null, but the product id and uid are
    // always written, as 4 and 8 hex digits.
    std::vector<Field> fields{
        {"format", std::string(recordFormat)},
        {"formatVersion", std::int64_t{recordFormatVersion}},
        {"program.name", signature.program},
        {"program.version", std::string(programVersion())},
        {"pad.path", pad.path},
        {"pad.kind", pad.kind},
        {"pad.vendorId", pad.vendorId ? Value(hex(*pad.vendorId, 4)) : Value(nullptr)},
        {"pad.productId", hex(pad.productId, 4)},
        {"pad.model", pad.model},
        {"pad.firmware", pad.firmware},
        {"pad.serial", optionalText(pad.serial)},
        {"pad.serialSource", optionalText(pad.serialSource)},
        {"pad.uid", hex(pad.uid, 8)},
        {"pad.capability.tabletMaxX", std::int64_t{capability.tabletMaxX}},
        {"pad.capability.tabletMaxY", std::int64_t{capability.tabletMaxY}},
        {"pad.capability.tabletMaxPressure", std::int64_t{capability.tabletMaxPressure}},
        {"pad.capability.screenWidth", std::int64_t{capability.screenWidth}},
        {"pad.capability.screenHeight", std::int64_t{capability.screenHeight}},
        {"pad.capability.maxReportRate", std::int64_t{capability.maxReportRate}},
        {"pad.capability.resolution", std::int64_t{capability.resolution}},
        {"pad.capability.encodingFlag", std::int64_t{capability.encodingFlag}},
    };
    // The tablet's extent in millimetres, to a hundredth, from its resolution in units per inch.
    const auto millimetres = [&](std::uint16_t extent) -> Value {
        // A resolution of 0 would divide by zero, so the extent is then written null.
        if (capability.resolution == 0) {
            return nullptr;
        }
        // Adding half the divisor before the integer division rounds to the nearest hundredth.
        // Extent 15200 at 2540 units per inch gives (15200*2540 + 1270) / 2540 = 15200 hundredths,
        // which is written 152.
        const std::int64_t hundredths =
            (std::int64_t{extent} * 2540 + capability.resolution / 2) / capability.resolution;
        return Scaled{hundredths, 2};
    };
    fields.push_back({"pad.widthMm", millimetres(capability.tabletMaxX)});
    fields.push_back({"pad.heightMm", millimetres(capability.tabletMaxY)});
    fields.push_back({"startTime", signature.startTime});
    fields.push_back({"endTime", signature.endTime});
    // The record always says "ok" here. In sign.cpp a signature is written only for Ending::ok.
    fields.push_back({"capture.ending", std::string("ok")});
    // The variant holds integers only as std::int64_t, so the cast makes the count land in that
    // alternative.
    fields.push_back({"capture.clears", static_cast<std::int64_t>(signature.capture.clears)});
    fields.push_back({"capture.prompt", signature.capture.prompt});
    fields.push_back({"capture.labels.ok", signature.capture.okLabel});
    fields.push_back({"capture.labels.clear", signature.capture.clearLabel});
    fields.push_back({"capture.labels.cancel", signature.capture.cancelLabel});
    fields.push_back({"capture.timeSource", std::string(timeSourceName(signature.timeSource))});
    // With no document bound, one null "document" member takes the place of the whole object.
    if (signature.document) {
        fields.push_back({"document.sha256", signature.document->sha256});
        fields.push_back({"document.file", optionalText(signature.document->file)});
    } else {
        fields.push_back({"document", nullptr});
    }
    return fields;
}

// A sample's fields in the record's order: `take(name, value or none, decimals)`.
template <typename Take> void forEachSampleField(const Sample& sample, Take&& take) {
    using Number = std::optional<std::int64_t>;
    // t and host are microseconds written with 3 decimals, so as milliseconds: 1234567 becomes
    // 1234.567.
    take("t", Number(sample.timeUs), 3);
    take("host", Number(sample.hostUs), 3);
    take("x", Number(sample.x), 0);
    take("y", Number(sample.y), 0);
    take("pressure", Number(sample.pressure), 0);
    take("sw", Number(sample.sw), 0);
    take("rdy", Number(sample.rdy), 0);
    // Only these two may be absent; they are then written null.
    take("timeCount", sample.timeCount ? Number(*sample.timeCount) : std::nullopt, 0);
    take("sequence", sample.sequence ? Number(*sample.sequence) : std::nullopt, 0);
}

// The "stroke" field of an element of `samples`: the index, or none for a sample that is no ink.
struct StrokeIndex {
    std::optional<std::int64_t> index;
};

// Every sample of the record in order, with its stroke's index.
template <typename Take> void forEachRecordedSample(const Signature& signature, Take&& take) {
    for (std::size_t i = 0; i < signature.samples.size(); ++i) {
        // sampleStroke is read in parallel with samples. A sample past its end counts as noStroke,
        // so a shorter sampleStroke gives null strokes instead of reading out of range.
        const std::int32_t stroke =
            i < signature.sampleStroke.size() ? signature.sampleStroke[i] : noStroke;
        take(signature.samples[i], stroke == noStroke ? StrokeIndex{} : StrokeIndex{stroke});
    }
}

// `text` in double quotes, each byte that `escape` writes otherwise (it answers whether it
// did) as it writes it.
template <typename Escape>
void appendQuoted(SecretText& out, std::string_view text, Escape&& escape) {
    out += '"';
    for (const char c : text) {
        if (!escape(out, c)) {
            out += c;
        }
    }
    out += '"';
}

void appendCanonicalString(SecretText& out, std::string_view text) {
    appendQuoted(out, text, [](SecretText& to, char c) {
        const auto byte = static_cast<unsigned char>(c);
        // Bytes 0x80 and above pass through unchanged, so UTF-8 text keeps its bytes. '%' is
        // escaped too, so every '%' in the output starts an escape: a '%' becomes %25.
        if (c != '%' && c != '"' && byte >= 0x20 && byte != 0x7F) {
            return false;
        }
        char escaped[4];
        // Two upper-case digits; the 4-byte buffer holds "%XX" and the terminator, so a line feed
        // becomes %0A.
        std::snprintf(escaped, sizeof escaped, "%%%02X", byte);
        to += escaped;
        return true;
    });
}

// Only strings differ between the forms; null, booleans, integers and scaled numbers are written
// alike.
enum class Form { json, canonical };

void appendValue(SecretText& out, const Value& value, Form form) {
    std::visit(
        [&](const auto& v) {
            using Type = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<Type, std::nullptr_t>) {
                out += "null";
            } else if constexpr (std::is_same_v<Type, bool>) {
                out += v ? "true" : "false";
            } else if constexpr (std::is_same_v<Type, std::int64_t>) {
                appendInteger(out, v);
            } else if constexpr (std::is_same_v<Type, Scaled>) {
                appendScaled(out, v.value, v.decimals);
            } else if (form == Form::json) {
                appendJsonText(out, v);
            } else {
                appendCanonicalString(out, v);
            }
        },
        value);
}

// Sample numbers bypass Value: an empty optional is written null, a present one scaled by
// decimals.
void appendSampleNumber(SecretText& out, const std::optional<std::int64_t>& value, int decimals) {
    if (value) {
        appendScaled(out, *value, decimals);
    } else {
        out += "null";
    }
}

// A sample as a JSON object; with `stroke`, "stroke" first (null for a sample that is no ink).
void appendSampleJson(SecretText& out, const Sample& sample,
                      const std::optional<StrokeIndex>& stroke = std::nullopt) {
    out += '{';
    bool first = true;
    // The flat samples array passes a stroke, even one with no index (written null). Stroke arrays
    // pass none, so their samples have no "stroke" member.
    if (stroke) {
        out += "\"stroke\":";
        appendSampleNumber(out, stroke->index, 0);
        first = false;
    }
    forEachSampleField(
        sample, [&](std::string_view name, const std::optional<std::int64_t>& value, int decimals) {
            out += first ? "\"" : ",\"";
            first = false;
            out += name;
            out += "\":";
            appendSampleNumber(out, value, decimals);
        });
    out += '}';
}

// A sample's line of the canonical text, after "sample=" or "stroke=N,".
void appendSampleLine(SecretText& out, const Sample& sample,
                      const std::optional<StrokeIndex>& stroke = std::nullopt) {
    // Unlike the JSON, only the values are written, separated by commas and without names, so the
    // order from forEachSampleField is the only key. A missing stroke index is written null.
    bool first = true;
    if (stroke) {
        appendSampleNumber(out, stroke->index, 0);
        first = false;
    }
    forEachSampleField(
        sample, [&](std::string_view, const std::optional<std::int64_t>& value, int decimals) {
            if (!first) {
                out += ',';
            }
            first = false;
            appendSampleNumber(out, value, decimals);
        });
    out += '\n';
}

// Splits at every dot: "pad.capability.resolution" gives pad, capability and resolution, and a key
// with no dot gives one part. The views point into key, so key must outlive them.
std::vector<std::string_view> segments(std::string_view key) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    for (std::size_t dot = key.find('.'); dot != std::string_view::npos;
         dot = key.find('.', start)) {
        parts.push_back(key.substr(start, dot - start));
        start = dot + 1;
    }
    parts.push_back(key.substr(start));
    return parts;
}

// The fields as nested objects, each dotted path's leading parts an object; the root object is
// left open. A member of the root starts a line of its own.
void appendFieldsJson(SecretText& out, const std::vector<Field>& fields) {
    // One object still open in the output. open[0] is the root, whose name is empty.
    struct Open {
        std::string_view name;
        bool hasMembers = false;
    };
    std::vector<Open> open{{"", false}};
    const auto startMember = [&](std::string_view name) {
        Open& parent = open.back();
        if (parent.hasMembers) {
            // Members of the root are separated by a comma and a line feed, members of nested
            // objects by a comma alone.
            out += open.size() == 1 ? ",\n" : ",";
        }
        parent.hasMembers = true;
        out += '"';
        out += name;
        out += "\":";
    };
    out += '{';
    for (const Field& field : fields) {
        const auto parts = segments(field.key);
        std::size_t common = 0;
        // Counts the leading parts that match objects already open, comparing parts[i] with open[i
        // + 1] because open[0] is the root. For pad.kind after pad.path, common becomes 1 and the
        // pad object stays open.
        while (common + 1 < open.size() && common + 1 < parts.size() &&
               open[common + 1].name == parts[common]) {
            ++common;
        }
        // Closes any object deeper than the shared prefix. Going from pad.capability.encodingFlag
        // to pad.widthMm closes capability and leaves pad open.
        while (open.size() > common + 1) {
            out += '}';
            open.pop_back();
        }
        // Opens one object for each part but the last. Fields that share a prefix must be adjacent
        // in the list, or the prefix would be opened again as a duplicate member.
        for (std::size_t i = common; i + 1 < parts.size(); ++i) {
            startMember(parts[i]);
            out += '{';
            open.push_back({parts[i], false});
        }
        startMember(parts.back());
        appendValue(out, field.value, Form::json);
    }
    // Closes the nested objects only. The root's brace stays open for jsonText to add strokes,
    // samples and integrity.
    while (open.size() > 1) {
        out += '}';
        open.pop_back();
    }
}

} // namespace

const char* programVersion() noexcept {
    return KIV_VERSION;
}

SecretText canonicalText(const Signature& signature) {
    SecretText out;
    // About 100 bytes per stroke sample. This only reserves space and never limits the text.
    out.reserve(1024 + sampleCount(signature) * 100);
    for (const Field& field : recordFields(signature)) {
        out += field.key;
        out += '=';
        appendValue(out, field.value, Form::canonical);
        out += '\n';
    }
    // The lines follow the fields in this order: every element of samples, then each stroke's
    // samples, prefixed with the stroke's index counted from 0.
    forEachRecordedSample(signature, [&](const Sample& sample, const StrokeIndex& stroke) {
        out += "sample=";
        appendSampleLine(out, sample, stroke);
    });
    for (std::size_t stroke = 0; stroke < signature.strokes.size(); ++stroke) {
        for (const Sample& sample : signature.strokes[stroke]) {
            out += "stroke=";
            appendInteger(out, stroke);
            out += ',';
            appendSampleLine(out, sample);
        }
    }
    return out;
}

std::string integrityValue(const Signature& signature) {
    const SecretText text = canonicalText(signature);
    // The hash runs over the canonical text's bytes as they stand, so any change in field order,
    // number form or escaping changes the value.
    const QByteArray digest =
        QCryptographicHash::hash(QByteArrayView(text.data(), static_cast<qsizetype>(text.size())),
                                 QCryptographicHash::Sha256);
    // toHex gives lower-case hexadecimal, which is 64 digits for the 32-byte digest.
    return digest.toHex().toStdString();
}

SecretText jsonText(const Signature& signature) {
    SecretText out;
    out.reserve(2048 + sampleCount(signature) * 220);
    appendFieldsJson(out, recordFields(signature));
    // Continues the root object that appendFieldsJson left open.
    out += ",\n\"strokes\":[";
    bool firstStroke = true;
    for (const Stroke& stroke : signature.strokes) {
        // Each stroke is an array starting on its own line, with each sample on a line of its own;
        // an empty stroke is written "[]".
        out += firstStroke ? "\n[" : ",\n[";
        firstStroke = false;
        bool firstSample = true;
        for (const Sample& sample : stroke) {
            out += firstSample ? "\n" : ",\n";
            firstSample = false;
            appendSampleJson(out, sample);
        }
        out += "]";
    }
    out += "],\n\"samples\":[";
    bool firstSample = true;
    forEachRecordedSample(signature, [&](const Sample& sample, const StrokeIndex& stroke) {
        out += firstSample ? "\n" : ",\n";
        firstSample = false;
        appendSampleJson(out, sample, stroke);
    });
    // The hash is computed from the signature itself, not from this JSON, so both texts must keep
    // drawing on recordFields and the same sample walks.
    out += "],\n\"integrity\":{\"algorithm\":\"SHA-256\",\"value\":\"";
    out += integrityValue(signature);
    // Closes the integrity object and then the root object.
    out += "\"}}\n";
    return out;
}

} // namespace Tabrix::Kivutilities::Sign
