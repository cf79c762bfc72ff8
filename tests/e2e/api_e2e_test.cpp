// The dashboard's JSON APIs through the built binary with a real database and two tenants: what a
// tenant viewer and the global administrator may read and do, and that every cross-tenant attempt
// is refused as the API says and changes nothing.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <regex>
#include <string>

#include "internal/platform/clock.h"
#include "internal/platform/json.h"
#include "internal/platform/times.h"
#include "tests/e2e/harness.h"
#include "tests/support/pgtest.h"

namespace telvora::e2e {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::UnorderedElementsAre;

// Used both to create the accounts in user() and to log in from SetUp, so the two must agree.
constexpr const char* kPassword = "clave-de-prueba";
// Given to the server as -install-url and expected back inside the enrolment command.
constexpr const char* kInstallURL = "https://get.example.test/install.sh";

// RFC 3339 in UTC, counted from the moment of the call; a negative offset gives a time in the
// past.
std::string nowPlus(platform::Duration offset) {
    return platform::FormatRFC3339UTC(platform::SystemClock().Now() + offset);
}

// A batch from machine with one DEGRADED stream and the transition that made it so.
std::string batch(const std::string& machine, const std::string& source) {
    // The heartbeat and the event share one timestamp, so both describe the same moment. The
    // arguments go into the JSON unescaped and must hold no quotes or backslashes.
    const std::string at = nowPlus(-1min);
    return R"({"probe":"enc","version":"3.1.0","machine":{"id":")" + machine +
           R"(","macs":["aa:bb"],"source":"dmi"},"heartbeat":[{"source":")" + source +
           R"(","name":"Canal","health":"DEGRADED","mbps":4.5,"at":")" + at +
           R"("}],"events":[{"kind":"transition","source":")" + source +
           R"(","from":"RECEIVING","to":"DEGRADED","category":"pcr_timing","detail":"PCR",)"
           R"("at":")" +
           at + R"("}]})";
}

// Gives each test two tenants, acme and beta, with one agent and one viewer each, plus the global
// administrator root. Accounts and agents are made with the command line tool, then the server is
// started on the same database and everything else goes through HTTP. By the time a test body
// runs, the three users are logged in, both agents have reported once, and their tokens and ids
// are in the maps below.
class ApiE2E : public pgtest::DatabaseTest {
protected:
    void SetUp() override {
        DatabaseTest::SetUp();
        // A skip or fatal failure in the base class returns only from its own SetUp, so without
        // this check the setup would go on without a usable database.
        if (IsSkipped() || HasFatalFailure()) {
            return;
        }
        // Tenants come first because agents and users are added by tenant name.
        acme_id_ = tenant("acme");
        beta_id_ = tenant("beta");
        tokens_["enc-a"] = agent("acme", "enc-a");
        tokens_["enc-b"] = agent("beta", "enc-b");
        // No -tenant makes this the global administrator; the two viewers below belong to one
        // tenant each.
        user({"root"});
        user({"-tenant", "acme", "ana"});
        user({"-tenant", "beta", "bruno"});

        server_ = std::make_unique<ServerProcess>(
            std::vector<std::string>{"-install-url", kInstallURL}, Env{{"TELVORA_DB", Dsn()}});
        ASSERT_TRUE(server_->started());
        // Logs everyone in once and keeps the session cookies, which call() looks up by user name.
        for (const char* name : {"root", "ana", "bruno"}) {
            const HttpResponse login =
                Http(port(), {.method = "POST",
                              .target = "/api/login",
                              .headers = {{"Content-Type", "application/json"}},
                              .body = std::string(R"({"username":")") + name + R"(","password":")" +
                                      kPassword + "\"}"});
            ASSERT_EQ(login.status, 200) << login.body;
            const std::string cookie = login.Header("set-cookie");
            // Keeps only the name=value pair in front of the attributes: "a=b; Path=/" becomes
            // "a=b". Without a semicolon find gives npos and the whole header is kept.
            cookies_[name] = cookie.substr(0, cookie.find(';'));
        }
        // The first report ties each agent to its machine, which the binding test relies on, and
        // leaves one DEGRADED stream per tenant for the fleet and incident checks.
        ASSERT_EQ(ingest(tokens_["enc-a"], "machine-a", "udp-a"), 200);
        ASSERT_EQ(ingest(tokens_["enc-b"], "machine-b", "udp-b"), 200);
        // The ids are read through the API as root, so this has to follow the logins.
        ids_["enc-a"] = probeID("enc-a");
        ids_["enc-b"] = probeID("enc-b");
    }
    void TearDown() override {
        // The server was started on the base class's database, so it is let go before that class
        // tears down. After an early return from SetUp the pointer is null and reset does nothing.
        server_.reset();
        DatabaseTest::TearDown();
    }

