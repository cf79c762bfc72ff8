// The client address the login limiter counts, behind a real HAProxy and a real nginx: a client
// that forges X-Forwarded-For must still be counted by the address the trusted proxy saw.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/harness.h"
#include "tests/support/pgtest.h"

extern char** environ;

namespace telvora::e2e {
namespace {

using namespace std::chrono_literals;

constexpr const char* kPassword = "secret-pass-1";
constexpr const char* kClientAddress = "127.0.0.2";
// Compared verbatim with the server's error output, so it repeats the value of kClientAddress;
// change both together.
constexpr const char* kLockoutLine =
    "login: demasiados intentos fallidos desde 127.0.0.2 — se frena con espera creciente";

// Looks in fixed folders instead of PATH, since an ordinary user's PATH often lacks the sbin ones.
// An empty result means not found, and the tests turn it into a skip.
std::string findBinary(const std::string& name) {
    for (const char* dir : {"/usr/sbin", "/usr/bin", "/usr/local/sbin", "/usr/local/bin"}) {
        const std::string path = std::string(dir) + "/" + name;
        if (access(path.c_str(), X_OK) == 0) {
            return path;
        }
    }
    return {};
}

// A proxy running in the foreground in a process group of its own, with a scratch folder for its
// configuration and output. Destruction stops the whole group (nginx forks workers) and removes
// the folder, so a failed assertion never leaves a proxy behind.
class ProxyProcess {
public:
    ProxyProcess() {
        std::string pattern = (std::filesystem::temp_directory_path() / "telvora-proxy-XXXXXX");
        // mkdtemp replaces the X characters in place, so pattern holds the real folder name
        // afterwards. On failure dir_ stays empty, which the tests assert against before writing
        // anything.
        if (mkdtemp(pattern.data()) != nullptr) {
            dir_ = pattern;
        }
        // Chosen before Start, because the configuration has to name the port first.
        port_ = FreePort();
    }
    ~ProxyProcess() {
        // pid_ is -1 when nothing runs or the child was already reaped; without this test,
        // kill(-pid_) would then address process 1.
        if (pid_ > 0) {
            // The leader is only reaped after the group is killed, so its id cannot be reused
            // while the signal is sent.
            kill(-pid_, SIGTERM);
            const auto deadline = std::chrono::steady_clock::now() + 5s;
            siginfo_t info{};
            // WNOWAIT reports the exit but leaves the leader unreaped, and WNOHANG returns at once
            // with si_pid still 0 while it runs. The loop therefore ends on exit, on an error or
            // after five seconds.
            while (waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) ==
                       0 &&
                   info.si_pid == 0 && std::chrono::steady_clock::now() < deadline) {
                std::this_thread::sleep_for(20ms);
            }
            kill(-pid_, SIGKILL);  // whatever did not stop in time, nginx workers included
            waitpid(pid_, nullptr, 0);
        }
        if (!dir_.empty()) {
            // The error_code overload reports a failed removal here instead of throwing out of a
            // destructor.
            std::error_code ignored;
            std::filesystem::remove_all(dir_, ignored);
        }
    }
    // A copy would make two destructors signal the same group and delete the same folder.
    ProxyProcess(const ProxyProcess&) = delete;
    ProxyProcess& operator=(const ProxyProcess&) = delete;

    const std::filesystem::path& Dir() const { return dir_; }
    int Port() const { return port_; }

    std::filesystem::path Write(const std::string& name, const std::string& text) const {
        const auto path = dir_ / name;
        // The temporary stream is flushed and closed at the end of this statement, so the proxy
        // finds a complete file.
        std::ofstream(path) << text;
        return path;
    }

    // Starts argv with its output in the folder's output.log and waits until the port accepts.
    bool Start(const std::vector<std::string>& argv) {
        const std::string log = (dir_ / "output.log").string();
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        // O_APPEND matters because nginx also opens this file as its error log; neither writer
        // overwrites the other.
        posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND,
                                         0644);
        // Actions run in the order they were added, so standard error joins the log only after
        // descriptor 1 points to it.
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        posix_spawnattr_t attributes;
        posix_spawnattr_init(&attributes);
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
        // Group 0 means a new group whose id equals the child's pid, which is what lets the
        // destructor signal -pid_.
        posix_spawnattr_setpgroup(&attributes, 0);
        std::vector<char*> args;
        for (const auto& arg : argv) {
            // posix_spawn wants non-const pointers but does not write through them. They borrow
            // from argv, which outlives the call.
            args.push_back(const_cast<char*>(arg.c_str()));
        }
        args.push_back(nullptr);
        // No PATH search happens here, so the first argument must be a full path such as
        // findBinary returns.
        const int rc = posix_spawn(&pid_, args[0], &actions, &attributes, args.data(), environ);
        posix_spawnattr_destroy(&attributes);
        posix_spawn_file_actions_destroy(&actions);
        if (rc != 0) {
            pid_ = -1;
            return false;
        }
        const auto deadline = std::chrono::steady_clock::now() + 15s;
        while (std::chrono::steady_clock::now() < deadline) {
            // A proxy that rejects its configuration exits early and is reaped here. Its id may
            // then be reused, so pid_ is cleared to keep the destructor from signalling it.
            if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
                pid_ = -1;
                return false;
            }
            if (const int fd = Connect(port_); fd >= 0) {
                close(fd);
                return true;
            }
            std::this_thread::sleep_for(50ms);
        }
        // On a timeout pid_ stays set, so the destructor still stops the group.
        return false;
    }

    std::string Output() const {
        std::ifstream in(dir_ / "output.log");
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }

