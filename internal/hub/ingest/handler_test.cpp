/*
 * Drives IngestHandler against in-memory stores and checks each HTTP answer together with the
 * store calls behind it. An accepted request passes three store steps in order: resolve the
 * token's hash, bind the machine, ingest the batch. The single-request tests build a request with
 * post, run it through serve and read the trail that FakeIngestStore left. The budget tests share
 * one handler between threads and hold requests at a known point, inside Ingest with BlockingStore
 * or inside Read with ArrivingBody. There a test must wait until the held requests reach that
 * point before it sends the next one, and must release them before joining their threads.
 */
#include "internal/hub/ingest/handler.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/platform/pg/pg.h"

namespace telvora::hub::ingest {
namespace {

namespace http = platform::http;
using ::testing::ElementsAre;

// FakeIngestStore accepts any token, so a test can tell which one the handler took only by the
// hash recorded in calls.
const std::string kToken(64, 'a');
// The ID differs from the probe name inside kBatch ("enc"), so a recorded "p-1" can only come from
// the token lookup and not from the body.
const pgstore::Probe kProbe{"p-1", "t-1", "encoder", "acme"};

// Answers from settable outcomes and records every call, with whether its context was done.
class FakeIngestStore final : public IngestStore {
public:
    platform::Result<pgstore::Probe> ResolveProbe(const platform::Context& ctx,
                                                  std::string_view token_hash) override {
        // Recorded before the outcome is chosen, so a call that fails still counts: a failed
        // lookup leaves one entry, a failed binding two, a failed Ingest three.
        calls.push_back("resolve " + std::string(token_hash));
        // Sticky across the three steps: one done context in any call keeps it true.
        saw_done = saw_done || ctx.Done();
        if (resolve_error) {
            return *resolve_error;
        }
        return kProbe;
    }
    platform::Status BindMachine(const platform::Context& ctx,
                                 const pgstore::Probe& probe,
                                 const std::optional<event::Machine>& machine) override {
        // Reads "bind p-1 id=m1" when the batch names a machine and "bind p-1 none" when it does
        // not.
        calls.push_back("bind " + probe.ID + " " + (machine ? "id=" + machine->id : "none"));
        saw_done = saw_done || ctx.Done();
        return bind_error ? platform::Status(*bind_error) : platform::Status();
    }
    platform::Status Ingest(const platform::Context& ctx,
                            const pgstore::Probe& probe,
                            const event::Batch& batch,
                            const pgstore::AlertWrites* alerts) override {
        // The alerts suffix is written only for a non-null pointer, so "no observer" (no suffix)
        // and "an observer with nothing to untrack" (alerts=0) stay distinguishable.
        calls.push_back("ingest " + probe.ID + " events=" + std::to_string(batch.events.size()) +
                        (alerts != nullptr ? " alerts=" + std::to_string(alerts->Untracked.size())
                                           : std::string()));
        saw_done = saw_done || ctx.Done();
        return ingest_error ? platform::Status(*ingest_error) : platform::Status();
    }

