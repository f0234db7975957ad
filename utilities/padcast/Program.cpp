#include "utilities/padcast/Program.h"

#include "utilities/padcast/CommandLine.h"
#include "utilities/padcast/Sending.h"
#include "utilities/runner/WideText.h"

#include <exception>
#include <system_error>

namespace Tabrix::Kivutilities {
namespace {

constexpr std::int32_t unrecognisedOptionCode = 1;
constexpr std::int32_t otherFailureCode = -1;

// The text the error was raised with: libstdc++'s what() appends ": " and the message.
std::string raisedText(const std::system_error& error) {
    const std::string what = error.what();
    const std::string message = error.code().message();
    const std::string suffix = ": " + message;
    if (what.size() >= suffix.size() && what.ends_with(suffix)) {
        return what.substr(0, what.size() - suffix.size());
    }
    return what == message ? std::string() : what;
}

std::wstring systemErrorText(const std::system_error& error) {
    return L"Error: " + widen(error.code().category().name()) + L":" +
           std::to_wstring(error.code().value()) + L"\n" + widen(error.code().message()) + L"\n" +
           widen(raisedText(error));
}

// Steps 3 to 5 of a run: clear, or open and send.
std::int32_t serve(CommandLine& line, const ShowBox& show, const PadSource& pads,
                   PictureSource::Decoding decoding) {
    if (line.imagePath.empty()) {
        clearAllPads(pads);
        return 0;
    }
    try {
        line.options.frame = PictureSource::open(line.imagePath, decoding);
    } catch (const unreadable_image_error&) {
        // The status says it too, so that a script sees the failure that a person is shown.
        if (!line.silent) {
            show(L"Unable to read \"" + widen(line.imagePath) + L"\" as an image file.",
                 BoxKind::error);
        }
        return static_cast<std::int32_t>(componentNotFound);
    }
    deliverToAllPads(line.options, pads);
    return 0;
}

} // namespace

std::int32_t runPadcast(std::span<const std::string> arguments, const ShowBox& show,
                        const PadSource& pads, PictureSource::Decoding decoding) {
    CommandLine line;
    try {
        const auto unrecognised =
            parseCommandLine(arguments, line, [&show] { show(usageText(), BoxKind::usage); });
        if (unrecognised) {
            show(L"Error, unrecognised option. See -help for details.\n" + widen(*unrecognised),
                 BoxKind::error);
            return unrecognisedOptionCode;
        }
        return serve(line, show, pads, decoding);
    } catch (const std::system_error& error) {
        // The box is for a person; the status, the same with or without it, for a script.
        if (!line.silent) {
            show(systemErrorText(error), BoxKind::error);
        }
        return error.code().value();
    } catch (const std::exception& error) {
        if (!line.silent) {
            show(L"Error: " + widen(error.what()), BoxKind::error);
        }
        return otherFailureCode;
    } catch (...) {
        if (!line.silent) {
            show(L"Error: ", BoxKind::error);
        }
        return otherFailureCode;
    }
}

int exitStatus(std::int32_t code) noexcept {
    if (code == 0) {
        return 0;
    }
    const int low = static_cast<int>(static_cast<std::uint32_t>(code) & 0xFFu);
    return low != 0 ? low : 255;
}

} // namespace Tabrix::Kivutilities