private:
    std::filesystem::path dir_;
    int port_ = 0;
    pid_t pid_ = -1;
};

// POSTs a login to 127.0.0.1:port from 127.0.0.2, so the proxy names an untrusted client, and
// returns the answer's status (0 when none came).
int loginFromClientAddress(int port, const std::string& password, const std::string& forged_for) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    inet_pton(AF_INET, kClientAddress, &local.sin_addr);
    sockaddr_in remote{};
    remote.sin_family = AF_INET;
    remote.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    remote.sin_port = htons(static_cast<uint16_t>(port));
    const timeval timeout{.tv_sec = 30, .tv_usec = 0};
    // Bounds each recv, so a silent proxy gives status 0 instead of hanging the test.
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    // Binding before connecting fixes the source address; the local port stays 0 and the kernel
    // picks one.
    if (bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
        connect(fd, reinterpret_cast<sockaddr*>(&remote), sizeof remote) != 0) {
        close(fd);
        return 0;
    }
    const std::string body = R"({"username":"admin","password":")" + password + "\"}";
    const std::string request =
        "POST /api/login HTTP/1.1\r\nHost: 127.0.0.1\r\n"
        "Content-Type: application/json\r\nX-Forwarded-For: " +
        forged_for + "\r\nContent-Length: " + std::to_string(body.size()) +
        "\r\nConnection: close\r\n\r\n" + body;
    // MSG_NOSIGNAL turns a closed connection into an error return instead of a SIGPIPE that would
    // end the test program.
    if (send(fd, request.data(), request.size(), MSG_NOSIGNAL) !=
        static_cast<ssize_t>(request.size())) {
        close(fd);
        return 0;
    }
    std::string answer;
    char buffer[4096];
    ssize_t got = 0;
    while ((got = recv(fd, buffer, sizeof buffer, 0)) > 0) {
        answer.append(buffer, static_cast<std::size_t>(got));
    }
    close(fd);
    // Twelve characters is the length of "HTTP/1.1 401", the shortest answer that holds a whole
    // status code.
    if (answer.compare(0, 5, "HTTP/") != 0 || answer.size() < 12) {
        return 0;
    }
    // For "HTTP/1.1 401 ..." the space is at index 8, so atoi reads from index 9 and stops after
    // 401.
    return std::atoi(answer.c_str() + answer.find(' ') + 1);
}

// Sends one raw request to 127.0.0.1:port and returns the whole answer.
std::string roundTrip(int port, const std::string& request) {
    const int fd = Connect(port);
    if (fd < 0) {
        return {};
    }
    const timeval timeout{.tv_sec = 30, .tv_usec = 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    std::string answer;
    if (send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
        static_cast<ssize_t>(request.size())) {
        char buffer[4096];
        ssize_t got = 0;
        while ((got = recv(fd, buffer, sizeof buffer, 0)) > 0) {
            answer.append(buffer, static_cast<std::size_t>(got));
        }
    }
    close(fd);
    return answer;
}

// A POST as the dashboard's page sends it through the proxy: to the proxy's address, from its
// origin.
std::string pagePost(int proxy_port,
                     const std::string& target,
                     const std::string& origin,
                     const std::string& cookie,
                     const std::string& body) {
    const std::string authority = "127.0.0.1:" + std::to_string(proxy_port);
    return roundTrip(proxy_port, "POST " + target + " HTTP/1.1\r\nHost: " + authority +
                                     "\r\nOrigin: " + origin +
                                     "\r\nContent-Type: application/json\r\nCookie: " + cookie +
                                     "\r\nContent-Length: " + std::to_string(body.size()) +
                                     "\r\nConnection: close\r\n\r\n" + body);
}

std::size_t countOf(const std::string& text, const std::string& needle) {
    std::size_t count = 0;
    for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) {
        ++count;
    }
    return count;
}

