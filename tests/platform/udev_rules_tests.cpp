// The udev rules shipped in packaging/, applied by a small evaluator of the rule grammar
// they use to the devices a pad consists of, and kept in step with the library's values.
#include "sdk/usb/Discovery.h"

#include <gtest/gtest.h>

#include <fnmatch.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

// One node of the device tree the rules see; subsystem, kernel and attributes are what the match
// keys read, while devtype only seeds the DEVTYPE environment entry in apply.
struct Device {
    std::string subsystem;
    std::string kernel;
    std::string devtype;
    std::map<std::string, std::string> attributes;
    // Not owned; null ends the chain, and the device pointed to must outlive this one.
    const Device* parent = nullptr;
};

// One KEY{attribute}OP"value" term of a rule; attribute stays empty when the key has no braces,
// and op keeps every character between the name or closing brace and the opening quote.
struct Key {
    std::string name;      // "ATTRS"
    std::string attribute; // "idVendor"
    std::string op;        // "==", "!=", "=", "+="
    std::string value;
};

struct Outcome {
    std::map<std::string, std::string> environment;
    std::set<std::string> tags;
};

// Flags 0, so '*' also crosses '/'; any nonzero result, whether a mismatch or an fnmatch error,
// counts as no match.
bool globMatch(const std::string& pattern, const std::string& text) {
    return ::fnmatch(pattern.c_str(), text.c_str(), 0) == 0;
}

// One rule line: KEY{attribute}OP"value", comma separated.
std::vector<Key> parseRule(const std::string& line) {
    // Example: `ATTR{bInterfaceNumber}=="01", ENV{X}="y"` gives {ATTR, bInterfaceNumber, ==, 01}
    // and {ENV, X, =, y}; a value can hold no double quote, since the next quote ends it.
    std::vector<Key> keys;
    std::size_t at = 0;
    while (at < line.size()) {
        at = line.find_first_not_of(" ,\t", at);
        if (at == std::string::npos) {
            break;
        }
        Key key;
        // ':' is among the stops so that a `:=` operator splits from the name as well.
        const auto nameEnd = line.find_first_of("{=!+:", at);
        key.name = line.substr(at, nameEnd - at);
        at = nameEnd;
        if (line[at] == '{') {
            const auto close = line.find('}', at);
            key.attribute = line.substr(at + 1, close - at - 1);
            at = close + 1;
        }
        const auto quote = line.find('"', at);
        key.op = line.substr(at, quote - at);
        const auto endQuote = line.find('"', quote + 1);
        key.value = line.substr(quote + 1, endQuote - quote - 1);
        at = endQuote + 1;
        keys.push_back(key);
    }
    return keys;
}

std::vector<std::vector<Key>> loadRules(const std::string& file) {
    std::ifstream in(file);
    std::vector<std::vector<Key>> rules;
    std::string line;
    std::string joined;
    while (std::getline(in, line)) {
        // A trailing backslash continues the rule on the next line; the backslash is dropped and
        // the pieces are joined with nothing between them.
        if (!line.empty() && line.back() == '\\') {
            joined += line.substr(0, line.size() - 1);
            continue;
        }
        joined += line;
        const auto first = joined.find_first_not_of(" \t");
        // The check runs on the joined text, so a continued comment is skipped whole; a missing
        // file yields no rules, which EveryClassWrittenIsOneOfTheLibrarys then fails on.
        if (first != std::string::npos && joined[first] != '#') {
            rules.push_back(parseRule(joined));
        }
        joined.clear();
    }
    return rules;
}

std::optional<std::string> attributeOf(const Device& device, const std::string& name) {
    const auto found = device.attributes.find(name);
    return found == device.attributes.end() ? std::nullopt : std::optional(found->second);
}

// Only "==" is tested positively and every other op is taken as negation, so ATTR{x}!="1*" holds
// both for a device with no x and for x = "20".
bool matches(const Key& key, const std::optional<std::string>& actual) {
    const bool equal = actual && globMatch(key.value, *actual);
    return key.op == "==" ? equal : !equal;
}