    // Usable only once SetUp has created server_; the command line helpers below do not need it.
    int port() const { return server_->port(); }

    // Adds a tenant with the command line tool and returns the 36-character id printed as "(id
    // ...)". On a mismatch it records a failure and returns "". The checks are EXPECT because
    // ASSERT cannot be used in a function that returns a value.
    std::string tenant(const std::string& name) {
        const RunResult added = RunTelvora({"tenant-add", "-db", Dsn(), name});
        EXPECT_EQ(added.status, 0) << added.err;
        std::smatch match;
        EXPECT_TRUE(std::regex_search(added.out, match, std::regex(R"(\(id ([0-9a-f-]{36})\))")))
            << added.out;
        return match.size() > 1 ? match[1].str() : "";
    }
    // Adds an agent and returns its token, found in the output as 64 hex digits alone on a line
    // indented by two spaces.
    std::string agent(const std::string& tenant_name, const std::string& name) {
        const RunResult added =
            RunTelvora({"agent-add", "-db", Dsn(), "-tenant", tenant_name, name});
        EXPECT_EQ(added.status, 0) << added.err;
        std::smatch match;
        EXPECT_TRUE(std::regex_search(added.out, match, std::regex(R"(\n  ([0-9a-f]{64})\n)")))
            << added.out;
        return match.size() > 1 ? match[1].str() : "";
    }
    // args are appended after the common options, so they may bring further options but must end
    // with the user name, as in "-tenant acme ana".
    void user(std::vector<std::string> args) {
        std::vector<std::string> full{"user-add", "-db", Dsn(), "-pass", kPassword};
        full.insert(full.end(), args.begin(), args.end());
        const RunResult added = RunTelvora(full);
        EXPECT_EQ(added.status, 0) << added.err;
    }

    // Sends one batch with the agent's token and returns just the HTTP status. The tests tell
    // apart 200 (accepted), 401 (token rotated away or agent revoked) and 409 (the agent is bound
    // to another machine).
    int ingest(const std::string& token, const std::string& machine, const std::string& source) {
        return Http(port(), {.method = "POST",
                             .target = "/api/v1/ingest",
                             .headers = {{"Authorization", "Bearer " + token}},
                             .body = batch(machine, source)})
            .status;
    }

    // Sends a request with the session of user. at() throws for a name that never logged in, so a
    // misspelt user fails the test instead of going out without a session.
    HttpResponse call(const std::string& user,
                      const std::string& method,
                      const std::string& target,
                      const std::string& body = {}) {
        return Http(port(), {.method = method,
                             .target = target,
                             .headers = {{"Cookie", cookies_.at(user)},
                                         {"Content-Type", "application/json"}},
                             .body = body});
    }

    // The parsed JSON answer of a GET that must succeed.
    platform::JsonDocument get(const std::string& user, const std::string& target) {
        const HttpResponse response = call(user, "GET", target);
        EXPECT_EQ(response.status, 200) << target << ": " << response.body;
        EXPECT_EQ(response.Header("content-type"), "application/json; charset=utf-8");
        auto document = platform::JsonDocument::Parse(response.body);
        if (!document) {
            ADD_FAILURE() << target << ": " << response.body;
            // The failure is already recorded; the empty object only gives the function something
            // valid to return, so the dereference below is sound.
            document = platform::JsonDocument::Parse("{}");
        }
        return std::move(*document);
    }

