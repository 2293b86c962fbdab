/*
 * Checks peer_uid on both ends of a socketpair, whose peer is this very process, and that a pipe,
 * which has no peer credentials, is refused by both functions.
 */
#include "platform/peer.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

namespace morvel::platform {
namespace {

TEST(Peer, ConnectedSocketOfThisProcessIsOurOwnUser) {
  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  Result<uid_t> uid = peer_uid(fds[0]);
  ASSERT_TRUE(uid) << uid.error().text();
  EXPECT_EQ(*uid, geteuid());
  EXPECT_TRUE(peer_is_same_user(fds[1]));
  close(fds[0]);
  close(fds[1]);
}

TEST(Peer, DescriptorThatIsNoSocketIsRefused) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  EXPECT_FALSE(peer_uid(fds[0]));
  EXPECT_FALSE(peer_is_same_user(fds[0]));
  close(fds[0]);
  close(fds[1]);
}

}  // namespace
}  // namespace morvel::platform
