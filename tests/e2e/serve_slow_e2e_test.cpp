// Slow-client protection of the real server; takes about 15 seconds.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "tests/e2e/harness.h"
#include "tests/support/pgtest.h"

namespace telvora::e2e {
namespace {

// Sends a request head that lacks its closing blank line to a real server process, then measures
// how long the server keeps that connection open before ending it.
class SlowClient : public pgtest::DatabaseTest {};

TEST_F(SlowClient, HalfAHeaderIsDisconnectedAfterFifteenSeconds) {
    ServerProcess server({}, {{"TELVORA_DB", Dsn()}});
    ASSERT_TRUE(server.started());
    const int fd = Connect(server.port());
    ASSERT_GE(fd, 0);
    const std::string half = "GET /healthz HTTP/1.1\r\nHost: x\r\n";
    ASSERT_EQ(send(fd, half.data(), half.size(), MSG_NOSIGNAL), static_cast<ssize_t>(half.size()));

    const auto start = std::chrono::steady_clock::now();
    char buffer[512];
    ssize_t got = 1;
    // The 40-second cap ends the test if the server never hangs up; got is then still 1, so the
    // check after the loop fails. The short poll lets the cap be tested between waits.
    while (got > 0 && std::chrono::steady_clock::now() - start < std::chrono::seconds(40)) {
        pollfd pfd{fd, POLLIN, 0};
        if (poll(&pfd, 1, 500) > 0) {
            got = recv(fd, buffer, sizeof buffer, 0);
        }
    }
    const auto waited = std::chrono::steady_clock::now() - start;
    close(fd);
    EXPECT_LE(got, 0) << "the connection stayed open";
    EXPECT_GE(waited, std::chrono::seconds(13));
    EXPECT_LE(waited, std::chrono::seconds(25));
}

}  // namespace
}  // namespace telvora::e2e