    // An unset error means that step succeeds. A set one is returned on every call until the test
    // clears it.
    std::optional<platform::Error> resolve_error;
    std::optional<platform::Error> bind_error;
    std::optional<platform::Error> ingest_error;
    std::vector<std::string> calls;
    bool saw_done = false;
};

// Decides that every batch ends the alert of one stream, and keeps what it was told.
class RecordingObserver final : public Observer {
public:
    pgstore::AlertWrites Observe(const pgstore::Probe& probe, const event::Batch& batch) override {
        // Pairs the ID resolved from the token with the name the batch gives itself, hence "p-1
        // enc" for kBatch.
        seen.push_back(probe.ID + " " + batch.probe);
        pgstore::AlertWrites writes;
        // One entry per batch, so the alerts= count in the store's trail and the unstored counter
        // both count batches.
        writes.Untracked.push_back({probe.ID, "udp://a"});
        return writes;
    }
    void Unstored(const pgstore::AlertWrites& writes) override {
        // Adds entries, not calls: with one entry from each Observe, a value of 1 means one
        // decision was handed back whole.
        unstored += static_cast<int>(writes.Untracked.size());
    }
    std::vector<std::string> seen;
    int unstored = 0;
};

// The smallest batch that exercises every step: machine m1 shows up in the bind record and its
// single event as events=1 in the ingest record.
const std::string kBatch =
    R"({"probe":"enc","machine":{"id":"m1","source":"dmi"},"heartbeat":[],)"
    R"("events":[{"kind":"start","source":"a","at":"2026-09-25T17:47:23.5Z"}]})";

http::Request post(std::vector<std::string> authorization, std::string body) {
    http::Request request;
    request.SetMethod("POST");
    request.SetTarget("/api/v1/ingest");
    // One header line per element, in the given order, so a test can send none, one or several
    // Authorization headers.
    for (std::string& value : authorization) {
        request.AddHeader("Authorization", std::move(value));
    }
    request.SetBody(std::move(body));
    return request;
}

http::Response serve(FakeIngestStore& store, Observer* observer, http::Request request) {
    http::Response response;
    // No budget is passed here; the tests that need their own build the handler themselves. The
    // call is synchronous, so the store's trail is complete when serve returns.
    IngestHandler(store, observer)(request, response);
    return response;
}

TEST(IngestHandlerTest, AcceptsAStoredBatchAfterEveryCheck) {
    FakeIngestStore store;
    RecordingObserver observer;
    const http::Response response = serve(store, &observer, post({"Bearer " + kToken}, kBatch));
    EXPECT_EQ(response.Status(), 200);
    EXPECT_EQ(response.Header("Content-Type"), "application/json");
    EXPECT_EQ(response.Body(), "{\"accepted\":null}\n");
    // The observer's decision is stored with the batch, in its one call.
    EXPECT_THAT(store.calls, ElementsAre("resolve " + pgstore::HashToken(kToken), "bind p-1 id=m1",
                                         "ingest p-1 events=1 alerts=1"));
    EXPECT_THAT(observer.seen, ElementsAre("p-1 enc"));
    EXPECT_EQ(observer.unstored, 0);
    // The counterpart of the cancellation test below: an ordinary request must not hand the store
    // a context that is already done.
    EXPECT_FALSE(store.saw_done);

    // Without an observer the answer is the same, and a batch without a machine is still
    // checked.
    FakeIngestStore plain;
    // The text after the closing brace does not spoil the batch: the first JSON value is taken and
    // the rest is ignored. With no events the trail ends in events=0, and the null observer leaves
    // no alerts suffix.
    const http::Response unobserved =
        serve(plain, nullptr, post({"Bearer " + kToken}, R"({"heartbeat":[]} trailing)"));
    EXPECT_EQ(unobserved.Status(), 200);
    EXPECT_EQ(unobserved.Body(), "{\"accepted\":null}\n");
    EXPECT_THAT(plain.calls, ElementsAre("resolve " + pgstore::HashToken(kToken), "bind p-1 none",
                                         "ingest p-1 events=0"));
}

TEST(IngestHandlerTest, TokenIsTakenFromTheFirstBearerHeaderOnly) {
    struct Case {
        std::string_view name;
        std::vector<std::string> authorization;
        std::string token;  // empty: refused before any lookup
    };
    // The scheme must match as "Bearer " exactly, with its case and its space, and something must
    // remain after trimming. Trimming covers Unicode white space too, here U+00A0 and U+3000. Only
    // the first Authorization header counts: "Basic x" followed by a valid Bearer is still
    // refused.
    const Case cases[] = {
        {"no header", {}, ""},
        {"lower-case scheme", {"bearer " + kToken}, ""},
        {"no space", {"Bearer" + kToken}, ""},
        {"scheme alone", {"Bearer"}, ""},
        {"only spaces", {"Bearer    \t"}, ""},
        {"another scheme", {"Basic " + kToken}, ""},
        {"second header ignored", {"Basic x", "Bearer " + kToken}, ""},
        {"trailing spaces", {"Bearer " + kToken + "   "}, kToken},
        {"surrounding white space", {"Bearer \t " + kToken + "\u00A0\u3000"}, kToken},
        {"first of two", {"Bearer one", "Bearer two"}, "one"},
    };
    for (const Case& c : cases) {
        FakeIngestStore store;
        const http::Response response = serve(store, nullptr, post(c.authorization, kBatch));
        if (c.token.empty()) {
            EXPECT_EQ(response.Status(), 401) << c.name;
            EXPECT_EQ(response.Body(), "falta Authorization: Bearer <token>\n") << c.name;
            // A refusal for a missing token must cost no store call at all.
            EXPECT_TRUE(store.calls.empty()) << c.name;
        } else {
            EXPECT_EQ(response.Status(), 200) << c.name;
            // An ASSERT, because front() on an empty vector is undefined.
            ASSERT_FALSE(store.calls.empty()) << c.name;
            // Comparing hashes proves the exact characters taken: a single space left on the token
            // would give another hash.
            EXPECT_EQ(store.calls.front(), "resolve " + pgstore::HashToken(c.token)) << c.name;
        }
    }
}

TEST(IngestHandlerTest, FailuresInOrderWithTheirStatusAndText) {
    // Wraps none of the errors the handler knows, so its answer depends on the step: 503 from the
    // lookup, 500 from binding and from storing.
    const platform::Error broken = platform::Error::New("pgstore: el dato no se pudo leer");
    // Recognised by the wrapped ErrUnavailable. The text in front of it must not reach the agent,
    // which the exact body comparison below checks.
    const platform::Error unavailable =
        platform::Error::WithText("pg: connection refused", platform::pg::ErrUnavailable);
    // What a standby answers a write, with its SQLSTATE as the pool reports it.
    const platform::Error read_only = platform::Error::WithText(
        "ERROR: cannot execute INSERT in a read-only transaction (SQLSTATE 25006)",
        platform::Error::WithText("25006", platform::pg::ErrServer));
    // The batch may or may not have been stored, so the agent gets the same retry answer as for an
    // unavailable database, not a 500.
    const platform::Error commit_unknown = platform::Error::WithText(
        "pg: commit outcome unknown: server closed the connection unexpectedly",
        platform::pg::ErrOutcomeUnknown);
    const std::string retry = "base de datos no disponible: reintentá en unos segundos\n";
    // Well-formed JSON of kMaxBatchBytes plus 12 bytes (10 before the filler, 2 after), so only
    // its size can be the reason for the refusal.
    const std::string over_limit = "{\"probe\":\"" + std::string(kMaxBatchBytes, 'x') + "\"}";
    enum class Failing { kNone, kResolve, kBind, kIngest };
    struct Case {
        std::string_view name;
        std::string method;
        std::string body;
        Failing step;
        std::optional<platform::Error> error;
        int status;
        std::string text;
        std::size_t calls;  // store calls made before the answer
    };
    const std::string mismatch =
        "este token está vinculado a otro equipo: cada agente se instala con su propio token (si "
        "cambiaste el hardware, pedí que lo re-vinculen desde el dashboard del central)\n";
    const std::string update =
        "este agente necesita una versión que mande la huella del equipo: actualizalo "
        "(install.sh --update)\n";
    const std::string invalid = "batch inválido\n";
    // The calls column shows how far each request got: 0 for a wrong method, 1 when the lookup or
    // the body fails, 2 for the binding, 3 for storing. Body errors cost one call because the
    // token is resolved before the batch is judged.
    const Case cases[] = {
        {"GET", "GET", kBatch, Failing::kNone, {}, 405, "", 0},
        {"unknown token", "POST", kBatch, Failing::kResolve, pgstore::ErrUnknownAgent, 401,
         "agente no autorizado\n", 1},
        // A failed lookup is no verdict on the token: the agent is told to come back.
        {"lookup failed", "POST", kBatch, Failing::kResolve, broken, 503, retry, 1},
        {"lookup: database unavailable", "POST", kBatch, Failing::kResolve, unavailable, 503, retry,
         1},
        {"empty body", "POST", "", Failing::kNone, {}, 400, invalid, 1},
        {"malformed", "POST", "{\"probe\":", Failing::kNone, {}, 400, invalid, 1},
        {"wrong type",
         "POST",
         R"({"events":[{"metrics":{"cc_errors":-1}}]})",
         Failing::kNone,
         {},
         400,
         invalid,
         1},
        {"over 8 MiB", "POST", over_limit, Failing::kNone, {}, 400, invalid, 1},
        {"other machine", "POST", kBatch, Failing::kBind,
         platform::Wrap("pgstore", pgstore::ErrMachineMismatch), 409, mismatch, 2},
        {"no fingerprint", "POST", kBatch, Failing::kBind, pgstore::ErrNoFingerprint, 409, update,
         2},
        {"binding check failed", "POST", kBatch, Failing::kBind, broken, 500,
         "error al verificar el equipo\n", 2},
        {"binding check: read-only standby", "POST", kBatch, Failing::kBind, read_only, 503, retry,
         2},
        {"revoked before the binding check", "POST", kBatch, Failing::kBind,
         pgstore::ErrUnknownAgent, 401, "agente no autorizado\n", 2},
        {"storing failed", "POST", kBatch, Failing::kIngest, broken, 500, "error al persistir\n",
         3},
        {"storing: database unavailable", "POST", kBatch, Failing::kIngest, unavailable, 503, retry,
         3},
        {"storing: commit outcome unknown", "POST", kBatch, Failing::kIngest, commit_unknown, 503,
         retry, 3},
        {"revoked before storing", "POST", kBatch, Failing::kIngest, pgstore::ErrUnknownAgent, 401,
         "agente no autorizado\n", 3},
    };
    for (const Case& c : cases) {
        // A fresh store and observer per row keep the counts independent. The conditional that
        // follows picks the error field to fill; a kNone row falls through to ingest_error and
        // assigns it an empty optional, which changes nothing.
        FakeIngestStore store;
        (c.step == Failing::kResolve ? store.resolve_error
         : c.step == Failing::kBind  ? store.bind_error
                                     : store.ingest_error) = c.error;
        RecordingObserver observer;
        http::Request request = post({"Bearer " + kToken}, c.body);
        // Replaces the POST that post has set, for the one row that needs GET.
        request.SetMethod(c.method);
        const http::Response response = serve(store, &observer, std::move(request));
        EXPECT_EQ(response.Status(), c.status) << c.name;
        EXPECT_EQ(response.Body(), c.text) << c.name;
        EXPECT_EQ(store.calls.size(), c.calls) << c.name;
        // Only a batch that reached the store was observed, and a failed store hands the
        // observer's decision back.
        const bool reached_store = c.step == Failing::kIngest;
        // The observer runs after the binding check and before Ingest. A row refused earlier must
        // leave it untouched, or its alert state would reflect a batch that was never offered to
        // the store.
        EXPECT_EQ(observer.seen.size(), reached_store ? 1u : 0u) << c.name;
        EXPECT_EQ(observer.unstored, reached_store ? 1 : 0) << c.name;
        // Every 503 carries a delay and no other status does; an absent header compares equal to
        // the empty string.
        EXPECT_EQ(response.Header("Retry-After"), c.status == 503 ? "2" : "") << c.name;
        // The 405 is bare: no headers here, and an empty body by its row in the table.
        if (c.status == 405) {
            EXPECT_TRUE(response.Headers().empty()) << c.name;
        } else {
            EXPECT_EQ(response.Header("Content-Type"), "text/plain; charset=utf-8") << c.name;
            EXPECT_EQ(response.Header("X-Content-Type-Options"), "nosniff") << c.name;
        }
    }
}

TEST(IngestHandlerTest, BodyOfExactlyTheLimitIsRead) {
    const std::string prefix = "{\"probe\":\"";
    // The prefix and the closing two characters are part of the limit, so the filler is
    // kMaxBatchBytes less 12 bytes. Together with the "over 8 MiB" row this pins the limit as
    // inclusive.
    const std::string body = prefix + std::string(kMaxBatchBytes - prefix.size() - 2, 'x') + "\"}";
    // Stops the test if the arithmetic above drifts, since a shorter body would pass without
    // touching the limit.
    ASSERT_EQ(body.size(), kMaxBatchBytes);
    FakeIngestStore store;
    EXPECT_EQ(serve(store, nullptr, post({"Bearer " + kToken}, body)).Status(), 200);
}

TEST(IngestHandlerTest, TheRequestCancellationReachesTheStore) {
    FakeIngestStore store;
    platform::CancelSource gone;
    // Cancelled before the request starts, so the result does not depend on timing. The fake
    // ignores a done context and only records it.
    gone.Cancel();
    http::Request request = post({"Bearer " + kToken}, kBatch);
    request.SetContext(gone.context());
    (void)serve(store, nullptr, std::move(request));
    EXPECT_TRUE(store.saw_done);
}

// Stores nothing until told to: a request inside Ingest holds its share of the body budget.
class BlockingStore final : public IngestStore {
public:
    platform::Result<pgstore::Probe> ResolveProbe(const platform::Context&,
                                                  std::string_view) override {
        return kProbe;
    }
    platform::Status BindMachine(const platform::Context&,
                                 const pgstore::Probe&,
                                 const std::optional<event::Machine>&) override {
        return {};
    }
    platform::Status Ingest(const platform::Context&,
                            const pgstore::Probe&,
                            const event::Batch&,
                            const pgstore::AlertWrites*) override {
        std::unique_lock lock(mutex_);
        // Counted before the wait, so WaitInside can see a request that is still blocked. The
        // count never goes down: it is the number of calls that have entered, not of those inside
        // now.
        ++inside_;
        changed_.notify_all();
        // The wait gives up the mutex, which lets a second request enter and be counted. Once
        // open_ is set, later calls pass straight through.
        changed_.wait(lock, [&] { return open_; });
        return {};
    }
    void WaitInside(int count) {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return inside_ >= count; });
    }
    void Open() {
        std::lock_guard lock(mutex_);
        open_ = true;
        // WaitInside and Ingest wait on the same condition variable for different things, so all
        // waiters must be woken.
        changed_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    int inside_ = 0;
    bool open_ = false;
};

// A body the server has not read ahead: Read waits until the test lets it through, as an upload
// that is still arriving does.
class ArrivingBody final : public http::BodySource {
public:
    explicit ArrivingBody(std::string body) : body_(std::move(body)) {}

