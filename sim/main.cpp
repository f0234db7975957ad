// kivsim: plays Orvane Kiv pads so the pad tools run without hardware.

#include "sim/model/PadDescription.h"
#include "sim/server/ControlClient.h"
#include "sim/server/ControlCommands.h"
#include "sim/server/ControlWaits.h"
#include "sim/server/HoldClient.h"
#include "sim/server/Server.h"
#include "utility/cpp/unique_handle.h"

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <poll.h>
#include <sstream>
#include <sys/signalfd.h>
#include <unistd.h>
#include <vector>

namespace {

using namespace Tabrix::Kivsim;

// Printed alone after a usage error and at the head of the full help; its forms match main's
// choice between ctl, hold and serving.
const char* const usage = R"(usage:
  kivsim [--dir DIR] [--pad SPEC]... [--pads FILE] [--trace FILE] [--quiet]
  kivsim ctl DIR COMMAND [ARGUMENTS...]
  kivsim hold DIR PATH [exclusive|shared]
  kivsim --help | --version
)";

// The help is assembled from fixed text and two generated parts, the pad keys from
// padDescriptionHelp and the control commands' help, so both lists come from the code that parses
// them.
void printHelp() {
    std::cout
        << "kivsim plays Orvane Kiv signature pads, so the pad tools and programs built on the\n"
           "pad library run and are tested without hardware.\n\n"
        << usage << R"(
Serving:
  --dir DIR     the simulator directory (created if missing, mode 0700; default: a fresh
                private one under $TMPDIR or /tmp). A directory is served by one kivsim
                at a time. It must be private: kivsim refuses one that another user owns
                or that group or others may write, and one reached through a directory or
                link that another user could change. In it, kivsim makes its files anew
                and follows no link.
  --pad SPEC    one pad; repeat for more. Without any, the default set is played:
                  mono    monochrome 320x200 HID pad, product 0xA1
                  colour  colour 800x480 pad with a bulk pipe for images, product 0xA5
                  a2      monochrome 640x480 pad with product id 0xA2
                  tls     colour 800x480 pad reached over TLS, product 0xA9
                A preset played only when named: tls-a8 (colour 640x480 TLS pad,
                product 0xA8).
  --pads FILE   pads from a file, one SPEC per line ('#' starts a comment)
  --trace FILE  pen trace for every pad without its own: hid-recorder text (R:, N:, I:,
                E: lines); the pad replays its reports 0x01, 0x30 and 0x34 in its own
                pen mode, and its other input reports (below) as they are when the pad
                has that report; a TLS pad sends a report 0x99 as an event frame 0x0105.
                Default: a built-in signature. The sources' sim/traces/ holds three:
                loop (a short stroke), rest (writes, holds the pen still and down for
                1.5 s, writes on) and still (a pen resting on one point).
  --quiet       no log lines on stderr

  Once serving, kivsim prints "ready DIR" on stdout. It runs until SIGINT or SIGTERM
  (or "kivsim ctl DIR stop"), then removes its sockets and lock file; the screens stay.

  Programs reach the pads when KIV_SIM_DIR=DIR is set in their environment.

SPEC is "PRESET[,KEY=VALUE]..." or "KEY=VALUE[,KEY=VALUE]..." (starting from mono), e.g.
  --pad colour,name=c2,uid=0x12345678   --pad name=big,product=a3,screen=640x480,flags=0x04
In model, uid2 and eserial, \xHH is any byte (a control character, a NUL, a comma) and \\ a
backslash: --pad mono,model=\x1b]2;X\x07 plays a pad whose name would retitle a terminal.
list shows these texts written the same way.
Keys:
)" << padDescriptionHelp()
        << R"(
TLS pads (kind=tls): no HID interface; one vendor interface of the TLS interface class
(path kivsim/PAD/tls, hardware id USB\VID_xxxx&PID_xxxx&REV_xxxx) with bulk OUT 0x01 and
bulk IN 0x82, opened exclusively. A bulk IN read waits until the pad has bytes to send;
it ends with win32api 995 when the host aborts the pipe and with 31 when the pad leaves.
  Out of band (control transfers 0xC1 in / 0x41 out, request 0xF0, value = item, index 5;
  anything else stalls with win32api 23):
    item 1 in, 26 bytes: information (bytes 1-4 Uid, 5-6 vendor, 7-8 product, 9-10
           release, 11-12 and 15-16 firmware, 17 security IC, 18-21 its version)
    item 2 in, 7 bytes: status at bytes 1-2: 1 idle, 0 waiting for a ClientHello,
           2 handshake under way, 3 session established (or the "busy" status)
    item 3 out, 2 bytes: byte 1 = 0 starts a TLS session, 4 resets the pad's hardware
           (it leaves the bus for its restartms); other commands stall
    Reading an item with more bytes than it has is a short transfer of the item; with
    fewer, and writing item 3 with other than 2 bytes, stalls.
  The session: TLS 1.2, the pad's own EC P-256 key and self-signed certificate, made
  at its first session. The pad asks for the client's certificate, accepts any, and
  checks it against the pad library's (version 3, serial 1, 30 days from now, C/O/CN
  subject "Orvane Co.,Ltd." / "Orvane Kiv SDK", self-issued, SHA-256 with RSA, RSA 2048
  with exponent 65537, a valid signature); "list" shows the last four sessions'
  certificates, with a SHA-256 of the public key and "ok" or what differed.
  Packets inside (big-endian: 4-byte length, 2-byte type): 0x0001 opening, 0x0102 get,
  0x0103 set, 0x0106 bulk write (image data), each answered by 0x0080 with a status:
  0 ok, -1 refused, -2 unknown report, -3 wrong length, -4 bad request. While a host
  has the pipes open and the session is up, pen frames 0x0104 (16 bytes) come at the
  report rate from the pen trace; "event" sends an event frame 0x0105.