    // The value of key in every item of list key_list of the answer of GET target.
    std::vector<std::string> column(const std::string& user,
                                    const std::string& target,
                                    const std::string& list,
                                    const std::string& key) {
        const platform::JsonDocument document = get(user, target);
        std::vector<std::string> values;
        // FindArray can fail and can also find nothing, hence the two tests here and the two stars
        // in the loop. Either way the result is an empty vector, the same as for an empty list.
        auto items = document.Root().Object()->FindArray(list);
        if (!items || !*items) {
            return values;
        }
        for (platform::JsonValue item : **items) {
            auto value = item.Object()->Find(key);
            // Values are JSON text, so strings keep their quotes: a tenant reads "\"acme\"" and a
            // flag "false". "<absent>" is not valid JSON and cannot be mistaken for a value.
            values.push_back(value ? value->Serialize() : "<absent>");
        }
        return values;
    }

    // One agent of root's listing, as a map from key to its JSON text.
    std::map<std::string, std::string> listed(const std::string& name) {
        // Asks as root so that agents of both tenants can be found.
        const platform::JsonDocument document = get("root", "/api/probes");
        const auto probes = document.Root().Object()->FindArray("probes");
        for (platform::JsonValue item : **probes) {
            const platform::JsonObject object = *item.Object();
            if (*object.Find("name")->String() == name) {
                std::map<std::string, std::string> fields;
                for (std::size_t i = 0; i < object.size(); ++i) {
                    fields[std::string(object.KeyAt(i))] = object.ValueAt(i).Serialize();
                }
                return fields;
            }
        }
        // An empty map means the agent is not listed, which is how a test sees that it was
        // deleted.
        return {};
    }

    // The id of an agent without the quotes of its JSON text. For an unknown agent the field is
    // empty and the length check returns "" before size() - 2 could wrap around.
    std::string probeID(const std::string& name) {
        auto fields = listed(name);
        const std::string id = fields["id"];
        return id.size() > 2 ? id.substr(1, id.size() - 2) : "";
    }

    std::string acme_id_;
    std::string beta_id_;
    // Ingest tokens by agent name, as first issued: the rotation test keeps the new token in a
    // local, so the entry here becomes the old one.
    std::map<std::string, std::string> tokens_;
    // Agent ids by agent name, without JSON quotes.
    std::map<std::string, std::string> ids_;
    // Session cookies by user name.
    std::map<std::string, std::string> cookies_;
    std::unique_ptr<ServerProcess> server_;
};

