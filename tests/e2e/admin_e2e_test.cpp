// The administration subcommands through the built binary: their reports, errors and exit
// statuses against a real database, looked at directly through a pool beside them.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>

#include "internal/platform/crypto.h"
#include "internal/platform/pg/pg.h"
#include "tests/e2e/harness.h"
#include "tests/support/pgtest.h"

namespace telvora::e2e {
namespace {

namespace pg = platform::pg;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// Lower-case hexadecimal, as PostgreSQL prints a uuid. It has no capture group, so a pattern that
// embeds it keeps its own group numbers.
const std::string kUuid = "[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}";

// Each command runs to its end before the test goes on, so what one command leaves for the next is
// in the database. pool_ reads and edits the same database directly, to check what the reports do
// not show and to set up states such as a revoked agent.
class AdminCommands : public pgtest::DatabaseTest {
protected:
    void SetUp() override {
        DatabaseTest::SetUp();
        // A skip or fatal failure in the base SetUp only returns from that function, so it has to
        // be checked here before Dsn() is used.
        if (IsSkipped() || HasFatalFailure()) {
            return;
        }
        auto pool = pg::Pool::Open(Dsn(), {.max_conns = 1});
        ASSERT_TRUE(pool) << pool.error().Text();
        pool_ = std::move(*pool);
    }
    void TearDown() override {
        // Reverse order of SetUp: the connection goes first, since PostgreSQL normally refuses to
        // drop a database that still has sessions. GoogleTest calls TearDown after a failed or
        // skipped SetUp too, and resetting a null pool_ does nothing.
        pool_.reset();
        DatabaseTest::TearDown();
    }

    // Runs telvora with the test database in TELVORA_DB and a fixed local zone of UTC-3.
    RunResult run(const std::vector<std::string>& args) {
        // In a POSIX TZ string the name stands in angle brackets and the number counts hours west,
        // so 3 means UTC-3. The form has no DST rule and needs no time zone database.
        return RunTelvora(args, {{"TELVORA_DB", Dsn()}, {"TZ", "<-03>3"}});
    }

    // Runs a command that must succeed and returns its standard output.
    std::string ok(const std::vector<std::string>& args) {
        // Standard error must be empty as well, so a warning beside a zero status also fails the
        // test. args must hold at least the command name, which labels the failures.
        const RunResult result = run(args);
        EXPECT_EQ(result.status, 0) << args.front() << ": " << result.err;
        EXPECT_EQ(result.err, "") << args.front();
        return result.out;
    }

    // Returns the first column of the row as text, which is why the queries cast counts, ids and
    // booleans with ::text. NULL and a failed query come back as the markers <null> and <error>,
    // so a comparison fails visibly instead of matching by accident.
    std::string text(std::string_view sql, const std::vector<pg::Param>& params = {}) {
        auto row = pool_->QueryRow(platform::Context::Background(), sql, params);
        EXPECT_TRUE(row) << row.error().Text();
        return row ? row->Get<std::optional<std::string>>(0)->value_or("<null>") : "<error>";
    }

    void exec(std::string_view sql, const std::vector<pg::Param>& params = {}) {
        auto done = pool_->Exec(platform::Context::Background(), sql, params);
        // ASSERT_TRUE leaves only exec; the calling test continues after the recorded failure.
        ASSERT_TRUE(done) << done.error().Text();
    }

    // Enrols an agent and returns the token it printed.
    std::string enrol(const std::string& tenant, const std::string& name) {
        const std::string out = ok({"agent-add", "-tenant", tenant, name});
        std::smatch match;
        // The newlines and the two-space indent pick the line where the token stands alone, not
        // its second copy inside the sample command. Group 1 leaves that padding out.
        const std::regex token("\n  ([0-9a-f]{64})\n");
        EXPECT_TRUE(std::regex_search(out, match, token)) << out;
        return match.str(1);
    }

    // Joins the hashes in id order into one string, so comparing two calls shows whether any agent
    // of that name, in whichever tenant, has changed its token.
    std::string hashes(const std::string& name) {
        return text("SELECT string_agg(token_hash, ',' ORDER BY id) FROM probes WHERE name = $1",
                    {name});
    }

