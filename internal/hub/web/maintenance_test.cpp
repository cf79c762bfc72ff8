// /api/maintenance over the fake store: the body rules (limit, types, the note cut on a
// character boundary), the store's errors as the operator's texts, and the method table.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/hub/web/fixture_for_test.h"
#include "internal/platform/pg/pg.h"

namespace telvora::hub::web {
namespace {

using namespace std::chrono_literals;
using testing::ApiTest;
using testing::kAdmin;
using testing::kViewer;

using MaintenanceApiTest = ApiTest;

// A POST body for agent p1 from an hour from now, lasting an hour, with note.
std::string windowBody(std::string_view note, std::string_view probe = "p1") {
    // Both texts go through JsonQuote, so a note or agent with tabs, newlines or quotes still
    // gives valid JSON. The end time is written with the offset -00:00 instead of Z, so each test
    // that posts this body also needs the parser to accept a numeric offset.
    return R"({"probe_id":)" + platform::JsonQuote(probe) +
           R"(,"starts_at":"2026-01-01T01:00:00Z","ends_at":"2026-01-01T02:00:00-00:00",)"
           R"("note":)" +
           platform::JsonQuote(note) + "}";
}

TEST_F(MaintenanceApiTest, ListsTheLastSevenDaysForTheUserAndAgent) {
    // With the parameter given twice, the first value counts: p1 reaches the store and p2 is
    // dropped.
    const auto empty = call(kViewer, "GET", "/api/maintenance?probe=p1&probe=p2");
    EXPECT_EQ(empty.Status(), 200);
    EXPECT_EQ(empty.Header("Content-Type"), "application/json; charset=utf-8");
    // No windows gives an empty array rather than null or a missing key.
    EXPECT_EQ(empty.Body(), "{\"maintenance\":[]}\n");
    EXPECT_EQ(store_.last.op, "ListMaintenance");
    EXPECT_EQ(store_.last.user.Username, "ana");
    EXPECT_EQ(store_.last.id, "p1");
    // The fake keeps the length of the listed period in its timeout field: 7 days × 24 hours =
    // 168h.
    EXPECT_EQ(store_.last.timeout, 168h);

    const platform::Time t = clock_.Now();
    // The agent, the note and the author are left empty on purpose, to see which keys disappear
    // from the answer.
    store_.windows = {{.ID = "w1",
                       .Tenant = "acme",
                       .ProbeID = "",
                       .Probe = "",
                       .StartsAt = t,
                       .EndsAt = t + 1h,
                       .Note = "",
                       .CreatedBy = "",
                       .CreatedAt = t}};
    // The window has no probe_id, probe, note or created_by key, because empty texts are left out.
    // The three times stay, in RFC 3339 form.
    EXPECT_EQ(call(kAdmin, "GET", "/api/maintenance").Body(),
              R"({"maintenance":[{"id":"w1","tenant":"acme","starts_at":")" +
                  platform::FormatRFC3339(t) + R"(","ends_at":")" +
                  platform::FormatRFC3339(t + 1h) + R"(","created_at":")" +
                  platform::FormatRFC3339(t) + "\"}]}\n");

