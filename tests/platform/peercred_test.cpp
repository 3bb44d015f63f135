// The peer's user of a local socket: this user's own on a connected pair, another user's from a child that became
// that user (as root only), nothing for an unconnected socket or a file.
#include "platform/peercred.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>
#include <string>

namespace {

constexpr uid_t kOtherUser = 65534;

TEST(PeerCred, TellsThePeersUserOfAConnectedLocalSocketOnly) {
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    unsigned int uid = 12345;
    EXPECT_TRUE(platform::socketPeerUserId(pair[0], &uid));
    EXPECT_EQ(uid, getuid());
    EXPECT_TRUE(platform::isSocketPeerOfThisUser(pair[1]));
    close(pair[0]);
    close(pair[1]);

    const int unconnected = socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(unconnected, 0);
    uid = 12345;
    EXPECT_FALSE(platform::socketPeerUserId(unconnected, &uid));
    EXPECT_EQ(uid, 12345u);
    EXPECT_FALSE(platform::isSocketPeerOfThisUser(unconnected));
    close(unconnected);

    const int file = open("/dev/null", O_RDONLY);
    EXPECT_FALSE(platform::isSocketPeerOfThisUser(file));
    close(file);
    EXPECT_FALSE(platform::isSocketPeerOfThisUser(-1));
}

TEST(PeerCred, APeerOfAnotherUserIsNotThisUsers) {
    if (getuid() != 0) GTEST_SKIP() << "needs root to become another user";
    // The kernel records the user of a connect(), so the child connects after becoming the other user; the
    // listening socket lies in an abstract name, which every user reaches.
    const int listener = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    const char name[] = "\0kr-peercred-test-";
    const std::string unique = std::string(name, sizeof(name) - 1) + std::to_string(getpid());
    std::memcpy(address.sun_path, unique.data(), unique.size());
    const socklen_t length = socklen_t(offsetof(sockaddr_un, sun_path) + unique.size());
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), length), 0);
    ASSERT_EQ(listen(listener, 1), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (setgid(kOtherUser) != 0 || setuid(kOtherUser) != 0) _exit(2);
        const int s = socket(AF_UNIX, SOCK_STREAM, 0);
        if (connect(s, reinterpret_cast<sockaddr*>(&address), length) != 0) _exit(3);
        char c;
        (void)read(s, &c, 1);  // until the parent has looked
        _exit(0);
    }
    const int accepted = accept(listener, nullptr, nullptr);
    ASSERT_GE(accepted, 0);
    unsigned int uid = 0;
    EXPECT_TRUE(platform::socketPeerUserId(accepted, &uid));
    EXPECT_EQ(uid, kOtherUser);
    EXPECT_FALSE(platform::isSocketPeerOfThisUser(accepted));
    close(accepted);
    int status = 0;
    waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    close(listener);
}

}  // namespace
