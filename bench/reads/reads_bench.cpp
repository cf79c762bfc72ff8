// The store's read side against a seeded fleet (seed.sql): each read's median wall time over a
// few runs and the process's peak resident memory during them, as the global administrator and
// as a user of one tenant, beside PostgreSQL's own time for the very statements the read sent
// (captured, then run again under EXPLAIN ANALYZE in one transaction, the execution times
// summed, and fetched whole by a bare libpq client). The two are timed in turns, a run of one
// after a run of the other, so that a slower spell of the machine weighs on both. Prints
// figures; never fails on a time.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "internal/hub/pgstore/store.h"
#include "internal/platform/pg/pg.h"
#include "internal/platform/times.h"

namespace {

using namespace std::chrono_literals;
using telvora::platform::Context;
using telvora::platform::Status;

constexpr int kRuns = 5;

// Starts a new peak of the resident set (Linux: writing 5 to clear_refs resets VmHWM).
void resetPeak() { std::ofstream("/proc/self/clear_refs") << "5"; }

// The peak resident set since the last reset, in MiB.
double peakMiB() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmHWM:", 0) == 0) {
            return std::stod(line.substr(6)) / 1024;
        }
    }
    return 0;
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// Milliseconds of one run of fn; a failure ends the program.
double runMs(const std::function<Status()>& fn) {
    const auto start = std::chrono::steady_clock::now();
    if (Status status = fn(); !status) {
        std::fprintf(stderr, "error: %s\n", status.error().Text().c_str());
        std::exit(1);
    }
    const std::chrono::duration<double, std::milli> took = std::chrono::steady_clock::now() - start;
    return took.count();
}

std::string oneLine(std::string_view sql) {
    std::string out;
    for (const char c : sql) {
        if (c == '\n' || c == ' ') {
            if (!out.empty() && out.back() != ' ') {
                out.push_back(' ');
            }
        } else {
            out.push_back(c);
        }
    }
    return out;
}

struct Statement {
    std::string sql;
    std::vector<telvora::platform::pg::Param> params;
    telvora::platform::pg::Form form;
};
// What the store sends while capturing is on.
bool capturing = false;
std::vector<Statement> captured;

struct PostgresTimes {
    double exec_ms = 0;   // executing, as EXPLAIN ANALYZE tells it
    double fetch_ms = 0;  // executing, sending and libpq taking in every row, as a bare client
};

// PostgreSQL's own times for the statements (the settings and transaction boundaries run as they
// are): executed under EXPLAIN ANALYZE, which leaves out turning the rows into text and sending
// them, then fetched whole through libpq, in the form the store asked for, with nothing done with
// the rows.
PostgresTimes postgresMs(telvora::platform::pg::Pool& pool,
                         const std::vector<Statement>& statements,
                         bool verbose) {
    namespace pg = telvora::platform::pg;
    PostgresTimes times;
    const auto replay = [&](const std::function<Status(pg::Tx&, const Statement&)>& run) {
        Status status = pool.Transaction(Context::Background(), [&](pg::Tx& tx) -> Status {
            for (const Statement& statement : statements) {
                if (statement.sql == "BEGIN" || statement.sql == "COMMIT" ||
                    statement.sql == "ROLLBACK") {
                    continue;
                }
                if (statement.sql.find("set_config(") != std::string::npos &&
                    statement.sql.find("FROM") == std::string::npos) {
                    if (auto set = tx.Exec(statement.sql, statement.params); !set) {
                        return set.error();
                    }
                    continue;
                }
                if (Status ran = run(tx, statement); !ran) {
                    return ran;
                }
            }
            // Nothing the statements did is kept.
            return telvora::platform::Error::New("rollback");
        });
        if (status.error().Text() != "rollback") {
            std::fprintf(stderr, "error: %s\n", status.error().Text().c_str());
            std::exit(1);
        }
    };
    replay([&](pg::Tx& tx, const Statement& statement) -> Status {
        auto plan = tx.QueryRow("EXPLAIN (ANALYZE, TIMING OFF, FORMAT JSON) " + statement.sql,
                                statement.params);
        if (!plan) {
            return plan.error();
        }
        const std::string_view json = plan->Text(0);
        constexpr std::string_view kKey = "\"Execution Time\": ";
        const std::size_t at = json.find(kKey);
        if (at != std::string_view::npos) {
            const double ms = std::stod(std::string(json.substr(at + kKey.size(), 32)));
            times.exec_ms += ms;
            if (verbose) {
                std::printf("#   %9.1f ms  %.100s\n", ms, oneLine(statement.sql).c_str());
            }
        }
        return {};
    });
    replay([&](pg::Tx& tx, const Statement& statement) -> Status {
        const auto start = std::chrono::steady_clock::now();
        auto rows = tx.Query(statement.sql, statement.params, statement.form);
        const std::chrono::duration<double, std::milli> took =
            std::chrono::steady_clock::now() - start;
        times.fetch_ms += took.count();
        return rows ? Status() : Status(rows.error());
    });
    return times;
}

template <typename T>
Status statusOf(const telvora::platform::Result<T>& result) {
    return result ? Status() : Status(result.error());
}

}  // namespace