    // Null until SetUp has opened it.
    std::unique_ptr<pg::Pool> pool_;
};

TEST_F(AdminCommands, TenantAndAgentEnrolment) {
    // The connection string comes from -db here and from TELVORA_DB alone in the repeat below.
    // That repeat must print the same id, so adding an existing tenant succeeds and returns the
    // one already there.
    const std::string created = ok({"tenant-add", "-db", Dsn(), "acme"});
    std::smatch match;
    ASSERT_TRUE(std::regex_match(created, match,
                                 std::regex("tenant \"acme\" listo \\(id (" + kUuid + ")\\)\n")))
        << created;
    EXPECT_EQ(ok({"tenant-add", "acme"}), created);

    const std::string out = ok({"agent-add", "-tenant", "acme", "cam 1"});
    ASSERT_TRUE(std::regex_search(out, match, std::regex("[0-9a-f]{64}"))) << out;
    const std::string token = match.str();
    // The token found above is placed in both spots, so the sample command has to carry the very
    // token that was announced.
    EXPECT_EQ(out,
              "agente \"cam 1\" enrolado en el tenant \"acme\".\n\n"
              "token (guardalo — no se vuelve a mostrar):\n  " +
                  token +
                  "\n\n"
                  "en el agente:\n"
                  "  senrika -web :8080 -hub <URL-del-central> -hub-token " +
                  token + " -agent-name cam 1 ...\n");
    // The table keeps the SHA-256 of the token in hexadecimal. No WHERE is needed while a single
    // agent exists.
    EXPECT_EQ(text("SELECT token_hash FROM probes"), platform::Sha256Hex(token));

    // Names are not unique within a tenant: the second enrolment adds a row with its own token and
    // leaves the first in place.
    EXPECT_NE(enrol("acme", "cam 1"), token);
    EXPECT_EQ(text("SELECT count(*)::text FROM probes WHERE name = 'cam 1'"), "2");

    // probe-add is another name for agent-add. An unknown tenant is an error and is not created on
    // the way.
    const RunResult unknown = run({"probe-add", "-tenant", "ghost", "cam"});
    EXPECT_EQ(unknown.status, 1);
    EXPECT_EQ(unknown.err, "error: tenant \"ghost\" no existe\n");
    EXPECT_EQ(unknown.out, "");
}

TEST_F(AdminCommands, Listing) {
    EXPECT_EQ(ok({"agent-ls"}), "(sin agentes)\n");
    // Tenants and agents are created in a different order from the one expected in the listing,
    // where acme precedes zeta and cámara precedes the encoder.
    ok({"tenant-add", "zeta"});
    ok({"tenant-add", "acme"});
    enrol("zeta", "cam");
    enrol("acme", "encoder-de-la-planta-norte");
    enrol("acme", "cámara");
    // At UTC-3 this is 11:07:59; the listing shows 11:07, so seconds are cut off, not rounded.
    exec("UPDATE probes SET last_seen_at = '2024-03-05T14:07:59Z' WHERE name = 'cámara'");
    exec("UPDATE probes SET revoked_at = now() WHERE name = 'cam'");
    // The ids differ from run to run, so the expected text looks them up by name, which works
    // because the three names here are distinct.
    const auto id = [&](const char* name) {
        return text("SELECT id::text FROM probes WHERE name = $1", {name});
    };

    const std::string listing = ok({"agent-ls"});
    // Padding counts characters, not bytes: cámara takes 7 bytes in UTF-8, yet its status starts
    // in the same column as cam's. A name longer than the column is printed whole and pushes the
    // rest to the right.
    EXPECT_EQ(listing, id("cámara") +
                           "  cámara                  activa     visto:2024-03-05 11:07  [acme]\n" +
                           id("encoder-de-la-planta-norte") +
                           "  encoder-de-la-planta-norte  activa     visto:nunca  [acme]\n" +
                           id("cam") +
                           "  cam                     revocada   visto:nunca  [zeta]\n");
    EXPECT_EQ(ok({"probe-ls"}), listing);

    EXPECT_EQ(ok({"agent-ls", "-tenant", "zeta"}),
              id("cam") + "  cam                     revocada   visto:nunca  [zeta]\n");
    const RunResult unknown = run({"agent-ls", "-tenant", "ghost"});
    EXPECT_EQ(unknown.status, 1);
    EXPECT_EQ(unknown.err, "error: tenant \"ghost\" no existe\n");
}

// Any dashboard user can name an agent: the listing must not let a name move the cursor, clear
// the screen or start a line of its own on the operator's terminal.
TEST_F(AdminCommands, ListingEscapesControlCharacters) {
    ok({"tenant-add", "acme\tcorp"});
    enrol("acme\tcorp", "cam\x1b[2J\nfalso  activa");
    const std::string id = text("SELECT id::text FROM probes");
    // A name with control characters is printed in quotes with escapes, while the plain names in
    // the Listing test appear bare. The whole output is compared, so one raw escape byte or
    // newline would fail.
    EXPECT_EQ(
        ok({"agent-ls"}),
        id + "  \"cam\\x1b[2J\\nfalso  activa\"  activa     visto:nunca  [\"acme\\tcorp\"]\n");
}

TEST_F(AdminCommands, RemoveRevokesEveryMatchThenDeletes) {
    ok({"tenant-add", "acme"});
    ok({"tenant-add", "beta"});
    // Two agents share the name to be removed; camara, which begins with it, and the cam of
    // another tenant must both stay untouched.
    enrol("acme", "cam");
    enrol("acme", "cam");
    enrol("acme", "camara");
    enrol("beta", "cam");

    EXPECT_EQ(ok({"agent-rm", "-tenant", "acme", "cam"}),
              "2 agente(s) \"cam\" dada(s) de baja (conserva historial) en el tenant \"acme\"\n");
    EXPECT_EQ(
        text("SELECT string_agg(t.name || '/' || p.name || '=' || (p.revoked_at IS NOT NULL), "
             "',' ORDER BY t.name, p.name, p.revoked_at) FROM probes p JOIN tenants t ON "
             "t.id = p.tenant_id"),
        "acme/cam=true,acme/cam=true,acme/camara=false,beta/cam=false");

    // The first removal only marked the rows as revoked, and revoked agents no longer count as a
    // match, so a repeat is an error.
    const RunResult again = run({"probe-rm", "-tenant", "acme", "cam"});
    EXPECT_EQ(again.status, 1);
    EXPECT_EQ(again.err, "error: no hay agente \"cam\" para dar de baja en el tenant \"acme\"\n");

    // With -hard revoked agents do match, so the two rows from before are deleted. The two left
    // are acme's camara and beta's cam.
    EXPECT_EQ(ok({"agent-rm", "-tenant", "acme", "-hard", "cam"}),
              "2 agente(s) \"cam\" eliminada(s) con su historial en el tenant \"acme\"\n");
    EXPECT_EQ(text("SELECT count(*)::text FROM probes"), "2");

    const RunResult gone = run({"agent-rm", "-hard", "-tenant", "acme", "cam"});
    EXPECT_EQ(gone.status, 1);
    EXPECT_EQ(gone.err, "error: no hay agente \"cam\" para eliminar en el tenant \"acme\"\n");
}

TEST_F(AdminCommands, RotateNeedsExactlyOneActiveAgent) {
    ok({"tenant-add", "acme"});
    ok({"tenant-add", "beta"});
    // The token of the first agent is kept because its hash is the way to tell the two rows named
    // cam apart later.
    const std::string old_token = enrol("acme", "cam");
    enrol("acme", "cam");
    const std::string before = hashes("cam");

    const RunResult ambiguous = run({"agent-rotate", "-tenant", "acme", "cam"});
    EXPECT_EQ(ambiguous.status, 1);
    EXPECT_EQ(ambiguous.err,
              "error: hay 2 agentes activos llamados \"cam\"; rotá desde el dashboard (por id) "
              "para elegir\n");
    // The refused rotation must leave both hashes as they were.
    EXPECT_EQ(hashes("cam"), before);

    const RunResult elsewhere = run({"agent-rotate", "-tenant", "beta", "cam"});
    EXPECT_EQ(elsewhere.status, 1);
    EXPECT_EQ(elsewhere.err, "error: no hay agente activo \"cam\" en el tenant \"beta\"\n");

    // With the other one revoked, the remaining active agent is rotated.
    exec("UPDATE probes SET revoked_at = now() WHERE token_hash <> $1",
         {platform::Sha256Hex(old_token)});
    // A machine id is set so that the checks below can see that rotation replaces the hash within
    // the same row: the row found by the new token still has m-1, and none is left with the old
    // hash.
    exec("UPDATE probes SET machine_id = 'm-1' WHERE token_hash = $1",
         {platform::Sha256Hex(old_token)});
    const std::string out = ok({"probe-rotate", "-tenant", "acme", "cam"});
    std::smatch match;
    ASSERT_TRUE(std::regex_search(out, match, std::regex("[0-9a-f]{64}"))) << out;
    const std::string token = match.str();
    EXPECT_EQ(out,
              "token de \"cam\" rotado — el viejo dejó de funcionar.\n\n"
              "token nuevo (guardalo, no se vuelve a mostrar):\n  " +
                  token +
                  "\n\n"
                  "re-provisioná el agente con ese token (mismo -agent-name cam).\n");
    EXPECT_EQ(
        text("SELECT machine_id FROM probes WHERE token_hash = $1", {platform::Sha256Hex(token)}),
        "m-1");
    EXPECT_EQ(text("SELECT count(*)::text FROM probes WHERE token_hash = $1",
                   {platform::Sha256Hex(old_token)}),
              "0");
}

TEST_F(AdminCommands, SetRebindReleasesTheMachine) {
    ok({"tenant-add", "acme"});
    enrol("acme", "cam");
    // Fills the columns that -rebind must clear, so the check for NULL, NULL and 0 below cannot
    // pass on values that were already there.
    exec("UPDATE probes SET machine_id = 'm-1', machine_source = 'dmi', machine_conflicts = 2");

    const RunResult nothing = run({"agent-set", "-tenant", "acme", "cam"});
    EXPECT_EQ(nothing.status, 1);
    EXPECT_EQ(nothing.err, "error: nada que cambiar: pasá -rebind\n");

    EXPECT_EQ(ok({"probe-set", "-tenant", "acme", "-rebind", "cam"}),
              "agente \"cam\" sin máquina vinculada: el próximo reporte fija la nueva.\n");
    // format() prints a boolean as t or f, whereas a ::text cast, used in other tests here, gives
    // true or false.
    EXPECT_EQ(text("SELECT format('%s %s %s', machine_id IS NULL, machine_source IS NULL, "
                   "machine_conflicts) FROM probes"),
              "t t 0");

    // A second active agent of the same name makes the target ambiguous, and the command refuses
    // to choose, as agent-rotate does.
    enrol("acme", "cam");
    const RunResult ambiguous = run({"agent-set", "-tenant", "acme", "-rebind", "cam"});
    EXPECT_EQ(ambiguous.status, 1);
    EXPECT_EQ(ambiguous.err,
              "error: hay 2 agentes activos llamados \"cam\"; gestionalos desde el dashboard (por "
              "id)\n");
    const RunResult missing = run({"agent-set", "-tenant", "acme", "-rebind", "otro"});
    EXPECT_EQ(missing.status, 1);
    EXPECT_EQ(missing.err, "error: no hay agente activo \"otro\" en el tenant \"acme\"\n");
}

TEST_F(AdminCommands, UserAdd) {
    ok({"tenant-add", "acme"});

    // Without -role a user with a tenant becomes a viewer, and without -pass a password of 12
    // characters is generated and printed.
    const std::string viewer = ok({"user-add", "-tenant", "acme", "ana"});
    std::smatch match;
    ASSERT_TRUE(std::regex_match(viewer, match,
                                 std::regex("usuario \"ana\" creado \\(rol viewer, tenant acme\\)\n"
                                            "clave generada: ([A-Za-z0-9_-]{12})\n")))
        << viewer;
    // A bcrypt hash contains a random salt, so it cannot be recomputed and compared like the token
    // hashes; the printed password is verified against it.
    EXPECT_TRUE(platform::BcryptVerify(match.str(1),
                                       text("SELECT pass_hash FROM users WHERE username = 'ana'")));
    EXPECT_EQ(text("SELECT format('%s %s', t.name, u.role) FROM users u JOIN tenants t ON "
                   "t.id = u.tenant_id WHERE username = 'ana'"),
              "acme viewer");

    // With neither -tenant nor -role the user becomes a global admin, stored with a NULL
    // tenant_id.
    EXPECT_EQ(ok({"user-add", "-pass", "secreto-largo", "root"}),
              "usuario \"root\" creado (rol admin, admin global)\n");
    EXPECT_TRUE(platform::BcryptVerify(
        "secreto-largo", text("SELECT pass_hash FROM users WHERE username = 'root'")));
    EXPECT_EQ(text("SELECT (tenant_id IS NULL)::text FROM users WHERE username = 'root'"), "true");

    // The role is reported exactly as typed, capital included. StartsWith leaves room for further
    // output after this line.
    EXPECT_THAT(ok({"user-add", "-tenant", "acme", "-role", "Jefe", "-pass", "x", "beto"}),
                StartsWith("usuario \"beto\" creado (rol Jefe, tenant acme)\n"));

    // ana belongs to acme and this call names no tenant, yet it collides: usernames are unique
    // across tenants. The message passes on the constraint's name but must not repeat the password
    // given.
    const RunResult duplicate = run({"user-add", "-pass", "otra-clave", "ana"});
    EXPECT_EQ(duplicate.status, 1);
    EXPECT_THAT(duplicate.err, StartsWith("error: "));
    EXPECT_THAT(duplicate.err, HasSubstr("users_username_key"));
    EXPECT_THAT(duplicate.err, Not(HasSubstr("otra-clave")));

    const RunResult unknown = run({"user-add", "-tenant", "ghost", "eva"});
    EXPECT_EQ(unknown.status, 1);
    EXPECT_EQ(unknown.err, "error: tenant \"ghost\" no existe\n");
    EXPECT_EQ(unknown.out, "");
    // ana, root and beto: neither the duplicate nor the unknown tenant left a row behind.
    EXPECT_EQ(text("SELECT count(*)::text FROM users"), "3");
}

// Usage errors come before the store is opened: with no connection string anywhere they still
// win over the missing-DSN error.
TEST(AdminUsage, ArgumentsAreCheckedFirst) {
    struct Case {
        std::vector<std::string> args;
        std::string err;
    };
    // The last two rows have complete arguments and so get as far as the missing connection
    // string. An alias shows the usage of the main command, as probe-add does here.
    const Case cases[] = {
        {{"tenant-add"}, "uso: telvora tenant-add -db <dsn> <nombre>"},
        {{"agent-add", "cam"}, "uso: telvora agent-add -db <dsn> -tenant <nombre> <nombre-agente>"},
        {{"probe-add", "-tenant", "acme"},
         "uso: telvora agent-add -db <dsn> -tenant <nombre> <nombre-agente>"},
        {{"agent-rm", "cam"},
         "uso: telvora agent-rm -db <dsn> -tenant <n> [-hard] <nombre-agente>"},
        {{"agent-rotate", "-tenant", "acme"},
         "uso: telvora agent-rotate -db <dsn> -tenant <n> <nombre-agente>"},
        {{"agent-set", "cam"},
         "uso: telvora agent-set -db <dsn> -tenant <n> [-rebind] <nombre-agente>"},
        {{"agent-set", "-tenant", "acme", "cam"}, "nada que cambiar: pasá -rebind"},
        {{"user-add", "-tenant", "acme"},
         "uso: telvora user-add -db <dsn> [-tenant <n>] [-role <r>] [-pass <clave>] <usuario>"},
        {{"tenant-add", "acme"},
         "falta el DSN de Postgres: pasar -db o setear TELVORA_DB (rol de la app, no "
         "superusuario)"},
        {{"agent-ls"},
         "falta el DSN de Postgres: pasar -db o setear TELVORA_DB (rol de la app, no "
         "superusuario)"},
    };
    for (const Case& c : cases) {
        const RunResult result = RunTelvora(c.args, {{"TELVORA_DB", ""}});
        EXPECT_EQ(result.status, 1) << c.args.front();
        EXPECT_EQ(result.err, "error: " + c.err + "\n") << c.args.front();
        EXPECT_EQ(result.out, "") << c.args.front();
    }
}

TEST(AdminUsage, OptionErrorsAndHelp) {
    // An unknown option exits with status 2, against 1 for the errors above, and prints the option
    // help under the main name agent-add.
    const RunResult bad = RunTelvora({"probe-add", "-nope", "x"}, {{"TELVORA_DB", ""}});
    EXPECT_EQ(bad.status, 2);
    EXPECT_THAT(bad.err, HasSubstr("-nope"));
    EXPECT_THAT(bad.err, HasSubstr("Usage of agent-add:\n"));
    EXPECT_THAT(bad.err, HasSubstr("nombre del tenant al que pertenece el agente"));

    struct Case {
        std::string command;
        // Fragments looked for anywhere in the help, so their order and the options between them
        // are not fixed.
        std::vector<std::string> help_texts;
    };
    const Case cases[] = {
        {"tenant-add", {"  -db string\n    \tDSN de Postgres\n"}},
        {"agent-ls", {"tenant a listar (vacío = todas)"}},
        {"agent-rm",
         {"  -hard\n    \tELIMINAR (borra el historial, cascadea) en vez de dar de baja\n",
          "tenant del agente"}},
        {"agent-rotate", {"tenant del agente"}},
        {"agent-set",
         {"soltar la máquina a la que está vinculado (cambio de hardware); el próximo reporte fija "
          "la nueva"}},
        {"user-add",
         {"tenant del usuario (vacío = admin global, ve toda la flota)",
          "admin | viewer (default: admin sin tenant, viewer con tenant)",
          "clave (si se omite, se genera una y se muestra)"}},
    };
    for (const Case& c : cases) {
        // Both spellings count as success with status 0, though the help goes to standard error.
        for (const char* help : {"-h", "-help"}) {
            const RunResult result = RunTelvora({c.command, help}, {{"TELVORA_DB", ""}});
            EXPECT_EQ(result.status, 0) << c.command;
            EXPECT_THAT(result.err, StartsWith("Usage of " + c.command + ":\n")) << c.command;
            for (const std::string& text : c.help_texts) {
                EXPECT_THAT(result.err, HasSubstr(text)) << c.command;
            }
        }
    }
}

}  // namespace
}  // namespace telvora::e2e
