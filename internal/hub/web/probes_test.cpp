// /api/probes over the fake store: scopes for the global administrator and a tenant viewer, the
// offline rule, every refusal with its text, and the install command as a real shell reads it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "internal/hub/web/fixture_for_test.h"
#include "internal/hub/web/helpers.h"

namespace telvora::hub::web {
namespace {

using namespace std::chrono_literals;
using testing::ApiTest;
using testing::kAdmin;
using testing::kViewer;

using ProbesApiTest = ApiTest;

const std::string kToken(64, 'f');

struct Ran {
    int status = -1;
    std::string out;
};

// Runs argv with standard output captured.
Ran run(const std::vector<std::string>& argv) {
    int pipe_fds[2];
    if (pipe(pipe_fds) != 0) {
        return {};
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, pipe_fds[0]);
    std::vector<char*> args;
    for (const std::string& arg : argv) {
        args.push_back(const_cast<char*>(arg.c_str()));
    }
    args.push_back(nullptr);
    pid_t pid = -1;
    const int spawned = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(pipe_fds[1]);
    Ran ran;
    char buffer[4096];
    for (ssize_t n; (n = read(pipe_fds[0], buffer, sizeof buffer)) > 0;) {
        ran.out.append(buffer, static_cast<std::size_t>(n));
    }
    close(pipe_fds[0]);
    if (spawned != 0) {
        return ran;
    }
    int status = 0;
    waitpid(pid, &status, 0);
    ran.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return ran;
}

// The words the shell passes to sudo when it runs command, with curl and sudo replaced by
// functions (so nothing is fetched): each word ends in a NUL.
std::vector<std::string> sudoWords(const std::string& command) {
    const Ran ran =
        run({"sh", "-c", "curl() { :; }; sudo() { printf '%s\\0' \"$@\"; }; " + command});
    EXPECT_EQ(ran.status, 0) << command;
    std::vector<std::string> words;
    for (std::size_t at = 0; at < ran.out.size();) {
        const std::size_t end = ran.out.find('\0', at);
        words.push_back(ran.out.substr(at, end - at));
        at = end + 1;
    }
    return words;
}

TEST(InstallCommandTest, TheNameIsOneLiteralShellWordWhateverItHolds) {
    EXPECT_EQ(InstallCommand("https://x.test/i.sh", "abc", "enc-1"),
              "curl -fsSL https://x.test/i.sh | sudo sh -s -- --enroll abc --name 'enc-1'");
    EXPECT_EQ(ShellQuote("it's"), R"('it'\''s')");

    for (const std::string name :
         {"it's", "'", "''", "a'b'c'", "$(touch /tmp/telvora-pwned)", "`id`", "; rm -rf /tmp/x #",
          "a\nb", "\"q\" \\ \\'", "-n", "  spaced  out  ", "ñandú 📡", "$HOME", "*", "x' 'y"}) {
        const std::string command = InstallCommand("https://x.test/i.sh", kToken, name);
        EXPECT_EQ(run({"sh", "-n", "-c", command}).status, 0) << command;
        EXPECT_THAT(sudoWords(command),
                    ::testing::ElementsAre("sh", "-s", "--", "--enroll", kToken, "--name", name))
            << command;
    }
    EXPECT_NE(access("/tmp/telvora-pwned", F_OK), 0);
}

pgstore::ProbeInfo probe(std::string id,
                         platform::Time created,
                         std::optional<platform::Time> seen,
                         bool revoked = false) {
    pgstore::ProbeInfo info;
    info.ID = std::move(id);
    info.Name = "enc";
    info.CreatedAt = created;
    info.LastSeen = seen;
    info.Revoked = revoked;
    return info;
}

TEST_F(ProbesApiTest, ListIsScopedAndMarksSilentAgentsOffline) {
    const platform::Time now = clock_.Now();
    const auto empty = call(kViewer, "GET", "/api/probes");
    EXPECT_EQ(empty.Body(), "{\"admin\":false,\"probes\":[]}\n");
    EXPECT_EQ(store_.list_tenant, "t-acme");

    store_.probes = {
        probe("never-2m", now - 2min, std::nullopt),
        probe("never-1m", now - 1min, std::nullopt),
        probe("seen-exactly", now - 1h, now - kProbeTimeout),
        probe("seen-past", now - 1h, now - kProbeTimeout - 1ns),
        probe("revoked-old", now - 48h, now - 24h, true),
    };
    const auto listed = call(kAdmin, "GET", "/api/probes");
    ASSERT_EQ(listed.Status(), 200);
    EXPECT_EQ(store_.list_tenant, "");
    const auto document = parse(listed);
    const auto root = *document.Root().Object();
    EXPECT_TRUE(*root.Find("admin")->Bool());
    std::vector<std::pair<std::string, bool>> offline;
    const auto probes = root.FindArray("probes");
    for (platform::JsonValue item : **probes) {
        const auto object = *item.Object();
        offline.emplace_back(*object.Find("id")->String(), *object.Find("offline")->Bool());
    }
    EXPECT_THAT(offline,
                ::testing::ElementsAre(std::pair<std::string, bool>{"never-2m", true},
                                       std::pair<std::string, bool>{"never-1m", false},
                                       std::pair<std::string, bool>{"seen-exactly", false},
                                       std::pair<std::string, bool>{"seen-past", true},
                                       std::pair<std::string, bool>{"revoked-old", false}));
}

TEST_F(ProbesApiTest, ListWritesOptionalKeysOnlyWhenSet) {
    const platform::Time t = clock_.Now() - 10s;
    const std::string at = platform::FormatRFC3339(t);
    pgstore::ProbeInfo bare = probe("p1", t, std::nullopt, true);
    pgstore::ProbeInfo full = probe("p2", t, t);
    full.Tenant = "acme";
    full.TenantID = "t-acme";
    full.MachineSource = "dmi";
    full.MachineBoundAt = t;
    full.MachineConflicts = 3;
    full.MachineConflict = t;
    full.MachineAlsoIn = {"beta/enc-b"};
    full.Version = "3.1.0";
    full.VersionAt = t;
    store_.probes = {bare, full};
    EXPECT_EQ(call(kAdmin, "GET", "/api/probes").Body(),
              R"({"admin":true,"probes":[{"id":"p1","name":"enc","created_at":")" + at +
                  R"(","revoked":true,"offline":false},{"id":"p2","name":"enc","tenant":"acme",)"
                  R"("created_at":")" +
                  at + R"(","last_seen":")" + at +
                  R"(","revoked":false,"offline":false,"machine_source":"dmi",)"
                  R"("machine_bound_at":")" +
                  at + R"(","machine_conflicts":3,"machine_conflict_at":")" + at +
                  R"(","machine_also_in":["beta/enc-b"],"version":"3.1.0","version_at":")" + at +
                  "\"}]}\n");
}

