#include "sim/server/Server.h"

#include "sim/server/Bus.h"
#include "sim/server/ConnectionLoop.h"
#include "sim/server/ConnectionTable.h"
#include "sim/server/ControlCommands.h"
#include "sim/server/DeviceRequests.h"
#include "sim/server/InputFanOut.h"
#include "sim/server/ServedDirectory.h"
#include "sim/server/ServerLog.h"

namespace Tabrix::Kivsim {

// The server's parts, built in the order a start needs them. Should one fail, those built
// before it are taken down again, the directory last, which removes every file of ours.
class Server::Impl {
public:
    explicit Impl(ServerOptions options)
        : options_(std::move(options)), log_(options_.quiet), directory_(options_.directory),
          input_(connections_), bus_(options_, directory_.files(), log_, input_),
          requests_(bus_, connections_, log_),
          control_(bus_, connections_, input_, log_, [this] { loop_.stop(); }),
          loop_(directory_.files(), log_, {connections_, bus_, input_, requests_, control_}) {
        bus_.publishFirstDevices();
    }
    ~Impl() { connections_.clear(); } // clients go first, then the sockets and files

    Impl(const Impl&) = delete;
    Impl& operator=(const Impl&) = delete;

    void run() { loop_.run(); }

private:
    ServerOptions options_;
    ServerLog log_;
    ServedDirectory directory_;
    ConnectionTable connections_;
    InputFanOut input_;
    Bus bus_;
    DeviceRequests requests_;
    ControlCommands control_;
    ConnectionLoop loop_;
};

Server::Server(ServerOptions options) : impl_(std::make_unique<Impl>(std::move(options))) {}
Server::~Server() = default;
void Server::run() {
    impl_->run();
}

} // namespace Tabrix::Kivsim
