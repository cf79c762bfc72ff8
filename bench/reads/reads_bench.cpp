// The store's read side against a seeded fleet (seed.sql): each read's median wall time over a
// few runs and the process's peak resident memory during them, as the global administrator and
// as a user of one tenant. run.sh sets the same statements beside it as PostgreSQL alone runs
// them. Prints figures; never fails on a time.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "internal/hub/pgstore/store.h"
#include "internal/platform/times.h"

namespace {

using namespace std::chrono_literals;
using telvora::platform::Context;
using telvora::platform::Status;

constexpr int kRuns = 3;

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

// Median milliseconds of fn over kRuns runs after one warm-up; a failure ends the program.
double medianMs(const std::function<Status()>& fn) {
    std::vector<double> times;
    for (int run = 0; run <= kRuns; ++run) {
        const auto start = std::chrono::steady_clock::now();
        if (Status status = fn(); !status) {
            std::fprintf(stderr, "error: %s\n", status.error().Text().c_str());
            std::exit(1);
        }
        const std::chrono::duration<double, std::milli> took =
            std::chrono::steady_clock::now() - start;
        if (run > 0) {
            times.push_back(took.count());
        }
    }
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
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
    std::printf("# month %s %s tenant_id %s\n",
                telvora::platform::FormatRFC3339UTC(month_from).c_str(),
                telvora::platform::FormatRFC3339UTC(month_to).c_str(), tenant_id->c_str());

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
            resetPeak();
            const double ms = medianMs(fn);
            std::printf("%s %s %.1f %.0f\n", name, who, ms, peakMiB());
            std::fflush(stdout);
        }
    }
    return 0;
}