// Asks the same endpoints as both kinds of user: the administrator gets rows of both tenants, a
// viewer only those of its own.
TEST_F(ApiE2E, ReadsAreScopedToTheUsersTenant) {
    // The administrator's answer has no tenant key at all, rather than an empty one.
    EXPECT_EQ(call("root", "GET", "/api/me").body, "{\"username\":\"root\",\"role\":\"admin\"}\n");
    EXPECT_EQ(call("ana", "GET", "/api/me").body,
              "{\"username\":\"ana\",\"tenant\":\"acme\",\"role\":\"viewer\"}\n");

    EXPECT_THAT(column("root", "/api/fleet", "fleet", "tenant"),
                ElementsAre("\"acme\"", "\"beta\""));
    EXPECT_THAT(column("ana", "/api/fleet?since=1h", "fleet", "source"), ElementsAre("\"udp-a\""));
    EXPECT_THAT(column("ana", "/api/fleet", "fleet", "stale"), ElementsAre("false"));
    EXPECT_THAT(column("bruno", "/api/incidents", "incidents", "probe"), ElementsAre("\"enc-b\""));
    // A since that is not a duration is not an error here: the request still answers 200 with the
    // incidents of both tenants.
    EXPECT_THAT(column("root", "/api/incidents?since=abc", "incidents", "cause"),
                ElementsAre("\"DEGRADED\"", "\"DEGRADED\""));

    const platform::JsonDocument trend = get("ana", "/api/trend?days=3");
    const platform::JsonObject root = *trend.Root().Object();
    EXPECT_EQ(*root.Find("days")->Int(), 3);
    // The fleet series has one entry per requested day, so days=3 gives three.
    EXPECT_EQ((*root.FindArray("fleet"))->size(), 3u);
    EXPECT_THAT(column("ana", "/api/trend", "agents", "probe"), ElementsAre("\"enc-a\""));
    EXPECT_THAT(column("root", "/api/trend?days=91", "agents", "probe"),
                ElementsAre("\"enc-a\"", "\"enc-b\""));
    // Another tenant's agent is not visible: its trend is empty.
    EXPECT_EQ(call("ana", "GET", "/api/trend?days=2&probe=" + ids_["enc-b"]).body,
              R"({"agents":[],"days":2,"fleet":[{"ratio":0,"monitored_seconds":0},)"
              R"({"ratio":0,"monitored_seconds":0}]})"
              "\n");

    // The tenant list is for the administrator alone; the refusal carries no body.
    const HttpResponse refused = call("ana", "GET", "/api/tenants");
    EXPECT_EQ(refused.status, 403);
    EXPECT_EQ(refused.body, "");
    EXPECT_EQ(call("root", "GET", "/api/tenants").body,
              R"({"tenants":[{"id":")" + acme_id_ + R"(","name":"acme"},{"id":")" + beta_id_ +
                  R"(","name":"beta"}]})"
                  "\n");
}

// Covers the agent listing and the creation of agents over HTTP, including which tenant a new
// agent lands in for a viewer and for the administrator.
TEST_F(ApiE2E, ListingAndEnrolment) {
    EXPECT_THAT(column("ana", "/api/probes", "probes", "name"), ElementsAre("\"enc-a\""));
    EXPECT_EQ(*get("ana", "/api/probes").Root().Object()->Find("admin")->Bool(), false);
    EXPECT_THAT(column("root", "/api/probes", "probes", "tenant"),
                ElementsAre("\"acme\"", "\"beta\""));
    EXPECT_EQ(listed("enc-a")["offline"], "false");
    EXPECT_EQ(listed("enc-a")["machine_source"], "\"dmi\"");

    // A viewer enrols into its own tenant whatever the body names.
    const HttpResponse enrolled =
        call("ana", "POST", "/api/probes", R"({"name":"it's new","tenant":")" + beta_id_ + "\"}");
    // Stops here on failure because the lines below read the token and the command out of this
    // answer.
    ASSERT_EQ(enrolled.status, 201) << enrolled.body;
    auto answer = platform::JsonDocument::Parse(enrolled.body);
    ASSERT_TRUE(answer);
    const std::string token = *answer->Root().Object()->Find("token")->String();
    // The name holds an apostrophe on purpose, since the command is meant to be pasted into a
    // shell. Inside single quotes it has to be written as '\'': close the quote, add an escaped
    // apostrophe, open the quote again.
    EXPECT_EQ(*answer->Root().Object()->Find("command")->String(),
              std::string("curl -fsSL ") + kInstallURL + " | sudo sh -s -- --enroll " + token +
                  R"( --name 'it'\''s new')");
    // The body named beta's id, yet the agent is in acme, the tenant of the session.
    EXPECT_EQ(listed("it's new")["tenant"], "\"acme\"");
    // The token from the answer works at once. The machine name is new, so it cannot clash with
    // the machines bound in SetUp.
    EXPECT_EQ(ingest(token, "machine-n", "udp-n"), 200);

    // The administrator belongs to no tenant, so there is no default to fall back on and the
    // request must name one.
    EXPECT_EQ(call("root", "POST", "/api/probes", R"({"name":"x"})").body, "elegí un tenant\n");
    const HttpResponse into_beta =
        call("root", "POST", "/api/probes", R"({"name":"enc-b2","tenant":")" + beta_id_ + "\"}");
    EXPECT_EQ(into_beta.status, 201);
    EXPECT_EQ(listed("enc-b2")["tenant"], "\"beta\"");
    const HttpResponse unknown =
        call("root", "POST", "/api/probes",
             R"({"name":"x","tenant":"00000000-0000-0000-0000-000000000000"})");
    // A tenant that does not exist is answered with 500 and a message, not with 404.
    EXPECT_EQ(unknown.status, 500);
    EXPECT_THAT(unknown.body, HasSubstr("no existe"));
    EXPECT_EQ(call("root", "PUT", "/api/probes").status, 405);
}