TEST_F(ProbesApiTest, EnrolTakesTheTenantFromTheUserOrTheAdministratorsBody) {
    struct Case {
        std::string name;
        const pgstore::User& user;
        std::string body;
        int status;
        std::string answer;       // the plain-text error, or empty on success
        std::string mint_tenant;  // on success
        std::string mint_name;
    };
    const std::string padded = R"({"name":"enc","tenant":"t-b"})";
    const Case cases[] = {
        {"viewer ignores the body's tenant", kViewer, R"({"name":" enc-1 ","tenant":"t-b"})", 201,
         "", "t-acme", "enc-1"},
        {"admin names the tenant", kAdmin, R"({"Name":"enc","TENANT":" t-b "})", 201, "", "t-b",
         "enc"},
        {"admin without tenant", kAdmin, R"({"name":"enc"})", 400, "elegí un tenant", "", ""},
        {"admin with blank tenant", kAdmin, R"({"name":"enc","tenant":" \t"})", 400,
         "elegí un tenant", "", ""},
        {"blank name", kViewer, R"({"name":"  \u3000"})", 400, "falta el nombre del agente", "",
         ""},
        {"null body", kViewer, "null", 400, "falta el nombre del agente", "", ""},
        {"no body", kViewer, "", 400, "body inválido", "", ""},
        {"not json", kViewer, "name=enc", 400, "body inválido", "", ""},
        {"not an object", kViewer, R"(["enc"])", 400, "body inválido", "", ""},
        {"name of another type", kViewer, R"({"name":5})", 400, "body inválido", "", ""},
        {"body at the limit", kAdmin, padded + std::string(65536 - padded.size(), ' '), 201, "",
         "t-b", "enc"},
        {"body over the limit", kAdmin, padded + std::string(65537 - padded.size(), ' '), 400,
         "body inválido", "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        store_.last = {};
        const auto response = call(c.user, "POST", "/api/probes", c.body);
        EXPECT_EQ(response.Status(), c.status);
        if (!c.answer.empty()) {
            EXPECT_EQ(response.Body(), c.answer + "\n");
            EXPECT_EQ(response.Header("Content-Type"), "text/plain; charset=utf-8");
            EXPECT_EQ(store_.last.op, "");
            continue;
        }
        EXPECT_EQ(store_.last.tenant_id, c.mint_tenant);
        EXPECT_EQ(store_.last.name, c.mint_name);
        EXPECT_EQ(response.Header("Content-Type"), "application/json; charset=utf-8");
        EXPECT_EQ(response.Body(),
                  R"({"command":"curl -fsSL https://get.example.test/install.sh | sudo sh -s -- )"
                  R"(--enroll )" +
                      kToken + " --name '" + c.mint_name + R"('","name":")" + c.mint_name +
                      R"(","token":")" + kToken + "\"}\n");
    }
}

TEST_F(ProbesApiTest, EnrolFailureIsTheStoresText) {
    store_.store_error = platform::Error::New("tenant \"zzz\" no existe");
    const auto response = call(kAdmin, "POST", "/api/probes", R"({"name":"e","tenant":"zzz"})");
    EXPECT_EQ(response.Status(), 500);
    EXPECT_EQ(response.Body(), "tenant \"zzz\" no existe\n");
}

TEST_F(ProbesApiTest, RotateWithinTheScope) {
    store_.rotation = {.Token = "new-token", .Name = "it's", .Done = true};
    const auto rotated = call(kViewer, "POST", "/api/probes?rotate=%20p1%20");
    EXPECT_EQ(rotated.Status(), 200);
    EXPECT_EQ(store_.last.op, "RotateProbe");
    EXPECT_EQ(store_.last.tenant_id, "t-acme");
    EXPECT_EQ(store_.last.id, "p1");
    EXPECT_EQ(rotated.Body(),
              R"({"command":"curl -fsSL https://get.example.test/install.sh | sudo sh -s -- )"
              R"(--enroll new-token --name 'it'\\''s'","name":"it's","token":"new-token"})"
              "\n");

    call(kAdmin, "POST", "/api/probes?rotate=p2");
    EXPECT_EQ(store_.last.tenant_id, "");

    store_.rotation = {};
    const auto missing = call(kViewer, "POST", "/api/probes?rotate=p1");
    EXPECT_EQ(missing.Status(), 404);
    EXPECT_EQ(missing.Body(), "agente no encontrado o revocado\n");

    // A blank rotate is no rotation: the request is an enrolment, and its empty body refused.
    store_.last = {};
    EXPECT_EQ(call(kViewer, "POST", "/api/probes?rotate=%20").Body(), "body inválido\n");
    EXPECT_EQ(store_.last.op, "");

    store_.store_error = platform::Error::New("pgstore: uuid inválido");
    EXPECT_EQ(call(kViewer, "POST", "/api/probes?rotate=x").Status(), 500);
}

