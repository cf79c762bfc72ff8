// The server against a PostgreSQL that stops answering (every process of a throwaway cluster
// stopped with SIGSTOP): requests whose clients give up are let go, reads give up on their own
// within the request time limit, /healthz and the static pages keep answering, and once the
// database answers again so does everything else. Takes about a minute.
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "internal/platform/crypto.h"
#include "internal/platform/pg/pg.h"
#include "tests/e2e/harness.h"

namespace telvora::e2e {
namespace {

namespace fs = std::filesystem;
namespace pg = platform::pg;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Only looked at to decide whether the test can run; without it the test is skipped, not failed.
constexpr const char* kPgBin = "/usr/lib/postgresql/15/bin/initdb";
constexpr const char* kPassword = "clave-de-prueba";
// Has to stay above the number of workers in the server. With fewer waiting requests a worker
// would be left over, and the /healthz and /login checks during the freeze would prove nothing.
constexpr int kGivingUp = 300;

// Runs a shell command; its standard output, trailing newline dropped, or nothing on failure.
std::optional<std::string> shell(const std::string& command) {
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) {
        return std::nullopt;
    }
    std::string out;
    char chunk[4096];
    std::size_t size;
    // Reads to end of file before pclose, so a command with much output cannot block on a full
    // pipe. Only standard output is captured; errors go to the test's own standard error.
    while ((size = std::fread(chunk, 1, sizeof chunk, pipe)) > 0) {
        out.append(chunk, size);
    }
    if (::pclose(pipe) != 0) {
        return std::nullopt;
    }
    while (!out.empty() && out.back() == '\n') {
        out.pop_back();
    }
    return out;
}

// Direct children only, found by reading the parent number of every process in /proc.
std::vector<pid_t> childrenOf(pid_t parent) {
    std::vector<pid_t> children;
    DIR* proc = ::opendir("/proc");
    if (proc == nullptr) {
        return children;
    }
    while (dirent* entry = ::readdir(proc)) {
        // Entries that are not processes, such as "self" or "meminfo", turn into 0 and are
        // skipped.
        const pid_t pid = std::atoi(entry->d_name);
        if (pid <= 0) {
            continue;
        }
        std::ifstream stat("/proc/" + std::string(entry->d_name) + "/stat");
        std::string line;
        std::getline(stat, line);
        // "pid (comm) state ppid ...": the command may hold spaces and parentheses.
        const auto close = line.rfind(')');
        // A process may end between the listing and the read; its line is then empty and it is
        // passed over.
        if (close == std::string::npos) {
            continue;
        }
        std::istringstream rest(line.substr(close + 1));
        std::string state;
        pid_t ppid = 0;
        rest >> state >> ppid;
        if (ppid == parent) {
            children.push_back(pid);
        }
    }
    ::closedir(proc);
    return children;
}

// Server-side connections on port that the client has closed and the server has not.
int closeWaitOn(int port) {
    int count = 0;
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        std::ifstream in(table);
        std::string line;
        std::getline(in, line);  // column names
        while (std::getline(in, line)) {
            std::istringstream fields(line);
            std::string slot, local, remote, state;
            fields >> slot >> local >> remote >> state;
            const auto colon = local.rfind(':');
            // The port is written in hexadecimal, so 8080 appears as ":1F90", and state 08 is
            // CLOSE_WAIT. Matching the local column counts the server's ends only: in the clients'
            // ends the same port stands in the remote column.
            if (colon != std::string::npos &&
                std::stoi(local.substr(colon + 1), nullptr, 16) == port && state == "08") {
                ++count;
            }
        }
    }
    return count;
}