    platform::Result<std::string> Read(std::size_t) override {
        // Ignores the size asked for and returns the whole body in one piece.
        std::unique_lock lock(mutex_);
        // Announced before waiting, so WaitReading returns while the upload is still held open.
        reading_ = true;
        changed_.notify_all();
        changed_.wait(lock, [&] { return arrived_; });
        return body_;
    }
    // Stays false even after Arrive, so the handler must always treat this body as one it still
    // has to read.
    bool AtHand() const override { return false; }

    void WaitReading() {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return reading_; });
    }
    void Arrive() {
        std::lock_guard lock(mutex_);
        // The flag stays set, so Arrive may come before Read, which then returns without blocking.
        arrived_ = true;
        changed_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::string body_;
    bool reading_ = false;
    bool arrived_ = false;
};

// A request whose body announces declared bytes (none when 0) and arrives when the test says.
http::Request arriving(const std::string& token,
                       std::size_t declared,
                       const std::shared_ptr<ArrivingBody>& body) {
    http::Request request = post({"Bearer " + token}, {});
    // Only the announcement: the bytes delivered are the source's own, usually the much smaller
    // kBatch. The budget can therefore be filled on paper without sending large bodies.
    if (declared > 0) {
        request.AddHeader("Content-Length", std::to_string(declared));
    }
    request.SetBodySource(body);
    return request;
}

