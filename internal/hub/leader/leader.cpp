/*
 * Keeps one server in the lead by means of a lease in a shared store, and runs jobs only while
 * that lease can be relied on. Run calls Step at each renewal interval; Step acquires or renews
 * the lease and updates term_ and trusted_until_ under mu_. Term and WaitLeading read that pair,
 * so leadership lapses by the clock even when no Step gets through. WhileLeading starts its job
 * for one term and stops it when Term no longer returns that term.
 */
#include "internal/hub/leader/leader.h"

#include <fmt/format.h>
#include <unistd.h>

#include <cstdio>

#include "internal/platform/crypto.h"

namespace telvora::hub::leader {

namespace {

// The longest a waiting loop sleeps before it looks again at the clock and at its context, whose
// cancellation does not wake it.
constexpr auto kWatchSlice = std::chrono::milliseconds(100);

void printToStderr(std::string_view line) {
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fputc('\n', stderr);
    std::fflush(stderr);
}

}  // namespace

std::string NewHolderName() {
    char host[256] = {};
    // One byte less than the zeroed buffer, so a truncated name is still terminated.
    if (gethostname(host, sizeof host - 1) != 0) {
        host[0] = '\0';
    }
    auto random = platform::RandomBytes(6);
    return fmt::format("{}:{}:{}", host, getpid(),
                       random ? platform::Hex(*random) : std::string("0"));
}

Leadership::Leadership(LeaseStore& store,
                       std::string holder,
                       LeaderSettings settings,
                       std::function<void(std::string_view)> log)
    : store_(store),
      holder_(std::move(holder)),
      settings_(settings),
      log_(log ? std::move(log) : printToStderr) {}

std::int64_t Leadership::Term() const {
    std::lock_guard lock(mu_);
    // A term counts only until trusted_until_; after that this returns 0 although term_ is still
    // set.
    return term_ != 0 && Steady::now() < trusted_until_ ? term_ : 0;
}

void Leadership::stepDownLocked(std::string_view why, bool quiet) {
    if (!quiet) {
        // Runs with mu_ held, so the log callback must not call back into this object. It must
        // also come before term_ is cleared, as the message names the term.
        log_(fmt::format("leader: este servidor dejó de liderar (término {}): {}", term_, why));
    }
    term_ = 0;
    trusted_until_ = {};
    changed_.notify_all();
}

void Leadership::Step(const platform::Context& ctx) {
    std::int64_t term = 0;
    bool first = false;
    {
        std::lock_guard lock(mu_);
        term = term_;
        first = !stepped_;
        stepped_ = true;
    }
    // Taken before the store is called, so time spent on the call shortens the trust: with 10 s of
    // trust and a 3 s call, 7 s remain.
    const Steady::time_point sent = Steady::now();
    if (term == 0) {
        auto acquired = store_.Acquire(ctx, holder_, settings_.lease);
        if (acquired && *acquired != 0) {
            std::lock_guard lock(mu_);
            term_ = *acquired;
            trusted_until_ = sent + settings_.trust;
            if (!first) {
                log_(fmt::format("leader: este servidor lidera (término {})", term_));
            }
            changed_.notify_all();
        }
        return;
    }
    auto renewed = store_.Renew(ctx, holder_, term, settings_.lease);
    std::lock_guard lock(mu_);
    // The mutex was free during the renewal. If the term changed meanwhile, for instance through
    // Release, this answer belongs to the old one and must not revive it.
    if (term_ != term) {
        return;
    }
    if (renewed && *renewed) {
        trusted_until_ = sent + settings_.trust;
        return;
    }
    if (renewed) {
        stepDownLocked("el lease es de otro o venció");
    } else if (Steady::now() >= trusted_until_) {
        // A failed call proves nothing about the lease, so the term is kept and retried by later
        // Steps until its trust has run out.
        stepDownLocked(fmt::format("no pude renovar el lease: {}", renewed.error().Text()));
    }
}

void Leadership::Release(const platform::Context& ctx) {
    std::int64_t term = 0;
    {
        std::lock_guard lock(mu_);
        term = term_;
        if (term == 0) {
            return;
        }
        // Stopping says so already.
        stepDownLocked("se detiene", true);
    }
    (void)store_.Release(ctx, holder_, term);
}

void Leadership::Run(const platform::Context& ctx, std::stop_token stop) {
    while (!stop.stop_requested() && !ctx.Done()) {
        Step(ctx);
        const Steady::time_point next = Steady::now() + settings_.renew;
        std::unique_lock lock(mu_);
        while (!stop.stop_requested() && !ctx.Done() && Steady::now() < next) {
            // The predicate is constantly false, so a notification alone does not bring the next
            // Step forward.
            changed_.wait_for(lock, stop,
                              std::min<Steady::duration>(next - Steady::now(), kWatchSlice),
                              [] { return false; });
        }
    }
    // Given up on the way out, so that another server takes over at once.
    Release(platform::Context::Background().WithTimeout(std::chrono::seconds(2)));
}

std::int64_t Leadership::WaitLeading(std::stop_token stop, std::chrono::milliseconds slice) {
    std::unique_lock lock(mu_);
    while (!stop.stop_requested()) {
        if (term_ != 0 && Steady::now() < trusted_until_) {
            return term_;
        }
        changed_.wait_for(lock, stop, slice, [] { return false; });
    }
    return 0;
}

WhileLeading::WhileLeading(Leadership& leadership, const platform::Context& process, Job job)
    : stop_(process),
      thread_([&leadership, ctx = stop_.context(), job = std::move(job)](std::stop_token stop) {
          while (!stop.stop_requested() && !ctx.Done()) {
              const std::int64_t term = leadership.WaitLeading(stop, kWatchSlice);
              if (term == 0 || ctx.Done()) {
                  return;
              }
              platform::CancelSource stint(ctx);
              std::stop_source stint_stop;
              // Declared after stint and stint_stop, so it is destroyed first: its destructor
              // joins the job before they go, and two runs of the job never overlap.
              std::jthread worker([&job, stint_ctx = stint.context(),
                                   token = stint_stop.get_token()] { job(stint_ctx, token); });
              // Watched by steady time, so a pause past the lease stops the job the moment this
              // thread runs again.
              while (!stop.stop_requested() && !ctx.Done() && leadership.Term() == term) {
                  std::this_thread::sleep_for(kWatchSlice);
              }
              // Signals both ways a job may be watching, the stop token and the context, before
              // the join at the end of this block.
              stint_stop.request_stop();
              stint.Cancel();
          }
      }) {}

WhileLeading::~WhileLeading() { stop_.Cancel(); }

}  // namespace telvora::hub::leader
