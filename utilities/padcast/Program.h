#pragma once

#include "utilities/padcast/PictureSource.h"
#include "utilities/runner/DeviceActions.h"

#include <cstdint>
#include <functional>
#include <span>
#include <string>

namespace Tabrix::Kivutilities {

inline constexpr const wchar_t* padcastCaption = L"padcast";

enum class BoxKind {
    usage, // no icon
    error, // error icon
};
// Shows one message box with padcast's caption and waits until it is closed.
using ShowBox = std::function<void(const std::wstring& text, BoxKind kind)>;

// The whole program after its start: parses `arguments` (without the program name), then
// sends the image to every pad, or clears every pad when there is no image path. Answers the
// program's exit code:
//   0            done, or a failure that a box reported;
//   1            an unrecognised option (its box is shown even with "silent");
//   0x88982F50   silent, and no image plugin reads the file;
//   the value    silent, and a system error ended the run (its error code's value);
//   -1           silent, and another exception ended the run.
std::int32_t runPadcast(std::span<const std::string> arguments, const ShowBox& show,
                        const PadSource& pads,
                        PictureSource::Decoding decoding = PictureSource::Decoding::scaled);

// The status a process exit keeps of an exit code: its low 8 bits, except that a failure whose
// low 8 bits are 0 (256, 0x80070100) exits with 255 rather than look like success.
int exitStatus(std::int32_t code) noexcept;

} // namespace Tabrix::Kivutilities
