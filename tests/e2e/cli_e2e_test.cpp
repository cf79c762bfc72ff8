// The executable as operators meet it: dispatcher texts and exit statuses, and `serve` start-up,
// base routes, limits and shutdown against a real database.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <regex>
#include <thread>

#include "tests/e2e/harness.h"
#include "tests/support/pgtest.h"

namespace telvora::e2e {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// Matches a version such as v2026.08.01.abcdef12: three dotted number groups, then eight hex
// digits. It has no anchors, so it can find the version inside a longer line.
const std::regex kVersion(R"(v\d{4}\.\d{2}\.\d{2}\.[0-9a-f]{8})");

// The run without arguments is the reference: the help, unknown and version cases below are
// compared with its error text.
TEST(Dispatcher, UsageHelpVersionAndUnknown) {
    const RunResult bare = RunTelvora({});
    EXPECT_EQ(bare.status, 2);
    EXPECT_THAT(bare.err, StartsWith("telvora v"));
    EXPECT_THAT(bare.err, HasSubstr("\nUso:\n  telvora serve      -db <dsn> [-listen :8090]"));
    // The 58 spaces pin the column where the continuation line starts, so a shift in the usage
    // text's alignment fails here.
    EXPECT_THAT(bare.err,
                HasSubstr("\n" + std::string(58, ' ') + "(sin -tenant = admin global)\n"));
    EXPECT_EQ(bare.out, "");

    // Help that was asked for prints the same text on the same stream, but counts as success.
    for (const char* help : {"help", "-h", "--help"}) {
        const RunResult result = RunTelvora({help});
        EXPECT_EQ(result.status, 0) << help;
        EXPECT_EQ(result.err, bare.err) << help;
    }

    // With a single dash this is not one of the help spellings, so it takes the unknown-subcommand
    // path: the quoted name, a blank line, then the usage text.
    const RunResult unknown = RunTelvora({"-help"});
    EXPECT_EQ(unknown.status, 2);
    EXPECT_EQ(unknown.err, "subcomando desconocido \"-help\"\n\n" + bare.err);

    for (const char* version : {"version", "-version", "--version"}) {
        const RunResult result = RunTelvora({version});
        EXPECT_EQ(result.status, 0);
        std::smatch match;
        // An ASSERT because the checks after it rebuild the full output from the version found;
        // without a match they would compare against an empty one.
        ASSERT_TRUE(std::regex_search(result.out, match, kVersion)) << result.out;
        EXPECT_EQ(result.out, "telvora " + match.str() + "\n");
        EXPECT_THAT(bare.err, StartsWith("telvora " + match.str() + " — plano de control"));
    }
}

TEST(Serve, OptionErrorsAndHelp) {
    const RunResult bad = RunTelvora({"serve", "-nope"});
    EXPECT_EQ(bad.status, 2);
    EXPECT_THAT(bad.err, HasSubstr("-nope"));
    EXPECT_THAT(bad.err, HasSubstr("Usage of serve:"));

    const RunResult help = RunTelvora({"serve", "-h"});
    EXPECT_EQ(help.status, 0);
    EXPECT_THAT(help.err, HasSubstr("  -agent-timeout duration\n"));
    EXPECT_THAT(help.err, HasSubstr("(default 1m30s)"));
    EXPECT_THAT(help.err, HasSubstr("(default \":8090\")"));
    // find gives the first mention of each option, so this checks that the listing puts
    // -agent-timeout ahead of -db.
    EXPECT_LT(help.err.find("-agent-timeout"), help.err.find("-db"));
}

TEST(Serve, NeedsAConnectionString) {
    // Setting the variable to empty keeps a value from the tester's own environment out, and shows
    // that empty counts as missing. Port 0 lets the system pick a free one.
    const RunResult result = RunTelvora({"serve", "-listen", "127.0.0.1:0"}, {{"TELVORA_DB", ""}});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err,
              "error: falta el DSN de Postgres: pasar -db o setear TELVORA_DB (rol de la app, no "
              "superusuario)\n");
}

