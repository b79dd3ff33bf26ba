// platform/peer_user.h on real loopback connections: the other end of a connection this process
// makes to itself is its own user's; an end that no socket holds is no process of this machine.

#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <string>

#include "platform/peer_user.h"
#include "platform/socket.h"

namespace {

constexpr uint32_t kLoopback = 0x7F000001;

TEST(PeerUser, TheOtherEndOfOurOwnConnectionIsOurUser) {
    ASSERT_TRUE(platform::StartSockets());
    std::unique_ptr<platform::Listener> listener;
    platform::Endpoint address{kLoopback, 0};
    std::string error;
    std::mt19937 random{std::random_device{}()};
    for (int attempt = 0; attempt < 100 && !listener; ++attempt) {
        address.port = static_cast<uint16_t>(20000 + random() % 30000);
        listener = platform::Listen(address, error);
    }
    ASSERT_TRUE(listener) << error;
    const std::unique_ptr<platform::Socket> ours = platform::Connect(address, error);
    ASSERT_TRUE(ours) << error;
    platform::Listener* const listeners[] = {listener.get()};
    const std::unique_ptr<platform::ConnectionWaiter> waiter =
        platform::WaitForConnections(listeners, error);
    ASSERT_TRUE(waiter) << error;
    waiter->Wait(5000);
    platform::Endpoint peer;
    const std::unique_ptr<platform::Socket> accepted = listener->Accept(peer);
    ASSERT_TRUE(accepted);
    EXPECT_EQ(accepted->Local().port, address.port);
    EXPECT_EQ(ours->Local().port, peer.port);
    // A byte each way first: Wine's TCP table names a process for a socket only once the
    // process has sent or received on it (until then the socket is Wine's server's).
    const unsigned char byte = 1;
    unsigned char received = 0;
    ASSERT_TRUE(ours->SendAll(std::span(&byte, 1)));
    ASSERT_EQ(accepted->Receive(&received, 1), 1u);

    const platform::User self = platform::CurrentUser();
    const platform::PeerOwner owner = platform::FindPeerOwner(accepted->Local(), peer);
    ASSERT_EQ(owner.kind, platform::PeerOwner::Kind::Local) << owner.error;
    EXPECT_EQ(owner.user.id, self.id);
    EXPECT_EQ(owner.user.name, self.name);
    // A port no socket of this machine connects from.
    const platform::Endpoint nobody{kLoopback, static_cast<uint16_t>(peer.port ^ 0x8000)};
    EXPECT_EQ(platform::FindPeerOwner(accepted->Local(), nobody).kind,
              platform::PeerOwner::Kind::Remote);
}

TEST(PeerUser, UsersAreFoundByName) {
    const platform::User self = platform::CurrentUser();
    ASSERT_FALSE(self.name.empty());
    const auto found = platform::FindUser(self.name);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->id, self.id);
    EXPECT_FALSE(platform::FindUser("no-such-user-here"));
}

}  // namespace
