/*
 * Keeps each open connection under an increasing id in an ordered map, so every walk visits
 * connections in the order they were added. removeDead first propagates death from each session
 * type to the readers that share its token, for three session and reader pairs, and then erases
 * every connection marked dead.
 */
#include "sim/server/ConnectionTable.h"

#include <algorithm>

namespace Tabrix::Kivsim {
namespace {

// Followers live only as long as the session they belong to.
template <typename Session, typename Follower> void endFollowersOfDead(ConnectionTable& table) {
    table.forEachWith<Session>([&](const Connection& connection, const Session& session) {
        if (!connection.dead) {
            return;
        }
        table.forEachWith<Follower>([&](Connection& other, const Follower& follower) {
            if (follower.token == session.token) {
                other.dead = true;
            }
        });
    });
}

} // namespace

Connection& ConnectionTable::add(std::unique_ptr<Connection> connection) {
    auto& added = *connection;
    // Ids start at 1 and are never reused. The returned reference stays valid because the map
    // holds the unique_ptr and the object itself does not move.
    connections_.emplace(next_++, std::move(connection));
    return added;
}

void ConnectionTable::removeDead() {
    endFollowersOfDead<HidSession, InputReader>(*this);
    endFollowersOfDead<PipeSession, PipeReader>(*this);
    endFollowersOfDead<TlsPipeSession, TlsPipeReader>(*this);
    // Erasing comes after all three passes, so a reader marked dead by a pass above goes in this
    // same call and does not outlive its session.
    std::erase_if(connections_, [](const auto& entry) { return entry.second->dead; });
}

std::size_t ConnectionTable::count(bool control) const {
    return static_cast<std::size_t>(
        std::count_if(connections_.begin(), connections_.end(), [control](const auto& entry) {
            return entry.second->isControl() == control;
        }));
}

} // namespace Tabrix::Kivsim
