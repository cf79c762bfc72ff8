// A thousand clients uploading a login body one byte at a time must not take the server from
// the agents and the pages: bodies are read without holding a worker. Takes about 25 seconds.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "internal/platform/crypto.h"
#include "internal/platform/pg/pg.h"
#include "tests/e2e/harness.h"
#include "tests/support/pgtest.h"

namespace telvora::e2e {
namespace {

namespace pg = platform::pg;
using namespace std::chrono_literals;

constexpr int kSlowClients = 1000;

// Lifts the soft limit of open files to the hard one; false when that is still too few.
bool enoughDescriptors(rlim_t wanted) {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) {
        return false;
    }
    if (limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &limit);
    }
    return limit.rlim_cur >= wanted;
}

std::string batch(const std::string& at) {
    return R"({"probe":"enc-1","version":"3.1.0","machine":{"id":"m1","macs":["aa:bb"],)"
           R"("source":"dmi"},"heartbeat":[{"source":"udp-1","name":"Canal 7","health":"OK",)"
           R"("mbps":4.5,"at":")" +
           at + R"("}],"events":[]})";
}

class SlowUpload : public pgtest::DatabaseTest {};

TEST_F(SlowUpload, ThousandTricklingLoginsLeaveIngestAndPagesAnswering) {
    if (!enoughDescriptors(kSlowClients + 200)) {
        GTEST_SKIP() << "the open-file limit is below " << kSlowClients + 200;
    }
    ServerProcess server({}, {{"TELVORA_DB", Dsn()}});
    ASSERT_TRUE(server.started());

    const std::string token(64, 'a');
    {
        auto pool = pg::Pool::Open(Dsn(), {.max_conns = 1});
        ASSERT_TRUE(pool) << pool.error().Text();
        const auto ctx = platform::Context::Background().WithTimeout(30s);
        platform::Status enrolled = (*pool)->Transaction(ctx, [&](pg::Tx& tx) -> platform::Status {
            if (auto admin = tx.Exec("SELECT set_config('app.admin', 'on', true)"); !admin) {
                return admin.error();
            }
            auto added = tx.Exec(
                "WITH tenant AS (INSERT INTO tenants (name) VALUES ('acme') RETURNING id) "
                "INSERT INTO probes (tenant_id, name, token_hash) "
                "SELECT id, 'enc', $1 FROM tenant",
                {platform::Sha256Hex(token)});
            return added ? platform::Status() : added.error();
        });
        ASSERT_TRUE(enrolled) << enrolled.error().Text();
    }

    // Each client announces a 100-byte login body and then sends it a byte every two seconds,
    // which the server's 60-second body limit would allow for a minute.
    const std::string head =
        "POST /api/login HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
        "Content-Length: 100\r\n\r\n{";
    std::vector<int> slow;
    for (int index = 0; index < kSlowClients; ++index) {
        const int fd = Connect(server.port());
        ASSERT_GE(fd, 0) << "connection " << index;
        slow.push_back(fd);
        ASSERT_EQ(::send(fd, head.data(), head.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(head.size()));
    }
    std::atomic<bool> stop{false};
    std::atomic<int> open_clients{kSlowClients};
    std::thread trickle([&] {
        while (!stop) {
            int open = 0;
            for (const int fd : slow) {
                open += ::send(fd, " ", 1, MSG_NOSIGNAL | MSG_DONTWAIT) == 1 ? 1 : 0;
            }
            open_clients = open;
            for (int tick = 0; tick < 20 && !stop; ++tick) {
                std::this_thread::sleep_for(100ms);
            }
        }
    });

    // Generous limits: what matters is that the answers come while the uploads are still going.
    // The slowest answer is printed, for the record.
    std::chrono::steady_clock::duration slowest{};
    const auto call = [&](const HttpRequest& request) {
        const auto start = std::chrono::steady_clock::now();
        HttpResponse response = Http(server.port(), request, 10s);
        slowest = std::max(slowest, std::chrono::steady_clock::now() - start);
        return response;
    };
    for (int round = 0; round < 4; ++round) {
        std::this_thread::sleep_for(3s);
        const std::string at = "2026-09-25T17:47:0" + std::to_string(round) + "Z";
        const HttpResponse ingest = call({.method = "POST",
                                          .target = "/api/v1/ingest",
                                          .headers = {{"Authorization", "Bearer " + token}},
                                          .body = batch(at)});
        EXPECT_EQ(ingest.status, 200) << "round " << round << ": " << ingest.body;
        EXPECT_EQ(call({.target = "/login"}).status, 200) << "round " << round;
        EXPECT_EQ(call({.target = "/healthz"}).status, 200) << "round " << round;
        const HttpResponse wrong = call({.method = "POST",
                                         .target = "/api/login",
                                         .headers = {{"Content-Type", "application/json"}},
                                         .body = R"({"username":"nadie","password":"x"})"});
        EXPECT_EQ(wrong.status, 401) << "round " << round << ": " << wrong.body;
    }
    stop = true;
    trickle.join();
    std::cout << "slowest answer beside " << kSlowClients << " trickling uploads: "
              << std::chrono::duration_cast<std::chrono::milliseconds>(slowest).count() << " ms\n";
    // The slow clients were still connected all along: the server waited for them too.
    EXPECT_GT(open_clients.load(), kSlowClients * 9 / 10);
    for (const int fd : slow) {
        ::close(fd);
    }
}

}  // namespace
}  // namespace telvora::e2e