// All the parent keys of a rule (ATTRS, SUBSYSTEMS, KERNELS) must hold on one device of
// the chain from the device up, as udev has it.
bool parentKeysMatch(const std::vector<Key>& keys, const Device& device) {
    for (const Device* candidate = &device; candidate != nullptr; candidate = candidate->parent) {
        bool all = true;
        for (const auto& key : keys) {
            if (key.name == "ATTRS") {
                all = all && matches(key, attributeOf(*candidate, key.attribute));
            } else if (key.name == "SUBSYSTEMS") {
                all = all && matches(key, candidate->subsystem);
            } else if (key.name == "KERNELS") {
                all = all && matches(key, candidate->kernel);
            }
        }
        if (all) {
            return true;
        }
    }
    return false;
}

Outcome apply(const std::vector<std::vector<Key>>& rules, const Device& device) {
    Outcome outcome;
    outcome.environment["DEVTYPE"] = device.devtype;
    // Set by GOTO; while set, rules are passed over until one made of only a LABEL with that
    // value, which clears it and does nothing else. A label never found skips the rest of the
    // file.
    std::optional<std::string> skipTo;
    for (const auto& rule : rules) {
        if (skipTo) {
            if (rule.size() == 1 && rule[0].name == "LABEL" && rule[0].value == *skipTo) {
                skipTo.reset();
            }
            continue;
        }
        bool matched = parentKeysMatch(rule, device);
        for (const auto& key : rule) {
            // Assignment keys take no part in matching, so LABEL, TAG and the like raise no
            // unknown-key failure.
            if (key.op != "==" && key.op != "!=") {
                continue;
            }
            if (key.name == "ACTION") {
                // The device is always judged as an add event: ACTION=="add" holds and
                // ACTION!="add" never does.
                matched = matched && matches(key, std::string("add"));
            } else if (key.name == "SUBSYSTEM") {
                matched = matched && matches(key, device.subsystem);
            } else if (key.name == "KERNEL") {
                matched = matched && matches(key, device.kernel);
            } else if (key.name == "ATTR") {
                matched = matched && matches(key, attributeOf(device, key.attribute));
            } else if (key.name == "ENV") {
                // ENV matches read what earlier rules assigned during this same call, so a rule
                // testing a value acts only if it comes after the rule setting it.
                const auto found = outcome.environment.find(key.attribute);
                matched = matched && matches(key, found == outcome.environment.end()
                                                      ? std::nullopt
                                                      : std::optional(found->second));
            } else if (key.name != "ATTRS" && key.name != "SUBSYSTEMS" && key.name != "KERNELS") {
                // A match key the evaluator cannot judge fails the test rather than being ignored,
                // so a rules file gaining a new key forces the evaluator to learn it.
                ADD_FAILURE() << "the evaluator does not know the match key " << key.name;
            }
        }
        if (!matched) {
            continue;
        }
        for (const auto& key : rule) {
            // Only ENV with '=' and TAG with '+=' are recorded; other assignments have no effect
            // here, and a GOTO takes effect whatever its operator.
            if (key.name == "ENV" && key.op == "=") {
                outcome.environment[key.attribute] = key.value;
            } else if (key.name == "TAG" && key.op == "+=") {
                outcome.tags.insert(key.value);
            } else if (key.name == "GOTO") {
                skipTo = key.value;
            }
        }
    }
    return outcome;
}

// Lower case, zero-padded to four digits, so rules compare it as text: 0x00A1 becomes "00a1".
std::string hex4(unsigned value) {
    char text[8];
    std::snprintf(text, sizeof text, "%04x", value);
    return text;
}

// A pad as the kernel shows it: USB device, interfaces, HID device, hidraw node.
struct PadDevices {
    // Parents point into this same object, hidraw to hidDevice to first to usbDevice and second to
    // usbDevice, so a copy would still point at the original's members.
    PadDevices(std::uint16_t vendor, std::uint16_t product, bool hid) {
        usbDevice = {"usb",
                     "1-2",
                     "usb_device",
                     {{"idVendor", hex4(vendor)}, {"idProduct", hex4(product)}},
                     nullptr};
        first = {"usb",
                 "1-2:1.0",
                 "usb_interface",
                 {{"bInterfaceNumber", "00"}, {"bInterfaceClass", hid ? "03" : "ff"}},
                 &usbDevice};
        second = {"usb",
                  "1-2:1.1",
                  "usb_interface",
                  {{"bInterfaceNumber", "01"}, {"bInterfaceClass", "ff"}},
                  &usbDevice};
        // These two carry no attributes and fixed names whatever the vendor and product, so an
        // ATTRS key finds the identifiers only on usbDevice above them.
        hidDevice = {"hid", "0003:2B7A:00A1.0001", "", {}, &first};
        hidraw = {"hidraw", "hidraw3", "", {}, &hidDevice};
    }
    Device usbDevice, first, second, hidDevice, hidraw;
};