TEST_F(ProbesApiTest, DeleteRevokesAndOnlyTheAdministratorDeletes) {
    struct Case {
        const pgstore::User& user;
        std::string query;
        int status;
        std::string body;
        bool called;
        std::string scope;
        bool hard;
    };
    const std::string kViewerDelete =
        "eliminar es solo del admin global; como viewer podés dar de baja\n";
    const Case cases[] = {
        {kViewer, "?id=p1", 204, "", true, "t-acme", false},
        {kViewer, "?id=%20p1&hard=true", 204, "", true, "t-acme", false},
        {kViewer, "?id=p1&hard=1", 403, kViewerDelete, false, "", false},
        {kAdmin, "?id=p1&hard=1", 204, "", true, "", true},
        {kAdmin, "?id=p1&hard=0", 204, "", true, "", false},
        {kAdmin, "?hard=1", 400, "falta el id del agente\n", false, "", false},
        {kViewer, "?id=%20", 400, "falta el id del agente\n", false, "", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.user.Username + c.query);
        store_.last = {};
        const auto response = call(c.user, "DELETE", "/api/probes" + c.query);
        EXPECT_EQ(response.Status(), c.status);
        EXPECT_EQ(response.Body(), c.body);
        EXPECT_EQ(store_.last.op, c.called ? "RevokeProbe" : "");
        if (c.called) {
            EXPECT_EQ(store_.last.id, "p1");
            EXPECT_EQ(store_.last.tenant_id, c.scope);
            EXPECT_EQ(store_.last.hard, c.hard);
        }
    }

    store_.done = false;
    const auto missing = call(kViewer, "DELETE", "/api/probes?id=p-other");
    EXPECT_EQ(missing.Status(), 404);
    EXPECT_EQ(missing.Body(), "agente no encontrado\n");
    store_.store_error = platform::Error::New("pgstore: caída");
    EXPECT_EQ(call(kViewer, "DELETE", "/api/probes?id=p1").Body(), "pgstore: caída\n");
}