    // A store error on the list is passed on word for word as plain text with a newline added,
    // under a 500.
    store_.store_error = platform::Error::New("ERROR: invalid input syntax for type uuid");
    const auto failed = call(kAdmin, "GET", "/api/maintenance?probe=nope");
    EXPECT_EQ(failed.Status(), 500);
    EXPECT_EQ(failed.Body(), "ERROR: invalid input syntax for type uuid\n");
}

TEST_F(MaintenanceApiTest, CreatesTheWindowWithTrimmedAgentAndNote) {
    // The spaces, the tab and the newline travel as JSON escapes, so the trimming happens on the
    // decoded texts and not on the raw body.
    const auto created =
        call(kViewer, "POST", "/api/maintenance", windowBody("  cambio de encoder \n", " p1\t"));
    EXPECT_EQ(created.Status(), 201);
    EXPECT_EQ(store_.last.op, "CreateMaintenance");
    EXPECT_EQ(store_.last.user.Username, "ana");
    EXPECT_EQ(store_.last.id, "p1");
    // The fake records the note in its name field, here without the blanks around it.
    EXPECT_EQ(store_.last.name, "cambio de encoder");
    // 1767229200 is 2026-01-01T01:00:00Z and 1767232800 is one hour later, the two times written
    // in windowBody.
    EXPECT_EQ(store_.last.since, platform::TimeFromUnix(1'767'229'200));
    EXPECT_EQ(store_.last.until, platform::TimeFromUnix(1'767'232'800));
    EXPECT_EQ(created.Header("Content-Type"), "application/json; charset=utf-8");
    EXPECT_THAT(created.Body(),
                ::testing::StartsWith(R"({"id":"w1","tenant":"acme","probe_id":"p1",)"));
    EXPECT_THAT(created.Body(),
                ::testing::HasSubstr(R"("note":"cambio de encoder","created_by":"ana",)"));

    // Missing keys are zero values: the store decides (here it accepts).
    EXPECT_EQ(call(kAdmin, "POST", "/api/maintenance", "{}").Status(), 201);
    // An absent probe_id arrives as empty text and an absent starts_at as the zero time, so the
    // handler itself does not insist on either.
    EXPECT_EQ(store_.last.id, "");
    EXPECT_EQ(store_.last.since, platform::Time{});
}

// The limit counts bytes, not characters. A character that would straddle byte 500 is dropped
// whole, since half of it would leave invalid UTF-8, and the trim has to run after the cut.
TEST_F(MaintenanceApiTest, LongNotesAreCutTo500BytesOnACharacterBoundaryThenTrimmed) {
    struct Case {
        std::string name;
        std::string note;
        std::string want;
    };
    // In the second case the first 500 bytes are a space, 498 letters and a space, so only a trim
    // after the cut yields 498. In the third, é takes bytes 500 and 501 and is dropped, leaving
    // 499; in the fourth it takes 499 and 500 and stays. The four-byte character would end at 502,
    // so the note falls back to 498.
    const Case cases[] = {
        {"600 ascii bytes", std::string(600, 'a'), std::string(500, 'a')},
        {"spaces around the cut", std::string(1, ' ').append(498, 'b').append("  tail"),
         std::string(498, 'b')},
        {"two-byte character across the cut", std::string(499, 'c') + "é" + "zz",
         std::string(499, 'c')},
        {"two-byte character ending at the cut", std::string(498, 'd') + "é" + "zz",
         std::string(498, 'd') + "é"},
        {"four-byte character across the cut", std::string(498, 'e') + "📡", std::string(498, 'e')},
        {"exactly 500", std::string(500, 'f'), std::string(500, 'f')},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A note that is too long is shortened silently: the answer is still 201, not a refusal.
        EXPECT_EQ(call(kViewer, "POST", "/api/maintenance", windowBody(c.note)).Status(), 201);
        EXPECT_EQ(store_.last.name, c.want);
    }
}

TEST_F(MaintenanceApiTest, BadBodiesAre400) {
    // A valid body that the size cases pad with trailing spaces. JSON allows those, so only the
    // length decides between 400 and 201.
    const std::string fits = windowBody("");
    // These cover an empty body, text that is not JSON, an array in place of an object, a wrong
    // type or an unreadable time for each key, and one byte over the 16384 limit.
    const std::string bodies[] = {
        "",
        "window",
        "[]",
        R"({"probe_id":7})",
        R"({"starts_at":"mañana"})",
        R"({"ends_at":1767229200})",
        R"({"note":["a"]})",
        fits + std::string(16385 - fits.size(), ' '),
    };
    for (const std::string& body : bodies) {
        // Only the first 40 characters go into the trace, to keep the padded 16 KiB body out of a
        // failure message.
        SCOPED_TRACE(body.substr(0, 40));
        // Clearing the record makes the empty op below prove that this very body stopped before
        // the store.
        store_.last = {};
        const auto response = call(kViewer, "POST", "/api/maintenance", body);
        EXPECT_EQ(response.Status(), 400);
        EXPECT_EQ(response.Body(), "body inválido\n");
        EXPECT_EQ(response.Header("Content-Type"), "text/plain; charset=utf-8");
        EXPECT_EQ(store_.last.op, "");
    }
    // Exactly 16384 bytes still pass, so the limit is inclusive.
    EXPECT_EQ(
        call(kViewer, "POST", "/api/maintenance", fits + std::string(16384 - fits.size(), ' '))
            .Status(),
        201);
}

TEST_F(MaintenanceApiTest, StoreErrorsBecomeTheOperatorsTexts) {
    struct Case {
        std::string method;
        std::string target;
        platform::Error error;
        int status;
        std::string body;
    };
    const std::string post = "POST";
    // The sentinel lies under two layers of text, so the handler has to find it through the error
    // chain. The driver's wording must not show up in the answer.
    const platform::Error unknown = platform::Wrap(
        "pgstore", platform::Error::WithText("pg: commit outcome unknown: server closed the "
                                             "connection unexpectedly",
                                             platform::pg::ErrOutcomeUnknown));
    // The same store error reads differently by method. ErrNotFound means the agent on POST but
    // the window on DELETE, and ErrWindowPast is a 400 when creating but a 409 when ending. Errors
    // without a text of their own go out as they are, with a 500.
    const Case cases[] = {
        {post, "/api/maintenance", pgstore::ErrWindowPast, 400,
         "una ventana no puede empezar en el pasado: sacaría del SLA cortes que ya ocurrieron"},
        {post, "/api/maintenance", pgstore::ErrWindowSpan, 400,
         "la ventana tiene que terminar después de empezar y durar como mucho un mes (para más, "
         "pausá el monitoreo)"},
        {post, "/api/maintenance", pgstore::ErrNotFound, 404, "agente no encontrado"},
        {post, "/api/maintenance", platform::Wrap("pgstore", pgstore::ErrNotFound), 404,
         "agente no encontrado"},
        {post, "/api/maintenance", platform::Error::New("pgstore: sin conexión"), 500,
         "pgstore: sin conexión"},
        {"DELETE", "/api/maintenance?id=w1", pgstore::ErrNotFound, 404, "ventana no encontrada"},
        {"DELETE", "/api/maintenance?id=w1", pgstore::ErrWindowPast, 409,
         "esa ventana ya terminó: no se modifica (cambiaría un SLA ya medido)"},
        {"DELETE", "/api/maintenance?id=w1", platform::Error::New("pgstore: sin conexión"), 500,
         "pgstore: sin conexión"},
        // The connection was lost during the commit: the change may be in, so it is not called
        // a failure.
        {post, "/api/maintenance", unknown, 500, "no se pudo confirmar: revisá y reintentá"},
        {"DELETE", "/api/maintenance?id=w1", unknown, 500,
         "no se pudo confirmar: revisá y reintentá"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.method + " " + c.error.Text());
        store_.store_error = c.error;
        // The body is valid in each case, so a POST gets past the parsing and reaches the store's
        // error. The DELETE cases name their window in the query.
        const auto response = call(kViewer, c.method, c.target, windowBody("n"));
        EXPECT_EQ(response.Status(), c.status);
        EXPECT_EQ(response.Body(), c.body + "\n");
        EXPECT_EQ(response.Header("Content-Type"), "text/plain; charset=utf-8");
    }
}

TEST_F(MaintenanceApiTest, DeleteEndsTheWindowAndOtherMethodsAre405) {
    // As with the list, the first of two repeated parameters wins, so w-7 is ended and w-8 is not
    // touched.
    const auto ended = call(kViewer, "DELETE", "/api/maintenance?id=w-7&id=w-8");
    EXPECT_EQ(ended.Status(), 204);
    EXPECT_EQ(ended.Body(), "");
    EXPECT_EQ(store_.last.op, "EndMaintenance");
    EXPECT_EQ(store_.last.id, "w-7");
    EXPECT_EQ(store_.last.user.Username, "ana");

    // HEAD is refused like the others and is not treated as a GET. The empty op shows that the
    // refusal comes before the store is called.
    for (const char* method : {"PUT", "PATCH", "HEAD"}) {
        store_.last = {};
        const auto response = call(kAdmin, method, "/api/maintenance?id=w-7");
        EXPECT_EQ(response.Status(), 405) << method;
        EXPECT_EQ(response.Body(), "") << method;
        EXPECT_EQ(store_.last.op, "") << method;
    }
}

}  // namespace
}  // namespace telvora::hub::web