class UdevRulesTest : public ::testing::Test {
protected:
    const std::vector<std::vector<Key>> rules = loadRules(KIV_UDEV_RULES);
    const std::string bulk = Tabrix::Kiv::BulkInterfaceGuid.toString();
    const std::string tls = Tabrix::Kiv::TlsInterfaceGuid.toString();

    // Empty when no acting rule set KIV_INTERFACE_CLASS for the device.
    std::string classOf(const Device& device) {
        const auto outcome = apply(rules, device);
        const auto found = outcome.environment.find("KIV_INTERFACE_CLASS");
        return found == outcome.environment.end() ? "" : found->second;
    }
    bool userMayOpen(const Device& device) { return apply(rules, device).tags.count("uaccess"); }
};

TEST_F(UdevRulesTest, CompositePadsGetTheBulkClassOnInterfaceOne) {
    // Each product must get the class on interface 01 only, never on interface 00 or on the whole
    // device.
    for (const std::uint16_t product : {0x00A1, 0x00A9, 0x00AA, 0x00AF}) {
        const PadDevices pad(Tabrix::Kiv::KivVendorId, product, true);
        EXPECT_EQ(classOf(pad.second), bulk) << product;
        EXPECT_EQ(classOf(pad.first), "") << product;
        EXPECT_EQ(classOf(pad.usbDevice), "") << product;
    }
}

TEST_F(UdevRulesTest, TlsPadsGetTheTlsClassOnInterfaceZero) {
    const PadDevices pad(Tabrix::Kiv::KivVendorId, 0x00C1, false);
    EXPECT_EQ(classOf(pad.first), tls);
    EXPECT_EQ(classOf(pad.second), "");
}

TEST_F(UdevRulesTest, OtherDevicesAreLeftAlone) {
    // Another vendor's product and this vendor's products just below 0x00A1 and just above 0x00AF
    // must get no class.
    const PadDevices otherVendor(0x046D, 0x00A1, true);
    const PadDevices notAPad(Tabrix::Kiv::KivVendorId, 0x00A0, true);
    const PadDevices pastTheRange(Tabrix::Kiv::KivVendorId, 0x00B0, true);
    for (const auto* devices : {&otherVendor, &notAPad, &pastTheRange}) {
        EXPECT_EQ(classOf(devices->second), "");
    }
    EXPECT_EQ(classOf(otherVendor.first), "");
    EXPECT_FALSE(userMayOpen(otherVendor.hidraw));
    EXPECT_FALSE(userMayOpen(otherVendor.usbDevice));
}

TEST_F(UdevRulesTest, TheUserMayOpenThePadsNodes) {
    const PadDevices pad(Tabrix::Kiv::KivVendorId, 0x00A1, true);
    EXPECT_TRUE(userMayOpen(pad.hidraw));
    EXPECT_TRUE(userMayOpen(pad.usbDevice));
    EXPECT_FALSE(userMayOpen(pad.first)); // interfaces have no node
}

TEST_F(UdevRulesTest, EveryClassWrittenIsOneOfTheLibrarys) {
    // Collects the value of every KIV_INTERFACE_CLASS assignment, whether its rule would act or
    // not; a stale GUID in the rules, or a library GUID no rule writes, breaks the equality.
    std::set<std::string> written;
    for (const auto& rule : rules) {
        for (const auto& key : rule) {
            if (key.name == "ENV" && key.attribute == "KIV_INTERFACE_CLASS" && key.op == "=") {
                written.insert(key.value);
            }
        }
    }
    EXPECT_EQ(written, (std::set<std::string>{bulk, tls}));
}

} // namespace
