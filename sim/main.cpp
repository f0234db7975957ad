// kivsim: plays Orvane Kiv pads so the pad tools run without hardware.

#include "sim/model/PadDescription.h"
#include "sim/server/ControlClient.h"
#include "sim/server/Server.h"
#include "utility/cpp/platform/sim/SimPlatform.h"
#include "utility/cpp/unique_handle.h"

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <poll.h>
#include <sstream>
#include <sys/signalfd.h>
#include <unistd.h>

namespace {

using namespace Tabrix::Kivsim;

const char* const usage = R"(usage:
  kivsim [--dir DIR] [--pad SPEC]... [--pads FILE] [--trace FILE] [--quiet]
  kivsim ctl DIR COMMAND [ARGUMENTS...]
  kivsim hold DIR PATH [exclusive|shared]
  kivsim --help
)";

void printHelp() {
    std::cout
        << "kivsim plays Orvane Kiv signature pads, so the pad tools and programs built on the\n"
           "pad library run and are tested without hardware.\n\n"
        << usage << R"(
Serving:
  --dir DIR     the simulator directory (created if missing; default: a fresh one under
                $TMPDIR or /tmp). A directory is served by one kivsim at a time.
  --pad SPEC    one pad; repeat for more. Without any, the default set is played:
                  mono    monochrome 320x200 HID pad, product 0xA1
                  colour  colour 800x480 pad with a bulk pipe for images, product 0xA5
                  a2      monochrome 640x480 pad with product id 0xA2
  --pads FILE   pads from a file, one SPEC per line ('#' starts a comment)
  --trace FILE  pen trace for every pad without its own: hid-recorder text (R:, N:, I:,
                E: lines); the pad replays its reports 0x01, 0x30 and 0x34. Default: a
                built-in signature.
  --quiet       no log lines on stderr

  Once serving, kivsim prints "ready DIR" on stdout. It runs until SIGINT or SIGTERM
  (or "kivsim ctl DIR stop"), then removes its sockets and lock file; the screens stay.

  Programs reach the pads when KIV_SIM_DIR=DIR is set in their environment.

SPEC is "PRESET[,KEY=VALUE]..." or "KEY=VALUE[,KEY=VALUE]..." (starting from mono), e.g.
  --pad colour,name=c2,uid=0x12345678   --pad name=big,product=a3,screen=640x480,flags=0x04
Keys:
)" << padDescriptionHelp()
        << R"(
Devices: DIR/devices lists the pads on the bus, one a line ("name hid-path [bulk-path]");
it is replaced (renamed into place) whenever a pad arrives or leaves, so watching DIR tells
a program when to look for pads again.

Screens: DIR/PAD/screen.png shows what each pad shows; white after power-up, an erase or
a reset; rewritten whenever a picture is shown.

Control (kivsim ctl DIR COMMAND):
  list                       every pad: state, status, paths, screen, faults
  unplug PAD | plug PAD      take a pad off the bus, bring it back (freshly powered)
  replug PAD [MS]            off the bus for MS milliseconds (default 500)
  busy PAD [STATUS|off]      hold the Status at STATUS (default 2) until "off"; Gets
                             are still answered, Sets STATUS does not allow refused
  refuse PAD ID [off]        the pad stalls every transfer of report ID
  refuse PAD bulk [off]      the pad refuses bulk writes: a refused write stalls
                             (win32api 23) and halts the bulk pipe, which then
                             fails every transfer with 23 until the host resets
                             the pipe, even after "off"
  silent PAD [ID|all|off]    feature requests (of ID) are never answered; a host
                             gives up after 5 s with win32api 121
  short PAD ID [BYTES]|off   Get of report ID answers BYTES bytes (default: half)
  garble PAD ID|off          Get of report ID answers at full length, every byte
                             scrambled (the id byte too)
  slow PAD BYTES_PER_SECOND|off   pace the bulk pipe
  power PAD D0|D3            the power state the device tree reports
  heal PAD                   end every fault of a pad (and a halt of its bulk pipe)
  screen PAD                 print the path of the pad's screen file
  stop                       stop serving

A hardware reset (report 0x04, kind 1) takes the pad off the bus for its restartms.

kivsim hold DIR PATH [exclusive|shared] opens a pad's HID path (see "list") like another
program would and holds it until its standard input closes or it is signalled; it prints
"held" or "error CODE".
)";
}

std::filesystem::path freshDirectory() {
    const char* base = std::getenv("TMPDIR");
    std::string pattern =
        std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/kivsim.XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) {
        throw StartError("cannot create a directory from " + pattern + ": " + std::strerror(errno));
    }
    return pattern;
}

std::string readFile(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        throw PadDescriptionError("cannot read pad file " + path);
    }
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

sigset_t stopSignals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    return set;
}

int serve(int argc, char** argv) {
    ServerOptions options;
    for (int i = 1; i < argc; ++i) {
        const std::string argument = argv[i];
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
        if (argument == "--dir") {
            options.directory = value();
        } else if (argument == "--pad") {
            options.pads.push_back(parsePadDescription(value()));
        } else if (argument == "--pads") {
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
    if (options.directory.empty()) {
        options.directory = freshDirectory();
    }
    options.directory = std::filesystem::absolute(options.directory);

    const auto signals = stopSignals();
    ::sigprocmask(SIG_BLOCK, &signals, nullptr);
    std::signal(SIGPIPE, SIG_IGN);
    Server server(options);
    std::cout << "ready " << options.directory.string() << std::endl;
    server.run();
    return 0;
}

int controlCommand(int argc, char** argv) {
    if (argc < 4) {
        std::cerr << usage;
        return 2;
    }
    std::string command;
    for (int i = 3; i < argc; ++i) {
        command += (i > 3 ? " " : "") + std::string(argv[i]);
    }
    try {
        std::cout << controlRequest(argv[2], command);
        return 0;
    } catch (const ControlError& error) {
        std::cerr << "kivsim: " << error.what() << '\n';
        return 1;
    }
}

int hold(int argc, char** argv) {
    if (argc < 4 || argc > 5) {
        std::cerr << usage;
        return 2;
    }
    const std::string mode = argc == 5 ? argv[4] : "shared";
    if (mode != "exclusive" && mode != "shared") {
        std::cerr << usage;
        return 2;
    }
    const auto signals = stopSignals();
    ::sigprocmask(SIG_BLOCK, &signals, nullptr);
    const std::string narrowPath = argv[3];
    auto platform = Tabrix::Platform::makeSimPlatform(argv[2]);
    std::unique_ptr<Tabrix::Platform::HidDevice> device;
    const auto error = platform->openHid(std::wstring(narrowPath.begin(), narrowPath.end()),
                                         mode == "exclusive", device);
    if (error) {
        std::cout << "error " << error.value() << std::endl;
        return 1;
    }
    std::cout << "held" << std::endl;
    Tabrix::unique_fd signalFd(::signalfd(-1, &signals, SFD_CLOEXEC));
    pollfd waits[2] = {{STDIN_FILENO, POLLIN, 0}, {signalFd.get(), POLLIN, 0}};
    char buffer[256];
    for (;;) {
        if (::poll(waits, 2, -1) < 0 && errno != EINTR) {
            break;
        }
        if ((waits[1].revents & POLLIN) != 0) {
            break;
        }
        if ((waits[0].revents & (POLLIN | POLLHUP)) != 0 &&
            ::read(STDIN_FILENO, buffer, sizeof buffer) <= 0) {
            break;
        }
        if ((waits[0].revents & POLLNVAL) != 0) {
            break;
        }
    }
    return 0;
}

} // namespace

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