// Runs the attempts on the other tenant's agent first and shows that they changed nothing, then
// takes ana's own agent through rotation and revocation, and last has root do the same to enc-b
// and delete it. The order matters because each step builds on the state the one before it left.
TEST_F(ApiE2E, RotationAndRevocationStayInsideTheTenant) {
    const std::string enc_a = ids_["enc-a"];
    const std::string enc_b = ids_["enc-b"];

    // Another tenant's agent gets the same 404 that a revoked one gets further down, so the answer
    // does not tell a viewer that the id exists.
    const HttpResponse foreign_rotate = call("ana", "POST", "/api/probes?rotate=" + enc_b);
    EXPECT_EQ(foreign_rotate.status, 404);
    EXPECT_EQ(foreign_rotate.body, "agente no encontrado o revocado\n");
    const HttpResponse foreign_revoke = call("ana", "DELETE", "/api/probes?id=" + enc_b);
    EXPECT_EQ(foreign_revoke.status, 404);
    EXPECT_EQ(foreign_revoke.body, "agente no encontrado\n");
    // A hard delete is refused by role, so this is 403 where the plain revocation above was 404.
    const HttpResponse foreign_delete = call("ana", "DELETE", "/api/probes?hard=1&id=" + enc_b);
    EXPECT_EQ(foreign_delete.status, 403);
    EXPECT_EQ(foreign_delete.body,
              "eliminar es solo del admin global; como viewer podés dar de baja\n");
    EXPECT_EQ(listed("enc-b")["revoked"], "false");
    // The old token still being accepted shows that the refused rotation did not replace it.
    EXPECT_EQ(ingest(tokens_["enc-b"], "machine-b", "udp-b"), 200);

    const HttpResponse rotated = call("ana", "POST", "/api/probes?rotate=" + enc_a);
    ASSERT_EQ(rotated.status, 200) << rotated.body;
    const std::string token =
        *platform::JsonDocument::Parse(rotated.body)->Root().Object()->Find("token")->String();
    // Rotation takes effect at once: the token from SetUp is refused and only the new one works.
    // Both reports name machine-a, the machine already bound, so a binding conflict cannot be the
    // reason for a refusal.
    EXPECT_EQ(ingest(tokens_["enc-a"], "machine-a", "udp-a"), 401);
    EXPECT_EQ(ingest(token, "machine-a", "udp-a"), 200);

    // Only hard=1 asks for a deletion. With hard=true the request is a plain revocation, which a
    // viewer may do, and the agent stays listed as revoked.
    EXPECT_EQ(call("ana", "DELETE", "/api/probes?hard=true&id=" + enc_a).status, 204);
    EXPECT_EQ(listed("enc-a")["revoked"], "true");
    // A revoked agent is not counted as offline.
    EXPECT_EQ(listed("enc-a")["offline"], "false");
    EXPECT_EQ(ingest(token, "machine-a", "udp-a"), 401);
    // Revoking twice succeeds both times, but a revoked agent can no longer be given a new token.
    EXPECT_EQ(call("ana", "DELETE", "/api/probes?id=" + enc_a).status, 204);
    EXPECT_EQ(call("ana", "POST", "/api/probes?rotate=" + enc_a).status, 404);

    EXPECT_EQ(call("root", "POST", "/api/probes?rotate=" + enc_b).status, 200);
    EXPECT_EQ(call("root", "DELETE", "/api/probes?id=" + enc_b).status, 204);
    EXPECT_EQ(listed("enc-b")["revoked"], "true");
    // For root hard=1 removes the agent itself: it leaves the listing, and its stream leaves
    // beta's fleet view.
    EXPECT_EQ(call("root", "DELETE", "/api/probes?hard=1&id=" + enc_b).status, 204);
    EXPECT_TRUE(listed("enc-b").empty());
    EXPECT_THAT(column("bruno", "/api/fleet", "fleet", "probe"), ElementsAre());
}

