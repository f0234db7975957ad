#pragma once

// An unplug armed for a precise moment of a transfer ("kivsim ctl unplug PAD after ..."), so
// that a test pulls the cable mid-image or mid-handshake without racing the host.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace Tabrix::Kivsim {

class UnplugTrigger {
public:
    enum class Moment {
        report,    // after the pad has answered the Nth Get or Set of one report id
        bulk,      // once the pad has taken N bytes of image data over its bulk pipe
        handshake, // once a TLS pad has answered the host's ClientHello
    };

    void arm(Moment moment, std::uint64_t count, std::uint8_t id = 0);
    void disarm() noexcept { armed_.reset(); }
    [[nodiscard]] bool armed() const noexcept { return armed_.has_value(); }
    // "after 0x26 3", "after bulk 4096 (1000 taken)", "after handshake"; empty when not armed.
    [[nodiscard]] std::string describe() const;

    // What the pad saw; each returns true once, when the armed moment has come.
    bool report(std::uint8_t id);
    bool bulk(std::size_t bytes);
    bool handshake();

private:
    struct Armed {
        Moment moment;
        std::uint8_t id;
        std::uint64_t count;
        std::uint64_t seen = 0;
    };
    bool fire();

    std::optional<Armed> armed_;
};

} // namespace Tabrix::Kivsim
