// The per-process share of the server's connections, over made-up
// connections and a resolver that stands in for the TCP table.
#include "roles/server/peer_limit.hpp"

#include <gtest/gtest.h>

#include <map>

using tolvaro::server::PeerLimiter;
using tolvaro::server::PeerSlot;
namespace po = tolvaro::server::peer_owner;

namespace {

constexpr int BOUND = 3;

po::Endpoints connection(std::uint16_t port) { return {0x0100007F, 5000, 0x0100007F, port}; }

// Owners by peer port; ports not listed cannot be told.
struct FakeTable {
    std::map<std::uint16_t, po::ProcessKey> owners;
    int calls = 0;
    std::vector<std::size_t> asked;  // connections per call
    PeerLimiter::Resolver resolver() {
        return [this](const std::vector<po::Endpoints>& ends) {
            ++calls;
            asked.push_back(ends.size());
            std::vector<std::optional<po::ProcessKey>> out;
            for (const auto& e : ends) {
                auto it = owners.find(e.peer_port);
                out.push_back(it == owners.end() ? std::nullopt : std::optional(it->second));
            }
            return out;
        };
    }
};

TEST(PeerLimit, ProcessesAreLookedUpOnlyOnceManyAreOpenAndThenAllTogether) {
    FakeTable table;
    for (std::uint16_t port = 1; port <= 10; ++port) table.owners[port] = port <= 6 ? 100 : 200;
    PeerLimiter limiter(BOUND, table.resolver());
    std::vector<PeerSlot> held;
    for (std::uint16_t port = 1; port <= BOUND; ++port) held.push_back(*limiter.admit(connection(port)));
    EXPECT_EQ(table.calls, 0) << "below the bound no process can be over it";

    // The first look-up takes the earlier connections along: process 100 is full.
    EXPECT_FALSE(limiter.admit(connection(4)));
    ASSERT_EQ(table.asked, std::vector<std::size_t>({BOUND + 1}));
    auto other = limiter.admit(connection(7));
    ASSERT_TRUE(other);
    EXPECT_EQ(table.asked.back(), 1u) << "connections already placed are not asked again";

    // A slot given back makes room for its process again.
    held.pop_back();
    auto again = limiter.admit(connection(5));
    EXPECT_TRUE(again);
    EXPECT_FALSE(limiter.admit(connection(6)));
    EXPECT_EQ(limiter.open(), BOUND + 1);
}

TEST(PeerLimit, ConnectionsWhoseProcessCannotBeToldCountTowardTheTotalOnly) {
    FakeTable table;  // names no one, as Wine's table does
    PeerLimiter limiter(BOUND, table.resolver());
    std::vector<PeerSlot> held;
    for (std::uint16_t port = 1; port <= 3 * BOUND; ++port) {
        auto slot = limiter.admit(connection(port));
        ASSERT_TRUE(slot) << port;
        held.push_back(std::move(*slot));
    }
    // One that has no peer any more is not looked up at all.
    int calls = table.calls;
    EXPECT_TRUE(limiter.admit(std::optional<po::Endpoints>()));
    EXPECT_EQ(table.calls, calls);
    held.clear();
    EXPECT_EQ(limiter.open(), 0);
}

}  // namespace
