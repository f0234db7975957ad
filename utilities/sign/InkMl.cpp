/*
 * Builds the InkML text in one SecretText. It writes a fixed header, then the pad's context with
 * its trace format and, when known, its sample rate and resolution, then one trace per non-empty
 * stroke. Every attribute value passes through appendXmlText. Each sample's time is written
 * relative to the first sample of the first non-empty stroke.
 */
#include "utilities/sign/InkMl.h"

#include "utilities/sign/TextAppend.h"

namespace Tabrix::Kivutilities::Sign {
namespace {

void appendAttribute(SecretText& out, std::string_view name, std::string_view value) {
    out += ' ';
    out += name;
    out += "=\"";
    appendXmlText(out, value);
    out += '"';
}

template <typename Integer>
void appendNumberAttribute(SecretText& out, std::string_view name, Integer value) {
    out += ' ';
    out += name;
    out += "=\"";
    appendInteger(out, value);
    out += '"';
}

void appendChannel(SecretText& out, std::string_view name, std::string_view type,
                   std::optional<std::uint16_t> max, std::string_view units) {
    out += "<channel";
    appendAttribute(out, "name", name);
    appendAttribute(out, "type", type);
    // A channel without a known maximum (T, or a capability left unset) gets no range, only its
    // units.
    if (max) {
        appendNumberAttribute(out, "min", 0);
        appendNumberAttribute(out, "max", *max);
    }
    appendAttribute(out, "units", units);
    out += "/>\n";
}

// The time of the sample every T counts from.
std::int64_t firstSampleTime(const Signature& signature) {
    for (const Stroke& stroke : signature.strokes) {
        if (!stroke.empty()) {
            return stroke.front().timeUs;
        }
    }
    // With no ink at all the start is 0, and no trace is written below either.
    return 0;
}

} // namespace

SecretText inkMlText(const Signature& signature) {
    const PadDescription& pad = signature.pad;
    const auto& capability = pad.capability;
    SecretText out;
    // Room for the header plus about 28 characters a sample, so a typical signature fills the
    // buffer without it growing.
    out.reserve(2048 + sampleCount(signature) * 28);
    out += "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
           "<ink xmlns=\"http://www.w3.org/2003/InkML\">\n<definitions>\n"
           "<context xml:id=\"padContext\">\n<inkSource xml:id=\"pad\" manufacturer=\"Orvane\"";
    appendAttribute(out, "model", pad.model);
    if (pad.serial) {
        appendAttribute(out, "serialNo", *pad.serial);
    }
    appendAttribute(out, "description", pad.path + " firmware " + pad.firmware);
    out += ">\n<traceFormat>\n";
    appendChannel(out, "X", "integer", capability.tabletMaxX, "dev");
    appendChannel(out, "Y", "integer", capability.tabletMaxY, "dev");
    appendChannel(out, "F", "integer", capability.tabletMaxPressure, "dev");
    appendChannel(out, "T", "decimal", std::nullopt, "ms");
    out += "</traceFormat>\n";
    // A zero rate or resolution is taken as unknown, and its element is left out.
    if (capability.maxReportRate != 0) {
        out += "<sampleRate uniform=\"false\"";
        appendNumberAttribute(out, "value", capability.maxReportRate);
        out += "/>\n";
    }
    if (capability.resolution != 0) {
        out += "<channelProperties>\n";
        for (const char* channel : {"X", "Y"}) {
            out += "<channelProperty";
            appendAttribute(out, "channel", channel);
            out += " name=\"resolution\"";
            appendNumberAttribute(out, "value", capability.resolution);
            out += " units=\"1/in\"/>\n";
        }
        out += "</channelProperties>\n";
    }
    out += "</inkSource>\n</context>\n</definitions>\n";
    const std::int64_t start = firstSampleTime(signature);
    for (const Stroke& stroke : signature.strokes) {
        // An empty stroke would give an empty trace, so it is skipped.
        if (stroke.empty()) {
            continue;
        }
        out += "<trace contextRef=\"#padContext\">";
        // Samples are separated by a comma and a space, and a sample's four channels by single
        // spaces, in the X Y F T order of the trace format above.
        bool first = true;
        for (const Sample& sample : stroke) {
            if (!first) {
                out += ", ";
            }
            first = false;
            appendInteger(out, sample.x);
            out += ' ';
            appendInteger(out, sample.y);
            out += ' ';
            appendInteger(out, sample.pressure);
            out += ' ';
            // The microsecond difference from the start is written with three decimals, as
            // milliseconds: a sample 1500 µs after the first gives 1.5.
            appendScaled(out, sample.timeUs - start, 3);
        }
        out += "</trace>\n";
    }
    out += "</ink>\n";
    return out;
}

} // namespace Tabrix::Kivutilities::Sign