class ProxyE2E : public pgtest::DatabaseTest {
protected:
    void SetUp() override {
        DatabaseTest::SetUp();
        // A skip or fatal failure in the base SetUp only returns from that function, so it has to
        // be checked before going on.
        if (IsSkipped() || HasFatalFailure()) {
            return;
        }
        const RunResult added = RunTelvora({"user-add", "-db", Dsn(), "-pass", kPassword, "admin"});
        ASSERT_EQ(added.status, 0) << added.err;
        server_ = std::make_unique<ServerProcess>(
            std::vector<std::string>{"-trusted-proxies", "127.0.0.1"},
            Env{{"TELVORA_DB", Dsn()}, {"TELVORA_METRICS_TOKEN", ""}});
        ASSERT_TRUE(server_->started());
    }
    void TearDown() override {
        // The server uses the test's database, so it goes before the base class tears that down.
        server_.reset();
        DatabaseTest::TearDown();
    }

    // The page works through the proxy, which passes on the Host the browser sent: the origin
    // it sends is the dashboard's. Another origin is still refused.
    void expectPageWritesThroughProxy(const ProxyProcess& proxy) {
        const std::string origin = "http://127.0.0.1:" + std::to_string(proxy.Port());
        const std::string login =
            pagePost(proxy.Port(), "/api/login", origin, "",
                     R"({"username":"admin","password":")" + std::string(kPassword) + "\"}");
        ASSERT_EQ(login.compare(0, 12, "HTTP/1.1 200"), 0) << login << proxy.Output();
        const auto at = login.find("tv_session=");
        ASSERT_NE(at, std::string::npos) << login;
        const std::string cookie = login.substr(at, login.find(';', at) - at);
        const std::string forged =
            pagePost(proxy.Port(), "/api/logout", "http://evil.example", cookie, "");
        EXPECT_EQ(forged.compare(0, 12, "HTTP/1.1 403"), 0) << forged;
        const std::string out = pagePost(proxy.Port(), "/api/logout", origin, cookie, "");
        EXPECT_EQ(out.compare(0, 12, "HTTP/1.1 200"), 0) << out;
    }

    // Six failures, each claiming another origin, then a seventh attempt. Were the client's own
    // X-Forwarded-For line believed, every failure would count for a different address and no
    // lockout would ever start; only 127.0.0.2, as the proxy saw it, may be counted.
    void expectLimiterCountsProxyPeer(const ProxyProcess& proxy) {
        for (int attempt = 1; attempt <= 6; ++attempt) {
            EXPECT_EQ(loginFromClientAddress(proxy.Port(), "wrong-pass",
                                             "203.0.113." + std::to_string(attempt)),
                      401)
                << "attempt " << attempt << "\n"
                << proxy.Output();
        }
        // The password is right this time, so a 429 shows the limiter refusing the address and not
        // a failed credential check.
        EXPECT_EQ(loginFromClientAddress(proxy.Port(), kPassword, "203.0.113.7"), 429);

        const RunResult stopped = server_->Stop();
        // The needle stops before the address, so a lockout logged for any forged origin would
        // raise this count; the next check then pins the single line to 127.0.0.2.
        EXPECT_EQ(countOf(stopped.err, "login: demasiados intentos fallidos desde "), 1u)
            << stopped.err;
        EXPECT_EQ(countOf(stopped.err, kLockoutLine), 1u) << stopped.err;
    }

    std::unique_ptr<ServerProcess> server_;
};

TEST_F(ProxyE2E, HAProxyAppendedLineDecidesTheClient) {
    const std::string haproxy = findBinary("haproxy");
    if (haproxy.empty()) {
        GTEST_SKIP() << "haproxy is not installed";
    }
    ProxyProcess proxy;
    ASSERT_FALSE(proxy.Dir().empty());
    // option forwardfor adds its own X-Forwarded-For line after the one the client sent.
    const auto config =
        proxy.Write("haproxy.cfg",
                    "defaults\n  mode http\n  option forwardfor\n  timeout connect 5s\n"
                    "  timeout client 30s\n  timeout server 30s\n"
                    "frontend in\n  bind 127.0.0.1:" +
                        std::to_string(proxy.Port()) +
                        "\n  default_backend telvora\n"
                        "backend telvora\n  server telvora 127.0.0.1:" +
                        std::to_string(server_->port()) + "\n");
    ASSERT_TRUE(proxy.Start({haproxy, "-f", config.string(), "-db"})) << proxy.Output();
    expectPageWritesThroughProxy(proxy);
    expectLimiterCountsProxyPeer(proxy);
}