TEST(IngestHandlerTest, BodiesInFlightShareOneBudget) {
    BlockingStore store;
    // Room for one body of 8 KiB or two of 4 KiB; the agent's and tenant's shares are no bound.
    BodyBudget budget({.total = 8 << 10, .per_agent = 64 << 10, .per_tenant = 64 << 10},
                      std::chrono::milliseconds(100));
    const IngestHandler handler(store, nullptr, &budget);
    const auto send = [&](http::Request request) {
        http::Response response;
        handler(request, response);
        return response;
    };
    // A body that is already complete, so these requests block in Ingest and not in Read.
    const auto arrived = [] {
        auto body = std::make_shared<ArrivingBody>(kBatch);
        body->Arrive();
        return body;
    };
    http::Response first;
    http::Response second;
    // Two announcements of 4 KiB add up to the 8 KiB total exactly.
    std::thread first_sender([&] { first = send(arriving(kToken, 4 << 10, arrived())); });
    std::thread second_sender([&] { second = send(arriving(kToken, 4 << 10, arrived())); });
    // Without this the next request could claim its bytes before both senders had theirs, and
    // would then be admitted.
    store.WaitInside(2);

    // The budget is spent: the next one waits, then is told to come back.
    const http::Response refused = send(arriving(kToken, 100, arrived()));
    EXPECT_EQ(refused.Status(), 503);
    EXPECT_EQ(refused.Body(),
              "servidor ocupado: demasiados envíos grandes a la vez; reintentá en unos segundos\n");
    EXPECT_EQ(refused.Header("Retry-After"), "5");

    // Also lets the last request of this test through, as the store stays open.
    store.Open();
    // The senders write first and second, so both must be joined before the responses are read.
    first_sender.join();
    second_sender.join();
    EXPECT_EQ(first.Status(), 200);
    EXPECT_EQ(second.Status(), 200);
    // Without a Content-Length a body may be as large as the limit: it takes the whole budget,
    // which is there again.
    EXPECT_EQ(send(arriving(kToken, 0, arrived())).Status(), 200);
}