Input reports of a HID pad, as its HID report descriptor lists them: 0x01 (7 bytes),
0x30 (9) and 0x34 (11) by pen mode, events 0x99 (10) on every pad; with encryption v1
or v2 also 0x10 (17), 0x31 (21), 0x33 (17) and 0x9A (17), with v2 also 0x14 (17) and
0x50 (17). Each arrives padded to the longest. Pen reports come at the pad's rate (rate
or penrate; the Capability report says at most 255), the others from a recording or
"input" and "event".

Devices: DIR/devices lists the pads on the bus, one a line ("name hid-path [bulk-path]",
for a TLS pad "name tls-path");
it is replaced (renamed into place) whenever a pad arrives or leaves, so watching DIR tells
a program when to look for pads again.

Screens: DIR/PAD/screen.png shows what each pad shows; white after power-up, an erase or
a reset; rewritten whenever a picture is shown.

Control (kivsim ctl DIR COMMAND):
)" << ControlCommands::help()
        << R"(
A hardware reset (report 0x04, kind 1, or a TLS pad's out-of-band command 4) takes the
pad off the bus for its restartms.

kivsim hold DIR PATH [exclusive|shared] opens a pad's HID path (see "list") like another
program would and holds it until its standard input closes or it is signalled; it prints
"held" or "error CODE".
)";
}

std::filesystem::path freshDirectory() {
    // An unset or empty TMPDIR falls back to /tmp; with TMPDIR set to /var/tmp the pattern is
    // /var/tmp/kivsim.XXXXXX.
    const char* base = std::getenv("TMPDIR");
    std::string pattern =
        std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/kivsim.XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) {
        throw StartError("cannot create a directory from " + pattern + ": " + std::strerror(errno));
    }
    // mkdtemp replaced the six X characters in the buffer and made the directory with mode 0700,
    // so pattern now names the new directory.
    return pattern;
}

// Thrown as PadDescriptionError so that main reports an unreadable --pads file like a bad spec,
// with the usage text and exit code 2.
std::string readFile(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        throw PadDescriptionError("cannot read pad file " + path);
    }
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

// The signals that end serving and holding; both paths block them before use.
sigset_t stopSignals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    return set;
}

// Arguments are handled left to right and each --pad spec is parsed at once, so "--pad bad --help"
// fails on the spec before help is reached. Nothing is made on disk until every argument has been
// read.
int serve(int argc, char** argv) {
    ServerOptions options;
    for (int i = 1; i < argc; ++i) {
        const std::string argument = argv[i];
        // Takes the next argument as this option's value and moves i past it; a trailing "--dir"
        // with nothing after it throws.
        const auto value = [&]() -> std::string {
            if (i + 1 >= argc) {
                throw PadDescriptionError(argument + " needs a value");
            }
            return argv[++i];
        };
        if (argument == "--help" || argument == "-h") {
            printHelp();
            return 0;
        }
        if (argument == "--version") {
            std::cout << "kivsim " << KIV_VERSION << '\n';
            return 0;
        }
        if (argument == "--dir") {
            options.directory = value();
        } else if (argument == "--pad") {
            options.pads.push_back(parsePadDescription(value()));
        } else if (argument == "--pads") {
            // Pads from --pads files and from --pad keep their command-line order.
            for (auto& pad : parsePadFile(readFile(value()))) {
                options.pads.push_back(std::move(pad));
            }
        } else if (argument == "--trace") {
            options.trace = value();
        } else if (argument == "--quiet") {
            options.quiet = true;
        } else {
            throw PadDescriptionError("unknown argument \"" + argument + "\"");
        }
    }
    // Only an omitted --dir makes a fresh directory here; a given one is passed on to the server
    // as it is.
    if (options.directory.empty()) {
        options.directory = freshDirectory();
    }
    // Made absolute before serving, so the ready line names the directory in a form that works
    // from any working directory.
    options.directory = std::filesystem::absolute(options.directory);

    // Blocked before the server is built, so threads it starts inherit the mask and SIGINT or
    // SIGTERM stay pending instead of ending the process at once.
    const auto signals = stopSignals();
    ::sigprocmask(SIG_BLOCK, &signals, nullptr);
    // A peer that closes its socket early then makes writes fail with EPIPE instead of killing the
    // process.
    std::signal(SIGPIPE, SIG_IGN);
    Server server(options);
    // endl flushes, so a parent reading stdout through a pipe sees the line as soon as the server
    // exists.
    std::cout << "ready " << options.directory.string() << std::endl;
    server.run();
    return 0;
}