// The serve process listening on port, found by its command line.
pid_t serverPid(int port) {
    const std::string listen = "127.0.0.1:" + std::to_string(port);
    DIR* proc = ::opendir("/proc");
    pid_t found = -1;
    while (proc != nullptr && found < 0) {
        dirent* entry = ::readdir(proc);
        if (entry == nullptr) {
            break;
        }
        std::ifstream in("/proc/" + std::string(entry->d_name) + "/cmdline");
        std::string cmdline((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        // Arguments in cmdline are each ended by a NUL byte, hence the explicit length, without
        // which the string would stop before it. The NUL after the address keeps port 4321 from
        // matching a server on 43210.
        if (cmdline.find(std::string("serve\0", 6)) != std::string::npos &&
            cmdline.find(listen + '\0') != std::string::npos) {
            found = std::atoi(entry->d_name);
        }
    }
    if (proc != nullptr) {
        ::closedir(proc);
    }
    return found;
}

int threadsOf(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.starts_with("Threads:")) {
            // Skips the 8 characters of "Threads:"; atoi passes over the blank space that follows.
            // If the process is gone the loop finds nothing and the result is -1.
            return std::atoi(line.c_str() + 8);
        }
    }
    return -1;
}

// A PostgreSQL cluster of the test's own, in a fresh folder; stopped and removed at the end,
// resumed first if the test left it frozen.
class Cluster {
public:
    // Does not throw or assert on failure: whatever step fails, dsn_ stays empty, and that is what
    // the test checks.
    Cluster() {
        char pattern[] = "/tmp/telvora-frozen-XXXXXX";
        if (::mkdtemp(pattern) == nullptr) {
            return;
        }
        top_ = pattern;
        data_ = top_ / "data";
        port_ = FreePort();
        const std::string script = std::string(TELVORA_SOURCE_DIR) + "/scripts/pg.sh";
        // Sending the script's output to standard error also keeps a background process that
        // inherits it from holding the pipe of shell() open, which would leave shell() reading for
        // as long as the database runs.
        if (!shell("TELVORA_PG_FAST=1 " + script + " start " + data_.string() + " " +
                   std::to_string(port_) + " >&2")) {
            return;
        }
        // Set before the connection string is asked for, so the destructor stops the database even
        // when that second command fails.
        started_ = true;
        if (auto dsn = shell(script + " app " + data_.string() + " " + std::to_string(port_))) {
            dsn_ = *dsn;
        }
    }
    ~Cluster() {
        // A process under SIGSTOP does not act on a request to shut down, so everything has to be
        // resumed before the stop script runs. The folder goes last, once the database no longer
        // uses it.
        Resume();
        if (started_) {
            shell(std::string(TELVORA_SOURCE_DIR) + "/scripts/pg.sh stop " + data_.string() +
                  " >&2");
        }
        if (!top_.empty()) {
            std::error_code ignored;
            fs::remove_all(top_, ignored);
        }
    }

    const std::string& Dsn() const { return dsn_; }

    // Stops the postmaster first, so it starts no process that would escape the freeze.
    bool Freeze() {
        // The first line of postmaster.pid is the process number of the postmaster.
        std::ifstream in(data_ / "postmaster.pid");
        pid_t postmaster = 0;
        in >> postmaster;
        if (postmaster <= 0 || ::kill(postmaster, SIGSTOP) != 0) {
            return false;
        }
        // Recorded as soon as the postmaster is stopped, so Resume() can undo even a partial
        // freeze. A child that ended before its signal is left out of the list.
        frozen_ = {postmaster};
        for (const pid_t child : childrenOf(postmaster)) {
            if (::kill(child, SIGSTOP) == 0) {
                frozen_.push_back(child);
            }
        }
        return true;
    }

    // Goes backwards, so the children run again before the postmaster does. The list is emptied at
    // the end, which makes the destructor's call harmless after the test has already resumed the
    // cluster.
    void Resume() {
        for (auto it = frozen_.rbegin(); it != frozen_.rend(); ++it) {
            ::kill(*it, SIGCONT);
        }
        frozen_.clear();
    }

private:
    fs::path top_;
    fs::path data_;
    int port_ = 0;
    bool started_ = false;
    std::string dsn_;
    std::vector<pid_t> frozen_;
};