TEST_F(ProxyE2E, NginxMergedLineDecidesTheClient) {
    const std::string nginx = findBinary("nginx");
    if (nginx.empty()) {
        GTEST_SKIP() << "nginx is not installed";
    }
    ProxyProcess proxy;
    ASSERT_FALSE(proxy.Dir().empty());
    const std::string dir = proxy.Dir().string();
    std::string temp_paths;
    for (const char* kind : {"client_body", "proxy", "fastcgi", "uwsgi", "scgi"}) {
        temp_paths += std::string("  ") + kind + "_temp_path " + dir + "/" + kind + ";\n";
    }
    const auto config = proxy.Write(
        "nginx.conf",
        "worker_processes 1;\npid " + dir + "/nginx.pid;\nerror_log " + dir +
            "/output.log;\nevents {}\nhttp {\n  access_log off;\n" + temp_paths +
            "  server {\n    listen 127.0.0.1:" + std::to_string(proxy.Port()) +
            ";\n    location / {\n      proxy_pass http://127.0.0.1:" +
            std::to_string(server_->port()) +
            ";\n      proxy_set_header Host $http_host;\n"
            "      proxy_set_header X-Forwarded-For $proxy_add_x_forwarded_for;\n    }\n"
            "  }\n}\n");
    ASSERT_TRUE(proxy.Start(
        {nginx, "-p", dir, "-e", dir + "/output.log", "-c", config.string(), "-g", "daemon off;"}))
        << proxy.Output();
    expectPageWritesThroughProxy(proxy);
    expectLimiterCountsProxyPeer(proxy);
}

// Two replicas on one database behind one HAProxy that takes turns and asks each /readyz: a
// session made through one answers on both, and one replica killed leaves the other serving it.
TEST_F(ProxyE2E, TwoReplicasBehindHAProxyServeOneSession) {
    const std::string haproxy = findBinary("haproxy");
    if (haproxy.empty()) {
        GTEST_SKIP() << "haproxy is not installed";
    }
    auto second =
        std::make_unique<ServerProcess>(std::vector<std::string>{"-trusted-proxies", "127.0.0.1"},
                                        Env{{"TELVORA_DB", Dsn()}, {"TELVORA_METRICS_TOKEN", ""}});
    ASSERT_TRUE(second->started());
    ProxyProcess proxy;
    ASSERT_FALSE(proxy.Dir().empty());
    const auto config =
        proxy.Write("haproxy.cfg",
                    "defaults\n  mode http\n  option forwardfor\n  timeout connect 1s\n"
                    "  timeout client 30s\n  timeout server 30s\n  retries 2\n  option redispatch\n"
                    "frontend in\n  bind 127.0.0.1:" +
                        std::to_string(proxy.Port()) +
                        "\n  default_backend telvora\n"
                        "backend telvora\n  balance roundrobin\n  option httpchk GET /readyz\n"
                        "  default-server check inter 500ms fall 2 rise 1\n"
                        "  server a 127.0.0.1:" +
                        std::to_string(server_->port()) +
                        "\n  server b 127.0.0.1:" + std::to_string(second->port()) + "\n");
    ASSERT_TRUE(proxy.Start({haproxy, "-f", config.string(), "-db"})) << proxy.Output();

    const std::string origin = "http://127.0.0.1:" + std::to_string(proxy.Port());
    const std::string login =
        pagePost(proxy.Port(), "/api/login", origin, "",
                 R"({"username":"admin","password":")" + std::string(kPassword) + "\"}");
    ASSERT_EQ(login.compare(0, 12, "HTTP/1.1 200"), 0) << login << proxy.Output();
    const auto at = login.find("tv_session=");
    ASSERT_NE(at, std::string::npos) << login;
    const std::string cookie = login.substr(at, login.find(';', at) - at);
    const std::string me = "GET /api/me HTTP/1.1\r\nHost: 127.0.0.1\r\nCookie: " + cookie +
                           "\r\nConnection: close\r\n\r\n";
    // Turns alternate: every answer of either replica knows the session.
    for (int i = 0; i < 6; ++i) {
        const std::string answer = roundTrip(proxy.Port(), me);
        EXPECT_EQ(answer.compare(0, 12, "HTTP/1.1 200"), 0) << i << ": " << answer;
    }
    for (const ServerProcess* replica : {server_.get(), second.get()}) {
        EXPECT_EQ(
            Http(replica->port(), {.target = "/api/me", .headers = {{"Cookie", cookie}}}).status,
            200);
    }
    // One replica gone: the proxy sends everything to the other, session and all.
    second->Stop(SIGKILL);
    for (int i = 0; i < 6; ++i) {
        const std::string answer = roundTrip(proxy.Port(), me);
        EXPECT_EQ(answer.compare(0, 12, "HTTP/1.1 200"), 0) << i << ": " << answer;
    }
}

}  // namespace
}  // namespace telvora::e2e