TEST_F(ApiE2E, OnlyTheAdministratorReleasesAMachineBinding) {
    const std::string target = "/api/probes?id=" + ids_["enc-a"];
    // SetUp bound enc-a to machine-a, so the right token from another machine is a conflict. The
    // same request succeeds further down, once the binding has been released.
    EXPECT_EQ(ingest(tokens_["enc-a"], "machine-z", "udp-a"), 409);

    const HttpResponse refused = call("ana", "PATCH", target, R"({"rebind":true})");
    EXPECT_EQ(refused.status, 403);
    EXPECT_EQ(refused.Header("content-type"), "text/plain; charset=utf-8");
    // The refused request left the binding in place.
    EXPECT_EQ(listed("enc-a")["machine_source"], "\"dmi\"");
    // Only true is a valid value for rebind; false is a bad request, not a request to do nothing.
    EXPECT_EQ(call("root", "PATCH", target, R"({"rebind":false})").status, 400);

    EXPECT_EQ(call("root", "PATCH", target, R"({"rebind":true})").status, 204);
    const auto released = listed("enc-a");
    // count is used because the keys must be gone, not merely empty; a const map has no operator[]
    // either.
    EXPECT_EQ(released.count("machine_source"), 0u);
    EXPECT_EQ(released.count("machine_bound_at"), 0u);
    // After the release the next machine to report takes the binding, here the one refused at the
    // start.
    EXPECT_EQ(ingest(tokens_["enc-a"], "machine-z", "udp-a"), 200);
    // operator[] on the returned map gives "" for a missing key, so this expects no
    // machine_conflicts field; a present value would be non-empty JSON text.
    EXPECT_EQ(listed("enc-a")["machine_conflicts"], "");

    EXPECT_EQ(call("root", "PATCH", "/api/probes?id=00000000-0000-0000-0000-000000000000",
                   R"({"rebind":true})")
                  .body,
              "agente no encontrado o revocado\n");
}