TEST(Serve, UnreachableDatabase) {
    // Nothing is expected to listen on port 1, so the connection is normally refused at once;
    // connect_timeout bounds the wait if it is not.
    const RunResult result =
        RunTelvora({"serve", "-listen", "127.0.0.1:0", "-db",
                    "postgres://hub_app:x@127.0.0.1:1/telvora?sslmode=disable&connect_timeout=5"});
    EXPECT_EQ(result.status, 1);
    EXPECT_THAT(result.err, StartsWith("error: pgstore: migrar: "));
}

// A database that accepts the connection and then never answers keeps the start-up waiting; a
// SIGTERM meanwhile must end the process at once, with an error.
TEST(Serve, SignalDuringStartUpStopsIt) {
    // The kernel completes connections to a listening socket by itself. As accept is not called,
    // the client connects and then waits for a reply that does not come.
    const int silent = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(silent, 0);
    // Zero initialisation leaves the port at 0, so bind picks a free one and getsockname below
    // reads it back for the connection string.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(silent, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(listen(silent, 8), 0);
    socklen_t length = sizeof address;
    ASSERT_EQ(getsockname(silent, reinterpret_cast<sockaddr*>(&address), &length), 0);
    // No connect_timeout here, as it could end the wait before the signal does.
    const std::string dsn =
        "postgres://hub_app:x@127.0.0.1:" + std::to_string(ntohs(address.sin_port)) +
        "/telvora?sslmode=disable";

    // RunTelvora returns a finished run, but this process must be signalled while it is still
    // starting, so the test forks it directly and collects stderr through a pipe.
    int err_pipe[2];
    ASSERT_EQ(pipe(err_pipe), 0);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        dup2(err_pipe[1], STDERR_FILENO);
        close(err_pipe[0]);
        // Arguments are variadic, so the list has to end in a null of pointer type; hence the
        // cast.
        execl(BinaryPath().c_str(), "telvora", "serve", "-listen", "127.0.0.1:0", "-db",
              dsn.c_str(), static_cast<char*>(nullptr));
        // Reached only if execl fails. _exit skips the exit handlers and buffered output that the
        // child copied from the test process.
        _exit(127);
    }
    // While the parent held this write end open, the read loop below would not see end of file.
    close(err_pipe[1]);
    // Gives the process time to get as far as waiting on the database. A signal that came before
    // its handler was set would kill it outright and fail the WIFEXITED check.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    kill(pid, SIGTERM);

    int status = 0;
    pid_t ended = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // With WNOHANG, waitpid returns 0 while the child runs and its pid once it has ended, so the
    // loop stops on exit, error or after ten seconds.
    while ((ended = waitpid(pid, &status, WNOHANG)) == 0 &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // On a timeout the child is killed and reaped so that it does not outlive the test. ended
    // stays 0, which makes the ASSERT below report the failure.
    if (ended == 0) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
    }
    std::string err;
    char buffer[512];
    // Reading after the exit works because a message this short fits in the pipe's buffer. The
    // loop stops at end of file or on an error.
    for (ssize_t n; (n = read(err_pipe[0], buffer, sizeof buffer)) > 0;) {
        err.append(buffer, static_cast<std::size_t>(n));
    }
    close(err_pipe[0]);
    // Held open until now: closing it earlier would break the connection and give start-up another
    // reason to end.
    close(silent);
    // The checks wait until the descriptors are closed, since a failed ASSERT returns at once.
    ASSERT_EQ(ended, pid) << "serve did not stop after SIGTERM during start-up";
    // Tells an orderly exit from death by the signal itself.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 1);
    EXPECT_EQ(err, "error: arranque interrumpido por una señal\n");
}

// Adds nothing to the base; it gives these tests a suite name of their own.
class ServeWithDatabase : public pgtest::DatabaseTest {};