int main(int argc, char** argv) {
    const char* dsn = argc > 1 ? argv[1] : std::getenv("TELVORA_BENCH_DB");
    const std::string tenant = argc > 2 ? argv[2] : "tenant-03";
    if (dsn == nullptr) {
        std::fprintf(stderr, "uso: reads_bench DSN [tenant]\n");
        return 2;
    }
    const Context ctx = Context::Background();
    telvora::platform::pg::SetStatementObserver(
        [](std::string_view sql, const std::vector<telvora::platform::pg::Param>& params,
           telvora::platform::pg::Form form) {
            if (capturing) {
                captured.push_back({std::string(sql), params, form});
            }
        });
    auto replay = telvora::platform::pg::Pool::Open(dsn, {.max_conns = 1});
    if (!replay) {
        std::fprintf(stderr, "error: %s\n", replay.error().Text().c_str());
        return 1;
    }
    auto store = telvora::pgstore::Store::Open(ctx, dsn);
    if (!store) {
        std::fprintf(stderr, "error: %s\n", store.error().Text().c_str());
        return 1;
    }
    auto tenant_id = (*store)->TenantIDByName(ctx, tenant);
    if (!tenant_id) {
        std::fprintf(stderr, "error: %s\n", tenant_id.error().Text().c_str());
        return 1;
    }
    telvora::pgstore::User admin;
    admin.Username = "bench";
    admin.Role = "admin";
    telvora::pgstore::User viewer = admin;
    viewer.TenantID = *tenant_id;
    viewer.Tenant = tenant;
    viewer.Role = "viewer";

    const auto now =
        std::chrono::time_point_cast<telvora::platform::Duration>(std::chrono::system_clock::now());
    // The month before the current one, in the local zone.
    const auto month_to = telvora::platform::StartOfLocalMonth(now);
    const auto month_from = telvora::platform::StartOfLocalMonth(month_to - 1s);
    telvora::pgstore::Store& reads = **store;
    // The stream with 10,000 changes in 30 days (seed_stream.sql).
    std::string flap_probe;
    if (auto probes = reads.ListProbes(ctx, *tenant_id); probes) {
        for (const auto& probe : *probes) {
            if (probe.Name == "agent-flap") {
                flap_probe = probe.ID;
            }
        }
    }
    std::printf("# month %s %s tenant_id %s\n",
                telvora::platform::FormatRFC3339UTC(month_from).c_str(),
                telvora::platform::FormatRFC3339UTC(month_to).c_str(), tenant_id->c_str());

    std::printf("%-20s %-7s %9s %9s %6s %9s %6s %7s\n", "read", "user", "store_ms", "pg_ms",
                "ratio", "fetch_ms", "ratio", "rss_mib");
    for (const auto& [who, user] : {std::pair{"admin", admin}, std::pair{"tenant", viewer}}) {
        const std::pair<const char*, std::function<Status()>> cases[] = {
            {"fleet_24h", [&] { return statusOf(reads.Fleet(ctx, user, now - 24h, 90s)); }},
            {"fleet_30d", [&] { return statusOf(reads.Fleet(ctx, user, now - 30 * 24h, 90s)); }},
            {"trend_7d", [&] { return statusOf(reads.FleetTrend(ctx, user, 7, 90s, "")); }},
            {"trend_30d", [&] { return statusOf(reads.FleetTrend(ctx, user, 30, 90s, "")); }},
            {"incidents_24h", [&] { return statusOf(reads.Incidents(ctx, user, now - 24h)); }},
            {"incidents_30d", [&] { return statusOf(reads.Incidents(ctx, user, now - 30 * 24h)); }},
            {"incidents_30d_page",
             [&] { return statusOf(reads.IncidentsPage(ctx, user, now - 30 * 24h, now, 100)); }},
            {"stream_30d",
             [&] {
                 return statusOf(reads.StreamHistoryOf(ctx, user, flap_probe, "cam-flap",
                                                       now - 30 * 24h, 5000, 90s));
             }},
            {"sla_month",
             [&] {
                 return statusOf(reads.SLAReport(ctx, user, tenant, month_from, month_to, 90s));
             }},
        };
        for (const auto& [name, fn] : cases) {
            // READS_ONLY=name runs that read alone.
            if (const char* only = std::getenv("READS_ONLY"); only && std::string(only) != name) {
                continue;
            }
            // A warm-up run (the first reads derive the summaries they need), then a run whose
            // statements are the ones replayed.
            resetPeak();
            (void)runMs(fn);
            captured.clear();
            capturing = true;
            (void)runMs(fn);
            capturing = false;
            std::vector<double> store_runs;
            std::vector<double> exec_runs;
            std::vector<double> fetch_runs;
            for (int run = 0; run < kRuns; ++run) {
                store_runs.push_back(runMs(fn));
                // READS_VERBOSE=1 prints each statement's own time (last run only, when warm).
                const PostgresTimes pg =
                    postgresMs(**replay, captured,
                               run + 1 == kRuns && std::getenv("READS_VERBOSE") != nullptr);
                exec_runs.push_back(pg.exec_ms);
                fetch_runs.push_back(pg.fetch_ms);
            }
            const double peak = peakMiB();
            const double ms = median(store_runs);
            const double exec_ms = median(exec_runs);
            const double fetch_ms = median(fetch_runs);
            std::printf("%-20s %-7s %9.1f %9.1f %6.2f %9.1f %6.2f %7.0f\n", name, who, ms, exec_ms,
                        exec_ms > 0 ? ms / exec_ms : 0, fetch_ms, fetch_ms > 0 ? ms / fetch_ms : 0,
                        peak);
            std::fflush(stdout);
        }
    }
    return 0;
}