// An ingest body in which only the heartbeat time varies. The time goes into the JSON as it is, so
// it must need no escaping.
std::string batch(const std::string& at) {
    return R"({"probe":"enc-1","version":"3.1.0","machine":{"id":"m1","macs":["aa:bb"],)"
           R"("source":"dmi"},"heartbeat":[{"source":"udp-1","name":"Canal 7","health":"OK",)"
           R"("mbps":4.5,"at":")" +
           at + R"("}],"events":[]})";
}

TEST(FrozenDatabase, ClientsThatGiveUpAreLetGoAndReadsEndWithinTheLimit) {
    if (::access(kPgBin, X_OK) != 0) {
        GTEST_SKIP() << "PostgreSQL 15 is not installed";
    }
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    // Hundreds of sockets are open at once, both here and in the server. Limits are inherited by
    // child processes, so this has to happen before the server is started.
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);

    // Declared before the server, so it is destroyed after it: the database outlives the process
    // that is connected to it.
    Cluster cluster;
    ASSERT_FALSE(cluster.Dsn().empty()) << "the throwaway cluster did not start";
    const RunResult added =
        RunTelvora({"user-add", "-db", cluster.Dsn(), "-pass", kPassword, "ana"});
    ASSERT_EQ(added.status, 0) << added.err;
    ServerProcess server({}, {{"TELVORA_DB", cluster.Dsn()}});
    ASSERT_TRUE(server.started());
    const int port = server.port();

    // The server is sent the token itself, while the table gets only its SHA-256 hash; both have
    // to come from this one string.
    const std::string token(64, 'a');
    {
        auto pool = pg::Pool::Open(cluster.Dsn(), {.max_conns = 1});
        ASSERT_TRUE(pool) << pool.error().Text();
        const auto ctx = platform::Context::Background().WithTimeout(30s);
        platform::Status enrolled = (*pool)->Transaction(ctx, [&](pg::Tx& tx) -> platform::Status {
            // The final true makes the setting last only until the transaction ends, so the insert
            // has to run in the same one.
            if (auto admin = tx.Exec("SELECT set_config('app.admin', 'on', true)"); !admin) {
                return admin.error();
            }
            auto inserted = tx.Exec(
                "WITH tenant AS (INSERT INTO tenants (name) VALUES ('acme') RETURNING id) "
                "INSERT INTO probes (tenant_id, name, token_hash) "
                "SELECT id, 'enc', $1 FROM tenant",
                {platform::Sha256Hex(token)});
            return inserted ? platform::Status() : inserted.error();
        });
        ASSERT_TRUE(enrolled) << enrolled.error().Text();
    }
    const HttpRequest ingest{.method = "POST",
                             .target = "/api/v1/ingest",
                             .headers = {{"Authorization", "Bearer " + token}},
                             .body = batch("2026-09-25T17:47:00Z")};
    // Ingest and login must succeed before the freeze, so that later failures can be put down to
    // the frozen database and not to a bad token or password.
    ASSERT_EQ(Http(port, ingest).status, 200);
    const HttpResponse login =
        Http(port, {.method = "POST",
                    .target = "/api/login",
                    .headers = {{"Content-Type", "application/json"}},
                    .body = std::string(R"({"username":"ana","password":")") + kPassword + "\"}"});
    ASSERT_EQ(login.status, 200) << login.body;
    // Keeps only the name=value part, dropping attributes such as Path that a client does not send
    // back.
    const std::string cookie =
        login.Header("set-cookie").substr(0, login.Header("set-cookie").find(';'));
    const pid_t pid = serverPid(port);

    ASSERT_TRUE(cluster.Freeze());
    const auto frozen_at = Clock::now();

    // Clients that wait: the server gives up on the database by itself and answers.
    HttpResponse fleet;
    // Both results are declared before the threads that write them. If an assertion leaves the
    // test early, the jthread destructors join first, so the threads never write to a destroyed
    // object; the 90-second limit bounds the wait for an answer.
    HttpResponse patient_ingest;
    std::jthread patient([&] {
        fleet = Http(port, {.target = "/api/fleet", .headers = {{"Cookie", cookie}}}, 90s);
    });
    std::jthread patient_agent([&] { patient_ingest = Http(port, ingest, 90s); });

    // Clients that give up after three seconds.
    std::string raw = "POST /api/v1/ingest HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + token +
                      "\r\nContent-Length: " + std::to_string(ingest.body.size()) + "\r\n\r\n" +
                      ingest.body;
    std::vector<int> giving_up;
    // Each connection carries a complete request with its whole body, so what the server then
    // waits for is the database and not the client. None of the answers is read.
    for (int index = 0; index < kGivingUp; ++index) {
        const int fd = Connect(port);
        ASSERT_GE(fd, 0);
        giving_up.push_back(fd);
        ASSERT_EQ(::send(fd, raw.data(), raw.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(raw.size()));
    }
    // Gives the requests time to reach the database wait before the pages are tried. With the two
    // seconds further down this makes up the three seconds of patience.
    std::this_thread::sleep_for(1s);
    // More requests wait on the database than there are workers; these need none.
    EXPECT_EQ(Http(port, {.target = "/healthz"}, 10s).status, 200);
    EXPECT_EQ(Http(port, {.target = "/login"}, 10s).status, 200);
    const int threads_held = threadsOf(pid);
    std::this_thread::sleep_for(2s);
    for (const int fd : giving_up) {
        ::close(fd);
    }
    const auto gave_up_at = Clock::now();

    // Once a client closes, the server's end stays in CLOSE_WAIT until the server closes it too,
    // so this count falls to zero only when the server has let go of each abandoned request. It is
    // taken every 200 ms, for up to 20 seconds.
    int held = closeWaitOn(port);
    while (held > 0 && Clock::now() - gave_up_at < 20s) {
        std::this_thread::sleep_for(200ms);
        held = closeWaitOn(port);
    }
    const auto released_after = Clock::now() - gave_up_at;
    EXPECT_EQ(held, 0) << "connections whose clients left are still held by the server";
    EXPECT_EQ(Http(port, {.target = "/healthz"}, 10s).status, 200);
    EXPECT_EQ(Http(port, {.target = "/login"}, 10s).status, 200);

    // The joins must come before fleet and patient_ingest are read, as the threads write them
    // without a lock. The time measured next is an upper bound, since an answer may have come
    // while the checks above were still running.
    patient.join();
    patient_agent.join();
    const auto patient_after = Clock::now() - frozen_at;
    EXPECT_EQ(fleet.status, 500) << fleet.body;
    // The agent is answered with a refusal it will retry, never left waiting.
    EXPECT_NE(patient_ingest.status, 0);
    EXPECT_NE(patient_ingest.status, 200);
    std::cout << "threads while " << kGivingUp << " requests waited: " << threads_held
              << "; released "
              << std::chrono::duration_cast<std::chrono::milliseconds>(released_after).count()
              << " ms after the clients left; waiting clients answered after "
              << std::chrono::duration_cast<std::chrono::seconds>(patient_after).count() << " s ("
              << fleet.status << ", " << patient_ingest.status << "); threads then "
              << threadsOf(pid) << "\n";

    cluster.Resume();
    int status = 0;
    // Recovery need not be immediate, so the ingest is repeated every half second until it is
    // accepted, for about 30 seconds. The batch has a later time than the first one, which makes
    // it a new reading and not a repeat.
    for (const auto give_up = Clock::now() + 30s; status != 200 && Clock::now() < give_up;) {
        status = Http(port,
                      {.method = ingest.method,
                       .target = ingest.target,
                       .headers = ingest.headers,
                       .body = batch("2026-09-25T17:48:00Z")},
                      10s)
                     .status;
        if (status != 200) {
            std::this_thread::sleep_for(500ms);
        }
    }
    EXPECT_EQ(status, 200);
    // Uses the cookie from before the freeze, so the login has to have survived the outage as
    // well.
    EXPECT_EQ(Http(port, {.target = "/api/fleet", .headers = {{"Cookie", cookie}}}).status, 200);
}

}  // namespace
}  // namespace telvora::e2e