// Walks a maintenance window through its life: refused for another tenant's agent, refused for bad
// times, scheduled, running, then ended. The refused requests come first, so that the windows
// listed later are just the two created here.
TEST_F(ApiE2E, MaintenanceWindowsStayInsideTheTenant) {
    const std::string enc_a = ids_["enc-a"];
    const std::string enc_b = ids_["enc-b"];
    // Builds the request body from offsets relative to the time of the call. The spaces around the
    // note are there to show that it is stored trimmed.
    auto window = [](const std::string& probe, platform::Duration start, platform::Duration end) {
        return R"({"probe_id":")" + probe + R"(","starts_at":")" + nowPlus(start) +
               R"(","ends_at":")" + nowPlus(end) + R"(","note":"  cambio de encoder "})";
    };

    const HttpResponse foreign = call("ana", "POST", "/api/maintenance", window(enc_b, 1h, 2h));
    EXPECT_EQ(foreign.status, 404);
    EXPECT_EQ(foreign.body, "agente no encontrado\n");
    // root sees every tenant's windows, so an empty list means the refused request stored nothing.
    EXPECT_THAT(column("root", "/api/maintenance", "maintenance", "id"), ElementsAre());

    // Ten minutes back is refused, while the window created below may start one minute back: a
    // small delay between filling in the form and sending it is tolerated.
    EXPECT_EQ(call("ana", "POST", "/api/maintenance", window(enc_a, -10min, 1h)).body,
              "una ventana no puede empezar en el pasado: sacaría del SLA cortes que ya "
              "ocurrieron\n");
    EXPECT_EQ(call("ana", "POST", "/api/maintenance", window(enc_a, 2h, 1h)).status, 400);
    // The start is valid and the end is exactly 40 days after it, so the length alone is what gets
    // refused.
    EXPECT_EQ(call("ana", "POST", "/api/maintenance", window(enc_a, 1h, 1h + 40 * 24h)).status,
              400);
    // An agent id that is not a valid id answers 500, unlike a well-formed foreign one, which
    // answers 404.
    EXPECT_EQ(call("ana", "POST", "/api/maintenance", window("", 1h, 2h)).status, 500);

    const HttpResponse scheduled = call("ana", "POST", "/api/maintenance", window(enc_a, 1h, 2h));
    ASSERT_EQ(scheduled.status, 201) << scheduled.body;
    const auto created = platform::JsonDocument::Parse(scheduled.body);
    const platform::JsonObject object = *created->Root().Object();
    const std::string scheduled_id = *object.Find("id")->String();
    EXPECT_EQ(*object.Find("tenant")->String(), "acme");
    EXPECT_EQ(*object.Find("probe")->String(), "enc-a");
    EXPECT_EQ(*object.Find("note")->String(), "cambio de encoder");
    // created_by comes from the session; the request body does not carry it.
    EXPECT_EQ(*object.Find("created_by")->String(), "ana");

    // Starting a minute ago makes this window already active, which the second half of the test
    // needs.
    const HttpResponse running = call("root", "POST", "/api/maintenance", window(enc_a, -1min, 1h));
    ASSERT_EQ(running.status, 201) << running.body;
    const std::string running_id =
        *platform::JsonDocument::Parse(running.body)->Root().Object()->Find("id")->String();

    // The other tenant neither sees the windows nor can end one whose id it knows.
    EXPECT_THAT(column("bruno", "/api/maintenance", "maintenance", "id"), ElementsAre());
    const HttpResponse foreign_end = call("bruno", "DELETE", "/api/maintenance?id=" + scheduled_id);
    EXPECT_EQ(foreign_end.status, 404);
    EXPECT_EQ(foreign_end.body, "ventana no encontrada\n");
    // Compared without order, since only which windows are listed matters here.
    EXPECT_THAT(column("ana", "/api/maintenance?probe=" + enc_a, "maintenance", "id"),
                UnorderedElementsAre("\"" + scheduled_id + "\"", "\"" + running_id + "\""));

    // Ending a scheduled window removes it; ending a running one cuts it to now, once.
    EXPECT_EQ(call("ana", "DELETE", "/api/maintenance?id=" + scheduled_id).status, 204);
    const platform::Time before_cut = platform::SystemClock().Now();
    EXPECT_EQ(call("ana", "DELETE", "/api/maintenance?id=" + running_id).status, 204);
    // One remaining entry shows that the scheduled window was removed while the running one is
    // kept as a record.
    const auto ends = column("ana", "/api/maintenance", "maintenance", "ends_at");
    ASSERT_EQ(ends.size(), 1u);
    // Strips the JSON quotes that column() leaves around a string.
    const auto ended_at = platform::ParseRFC3339(ends[0].substr(1, ends[0].size() - 2));
    ASSERT_TRUE(ended_at);
    EXPECT_LT(platform::SystemClock().Now() - *ended_at, 30s);
    EXPECT_GT(*ended_at - before_cut, -5s);
    // A window that has ended is final: the second request is a conflict, not a repeat that
    // succeeds.
    const HttpResponse again = call("ana", "DELETE", "/api/maintenance?id=" + running_id);
    EXPECT_EQ(again.status, 409);
    EXPECT_EQ(again.body, "esa ventana ya terminó: no se modifica (cambiaría un SLA ya medido)\n");

    // A filter that is not an agent id is an error, not an empty list.
    EXPECT_EQ(call("ana", "GET", "/api/maintenance?probe=nope").status, 500);
    EXPECT_EQ(call("ana", "PATCH", "/api/maintenance").status, 405);
}

}  // namespace
}  // namespace telvora::e2e