// kivsim reads a signer's trace files itself, from its own working directory: a path as the
// person typed it is made absolute here, where it means what they meant.
void absoluteTracePaths(std::vector<std::string>& words) {
    // Only "sign" commands with at least two more words are touched, and the loop starts at index
    // 2, leaving the word after sign unchanged. A word after tap or pause is their argument, and
    // then, tap, pause and off are keywords; in "sign mono a.trace then pause 500", only a.trace
    // becomes absolute.
    if (words.size() < 3 || words[0] != "sign") {
        return;
    }
    for (std::size_t i = 2; i < words.size(); ++i) {
        const auto& before = words[i - 1];
        const bool argument = before == "tap" || before == "pause";
        const bool keyword =
            words[i] == "then" || words[i] == "tap" || words[i] == "pause" || words[i] == "off";
        // Paths that are already absolute are kept as written.
        if (!argument && !keyword && std::filesystem::path(words[i]).is_relative()) {
            words[i] = std::filesystem::absolute(words[i]).string();
        }
    }
}

int controlCommand(int argc, char** argv) {
    // Fewer than four arguments means no command after the directory. Usage errors exit 2, and
    // failures raised as ControlError exit 1.
    if (argc < 4) {
        std::cerr << usage;
        return 2;
    }
    std::vector<std::string> words(argv + 3, argv + argc);
    absoluteTracePaths(words);
    std::string command;
    // Words are joined with single spaces into the one command string sent to the server.
    for (const auto& word : words) {
        command += (command.empty() ? "" : " ") + word;
    }
    try {
        // The reply is printed unchanged, with no newline added.
        std::cout << controlRequest(argv[2], command);
        return 0;
    } catch (const ControlError& error) {
        std::cerr << "kivsim: " << error.what() << '\n';
        return 1;
    }
}

int hold(int argc, char** argv) {
    // Takes DIR, PATH and an optional mode; any other count, or a mode other than the two words,
    // prints usage and exits 2.
    if (argc < 4 || argc > 5) {
        std::cerr << usage;
        return 2;
    }
    const std::string mode = argc == 5 ? argv[4] : "shared";
    if (mode != "exclusive" && mode != "shared") {
        std::cerr << usage;
        return 2;
    }
    // Blocked before the signalfd is made, so the signals are read from it rather than ending the
    // process.
    const auto signals = stopSignals();
    ::sigprocmask(SIG_BLOCK, &signals, nullptr);
    // Each byte becomes one wide character, which keeps ASCII paths as they are.
    const std::string narrowPath = argv[3];
    std::optional<HoldClient> held;
    const auto error = HoldClient::open(argv[2], std::wstring(narrowPath.begin(), narrowPath.end()),
                                        mode == "exclusive", held);
    // A nonzero code from the open is printed as "error CODE" and exits 1.
    if (error != 0) {
        std::cout << "error " << error << std::endl;
        return 1;
    }
    // endl flushes "held" at once, so a process driving this one knows the path is open before it
    // goes on.
    std::cout << "held" << std::endl;
    Tabrix::unique_fd signalFd(::signalfd(-1, &signals, SFD_CLOEXEC));
    // Waits on standard input and on the signals together; the -1 timeout blocks until either is
    // ready.
    pollfd waits[2] = {{STDIN_FILENO, POLLIN, 0}, {signalFd.get(), POLLIN, 0}};
    char buffer[256];
    for (;;) {
        // An interrupted poll loops again; any other poll failure ends the hold.
        if (::poll(waits, 2, -1) < 0 && errno != EINTR) {
            break;
        }
        // A pending SIGINT or SIGTERM ends the hold; the signal is not read from the descriptor.
        if ((waits[1].revents & POLLIN) != 0) {
            break;
        }
        // Input is read and discarded. End of input (read returning 0) or a read error ends the
        // hold, as does a hang-up with nothing left to read.
        if ((waits[0].revents & (POLLIN | POLLHUP)) != 0 &&
            ::read(STDIN_FILENO, buffer, sizeof buffer) <= 0) {
            break;
        }
        // An invalid standard input would be reported again on every poll, so the loop ends.
        if ((waits[0].revents & POLLNVAL) != 0) {
            break;
        }
    }
    return 0;
}

} // namespace

// Only a first argument of exactly "ctl" or "hold" picks a subcommand; anything else, including no
// argument at all, serves.
int main(int argc, char** argv) {
    try {
        if (argc > 1 && std::strcmp(argv[1], "ctl") == 0) {
            return controlCommand(argc, argv);
        }
        if (argc > 1 && std::strcmp(argv[1], "hold") == 0) {
            return hold(argc, argv);
        }
        return serve(argc, argv);
    } catch (const PadDescriptionError& error) {
        std::cerr << "kivsim: " << error.what() << "\n" << usage;
        return 2;
    } catch (const std::exception& error) {
        std::cerr << "kivsim: " << error.what() << '\n';
        return 1;
    }
}
