#pragma once

// kivsim's server: one thread, one poll loop over the listening sockets, every client
// connection, a signal descriptor and the pads' timers. A misbehaving client (bad frames,
// early hang-up, requests without reading answers) loses its connection, never the server.

#include "sim/model/PadDescription.h"

#include <filesystem>
#include <iosfwd>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace Tabrix::Kivsim {

struct ServerOptions {
    std::filesystem::path directory;
    std::vector<PadDescription> pads;
    std::string trace; // default pen trace for pads without their own; empty: built-in
    bool quiet = false;
};

class StartError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class Server {
public:
    // Takes the directory (lock file), loads the traces, opens the sockets and writes the
    // first screens. StartError says why it cannot.
    explicit Server(ServerOptions options);
    ~Server(); // removes the sockets and the lock file
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // Serves until SIGINT or SIGTERM (blocked by the caller beforehand and taken here) or a
    // "stop" control command.
    void run();

private:
    class Impl;
    std::unique_ptr<Impl> impl_;
};

} // namespace Tabrix::Kivsim