// Agents of two tenants; each token names its agent.
class TenantsStore final : public IngestStore {
public:
    platform::Result<pgstore::Probe> ResolveProbe(const platform::Context&,
                                                  std::string_view token_hash) override {
        for (const char* token : {"a1", "a2", "a3", "b1"}) {
            // The handler passes on only the hash, so each known token is hashed for comparison.
            // Tokens starting with "a" share tenant t-a and b1 belongs to t-b.
            if (pgstore::HashToken(token) == token_hash) {
                return pgstore::Probe{token, token[0] == 'a' ? "t-a" : "t-b", token, "tenant"};
            }
        }
        return pgstore::ErrUnknownAgent;
    }
    platform::Status BindMachine(const platform::Context&,
                                 const pgstore::Probe&,
                                 const std::optional<event::Machine>&) override {
        return {};
    }
    platform::Status Ingest(const platform::Context&,
                            const pgstore::Probe&,
                            const event::Batch&,
                            const pgstore::AlertWrites*) override {
        return {};
    }
};

TEST(IngestHandlerTest, UploadsThatNeverArriveHoldOnlyTheirAgentsAndTenantsShare) {
    TenantsStore store;
    // Scaled down: 8 KiB stands for the largest batch, 64 KiB for the whole budget.
    // A long wait for the whole budget: a share that is full must not be waited for at all.
    BodyBudget budget({.total = 64 << 10, .per_agent = 8 << 10, .per_tenant = 16 << 10},
                      std::chrono::seconds(10));
    const IngestHandler handler(store, nullptr, &budget);
    const auto send = [&](http::Request request) {
        http::Response response;
        handler(request, response);
        return response.Status();
    };

    // One token, eight uploads that announce the largest body and never finish sending it: the
    // first holds the agent's share, the rest are told at once to come back.
    std::vector<std::shared_ptr<ArrivingBody>> bodies;
    // Sized up front so that each thread writes its own element and the vector never moves under
    // them.
    std::vector<int> statuses(8);
    std::atomic<int> refused{0};
    std::vector<std::thread> uploads;
    for (int index = 0; index < 8; ++index) {
        bodies.push_back(std::make_shared<ArrivingBody>(kBatch));
        // The index and the shared pointer are captured by value: the loop variable changes and
        // bodies may reallocate while earlier threads run.
        uploads.emplace_back([&, index, body = bodies.back()] {
            statuses[index] = send(arriving("a1", 8 << 10, body));
            refused += statuses[index] == 503 ? 1 : 0;
        });
    }
    // Well below the budget's 10-second wait, so refusals that waited for room would miss the
    // deadline and fail the count. Without the per-agent share, the eight uploads of 8 KiB would
    // fill the whole 64 KiB.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (refused < 7 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // An EXPECT, because leaving the test here would destroy threads that are still joinable and
    // end the process.
    EXPECT_EQ(refused.load(), 7);
    // Another agent of the same tenant takes the rest of the tenant's share; a third finds none.
    auto second_agent = std::make_shared<ArrivingBody>(kBatch);
    std::thread second([&] { EXPECT_EQ(send(arriving("a2", 8 << 10, second_agent)), 200); });
    // Once a2's body is being read its 8 KiB are taken, and with those of a1 the tenant's 16 KiB
    // are full.
    second_agent->WaitReading();
    const auto third_agent = std::make_shared<ArrivingBody>(kBatch);
    // Delivered in advance, so that a wrongly admitted request would answer 200 and fail the check
    // instead of hanging the test.
    third_agent->Arrive();
    EXPECT_EQ(send(arriving("a3", 8 << 10, third_agent)), 503);

    // The other tenant's agent goes on as if nothing happened, large batches included.
    for (int round = 0; round < 5; ++round) {
        EXPECT_EQ(send(post({"Bearer b1"}, kBatch)), 200) << "round " << round;
        const auto large = std::make_shared<ArrivingBody>(kBatch);
        large->Arrive();
        // b1's share is 8 KiB, exactly one such upload, so the next round succeeds only if this
        // one has given its bytes back.
        EXPECT_EQ(send(arriving("b1", 8 << 10, large)), 200) << "round " << round;
    }

    // Releases all eight, as the test does not know which one was admitted. For the refused ones
    // it has no effect.
    for (const auto& body : bodies) {
        body->Arrive();
    }
    second_agent->Arrive();
    for (auto& upload : uploads) {
        upload.join();
    }
    second.join();
    EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 200), 1);
    EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 503), 7);
}

TEST(IngestHandlerTest, TooManyEntriesIsRefusedWithItsOwnText) {
    FakeIngestStore store;
    // Starts with one entry and the loop adds kMaxBatchEntries more, which makes the batch one
    // entry too long. At three bytes each the entries keep the body far below the size limit.
    std::string body = R"({"machine":{"id":"m1"},"events":[{})";
    for (std::size_t index = 0; index < event::kMaxBatchEntries; ++index) {
        body += ",{}";
    }
    body += "]}";
    const http::Response response = serve(store, nullptr, post({"Bearer " + kToken}, body));
    EXPECT_EQ(response.Status(), 400);
    EXPECT_EQ(response.Body(),
              "batch inválido: más de 100000 entradas (estados y eventos) en un envío; mandalas "
              "en varios\n");
    // The batch names a machine, yet no bind is recorded: the count is checked before the binding
    // step.
    EXPECT_THAT(store.calls, ElementsAre("resolve " + pgstore::HashToken(kToken)));
}

}  // namespace
}  // namespace telvora::hub::ingest
