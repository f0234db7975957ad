#include "utilities/clear-reset/ClearResetActions.h"

#include "sdk/protocol/Protocol.h"
#include "utilities/runner/WideText.h"

#include <chrono>
#include <cstring>
#include <iomanip>
#include <string_view>

namespace Tabrix::Kivutilities {
namespace {

using namespace std::chrono_literals;
using Kiv::Protocol;
namespace ProtocolHelper = Kiv::ProtocolHelper;

constexpr std::chrono::milliseconds retryDelay = 50ms;
constexpr int modelNameWidth = 9;

std::wstring modelName(const Protocol::Information& information) {
    const auto& name = information.modelName;
    return widen(std::string_view(name.data(), strnlen(name.data(), name.size())));
}

} // namespace

bool firmwareShowsBuild(std::uint16_t productId, std::uint8_t major) noexcept {
    return productId >= 0xA4 || (productId == 0xA2 && major >= 2);
}

void writeFirmwareVersion(std::wostream& text, const FirmwareVersion& version) {
    const wchar_t fill = text.fill(L'0');
    text << std::hex << unsigned{version.major} << L'.' << std::setw(2) << unsigned{version.minor}
         << std::dec;
    if (version.showBuild) {
        text << L'.' << unsigned{version.build};
    }
    text.fill(fill);
}

void clearAction(std::wostream& text, std::unique_ptr<Kiv::Interface>& transport) {
    Protocol protocol(*transport);
    ProtocolHelper::waitForStatusToSend(protocol, Kiv::ReportId::Information, Kiv::opDirection::Get,
                                        retryDelay);
    const Protocol::Information information = protocol.getInformation();
    const std::uint16_t productId = transport->getProductId();
    const FirmwareVersion version{information.firmwareMajor, information.firmwareMinor,
                                  information.secureIcVersion[0],
                                  firmwareShowsBuild(productId, information.firmwareMajor)};

    text << std::left << std::setw(modelNameWidth) << modelName(information) << std::right;
    text << L"  fw: ";
    writeFirmwareVersion(text, version);
    text << L" - ";

    protocol.setEraseScreen();
    ProtocolHelper::waitForReady(protocol, retryDelay);
    text << L"done";
}

void softResetAction(std::wostream& text, std::unique_ptr<Kiv::Interface>& transport) {
    Protocol protocol(*transport);
    protocol.setReset(0);
    ProtocolHelper::waitForReady(protocol, retryDelay);
    text << L"done";
}

void hardwareResetAction(std::wostream& text, std::unique_ptr<Kiv::Interface>& transport) {
    // The TLS pad 0xA9 is reset out of band instead; that branch joins here with its transport.
    Protocol protocol(*transport);
    protocol.setReset(1);
    text << L"done";
}

} // namespace Tabrix::Kivutilities