TEST_F(ProbesApiTest, ReleaseIsForTheAdministratorAndNeedsRebindTrue) {
    const auto refused = call(kViewer, "PATCH", "/api/probes?id=p1", R"({"rebind":true})");
    EXPECT_EQ(refused.Status(), 403);
    EXPECT_EQ(refused.Header("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_FALSE(refused.Body().empty());
    EXPECT_EQ(store_.last.op, "");

    struct Case {
        std::string query;
        std::string body;
        int status;
    };
    const Case refusals[] = {
        {"", R"({"rebind":true})", 400}, {"?id=p1", R"({"rebind":false})", 400},
        {"?id=p1", "{}", 400},           {"?id=p1", R"({"rebind":"yes"})", 400},
        {"?id=p1", "rebind", 400},
    };
    for (const Case& c : refusals) {
        SCOPED_TRACE(c.query + c.body);
        const auto response = call(kAdmin, "PATCH", "/api/probes" + c.query, c.body);
        EXPECT_EQ(response.Status(), c.status);
        EXPECT_EQ(store_.last.op, "");
    }
    EXPECT_EQ(call(kAdmin, "PATCH", "/api/probes", "{}").Body(), "falta el id del agente\n");
    EXPECT_EQ(call(kAdmin, "PATCH", "/api/probes?id=p1", "x").Body(), "body inválido\n");
    EXPECT_THAT(call(kAdmin, "PATCH", "/api/probes?id=p1", "{}").Body(),
                ::testing::HasSubstr("rebind"));

    const auto released = call(kAdmin, "PATCH", "/api/probes?id=p1", R"({"REBIND":true})");
    EXPECT_EQ(released.Status(), 204);
    EXPECT_EQ(released.Body(), "");
    EXPECT_EQ(store_.last.op, "RebindProbe");
    EXPECT_EQ(store_.last.id, "p1");

    store_.done = false;
    EXPECT_EQ(call(kAdmin, "PATCH", "/api/probes?id=p1", R"({"rebind":true})").Body(),
              "agente no encontrado o revocado\n");
}

TEST_F(ProbesApiTest, OtherMethodsAre405WithNoBody) {
    for (const char* method : {"PUT", "HEAD", "OPTIONS"}) {
        const auto response = call(kAdmin, method, "/api/probes?id=p1");
        EXPECT_EQ(response.Status(), 405) << method;
        EXPECT_EQ(response.Body(), "") << method;
    }
}

}  // namespace
}  // namespace telvora::hub::web