TEST_F(ServeWithDatabase, BaseRoutesAndCleanShutdown) {
    ServerProcess server({}, {{"TELVORA_DB", Dsn()}});
    ASSERT_TRUE(server.started());

    // Every other path belongs to the dashboard, whose guard answers first.
    EXPECT_EQ(Http(server.port(), {.target = "/nothing"}).status, 401);
    EXPECT_EQ(Http(server.port(), {.target = "/healthz"}).body, "ok\n");
    const HttpResponse healthz = Http(server.port(), {.target = "/healthz"});
    EXPECT_EQ(healthz.status, 200);
    EXPECT_EQ(healthz.Header("content-type"), "text/plain; charset=utf-8");

    const HttpResponse version = Http(server.port(), {.method = "POST", .target = "/version"});
    EXPECT_EQ(version.status, 200);
    EXPECT_TRUE(std::regex_match(version.body, std::regex(R"(telvora v[0-9.]+[0-9a-f]{8}\n)")));
    EXPECT_EQ(version.Header("content-type"), "text/plain; charset=utf-8");

    const HttpResponse favicon = Http(server.port(), {.target = "/favicon.ico"});
    EXPECT_EQ(favicon.status, 204);
    EXPECT_EQ(favicon.body, "");

    const RunResult stopped = server.Stop(SIGTERM);
    EXPECT_EQ(stopped.status, 0) << stopped.err;
    // The second line tells the sizes taken from the CPUs this process may use.
    EXPECT_TRUE(std::regex_match(
        stopped.out,
        std::regex("telvora escuchando en http://127\\.0\\.0\\.1:" + std::to_string(server.port()) +
                   " \\(dashboard en /, ingest en POST /api/v1/ingest\\)\n"
                   "telvora: [0-9]+ CPU utilizables: hasta [0-9]+ conexiones a PostgreSQL y "
                   "[0-9]+ hilos de trabajo\n")))
        << stopped.out;
}

TEST_F(ServeWithDatabase, TokenKeyWarnsWhenAbsentAndStopsWhenMalformed) {
    // An empty key counts as absent: the server still starts, and the warning is the whole of its
    // error output.
    ServerProcess clear({}, {{"TELVORA_DB", Dsn()}, {"TELVORA_SECRET_KEY", ""}});
    ASSERT_TRUE(clear.started());
    EXPECT_EQ(clear.Stop(SIGTERM).err,
              "aviso: TELVORA_SECRET_KEY no está definida: los tokens de los canales se guardan "
              "sin cifrar\n");

    // A key that is set but unusable ends start-up instead of falling back to the warning. The
    // message names the variable and must not repeat its value.
    const RunResult malformed =
        RunTelvora({"serve", "-listen", "127.0.0.1:0"},
                   {{"TELVORA_DB", Dsn()}, {"TELVORA_SECRET_KEY", "c2hvcnQ="}});
    EXPECT_EQ(malformed.status, 1);
    EXPECT_THAT(malformed.err, StartsWith("error: TELVORA_SECRET_KEY: "));
    EXPECT_THAT(malformed.err, Not(HasSubstr("c2hvcnQ=")));
}

TEST_F(ServeWithDatabase, OversizedHeaderIsRefused) {
    ServerProcess server({}, {{"TELVORA_DB", Dsn()}});
    ASSERT_TRUE(server.started());
    // One header of 70 KiB, 71,680 bytes, is over the limit and gets 431, the status for request
    // header fields that are too large.
    const HttpResponse response = Http(
        server.port(), {.target = "/healthz", .headers = {{"X-Big", std::string(70 * 1024, 'a')}}});
    EXPECT_EQ(response.status, 431);
    // SIGINT must end the server as cleanly as SIGTERM does in the tests above.
    EXPECT_EQ(server.Stop(SIGINT).status, 0);
}

TEST_F(ServeWithDatabase, OnlyOneTlsFileMeansPlainHttp) {
    // A certificate without a key does not turn TLS on. The path does not exist either, and
    // start-up must not fail over it.
    ServerProcess server({"-tls-cert", "/nonexistent.pem"}, {{"TELVORA_DB", Dsn()}});
    ASSERT_TRUE(server.started());
    EXPECT_EQ(Http(server.port(), {.target = "/healthz"}).status, 200);
    EXPECT_THAT(server.Stop().out, HasSubstr("escuchando en http://"));
}

TEST_F(ServeWithDatabase, ListenAddressInUse) {
    // Holds the port until the test ends. The second process is run to completion, so it has to
    // give up by itself rather than wait for the port.
    ServerProcess first({}, {{"TELVORA_DB", Dsn()}});
    ASSERT_TRUE(first.started());
    const RunResult second = RunTelvora(
        {"serve", "-listen", "127.0.0.1:" + std::to_string(first.port())}, {{"TELVORA_DB", Dsn()}});
    EXPECT_EQ(second.status, 1);
    EXPECT_THAT(second.err, HasSubstr("address already in use"));
}

}  // namespace
}  // namespace telvora::e2e
