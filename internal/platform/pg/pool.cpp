#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>

#include "internal/platform/cpus.h"
#include "internal/platform/pg/conn.h"
#include "internal/platform/pg/conninfo.h"
#include "internal/platform/pg/pg.h"

namespace telvora::platform::pg {
namespace {

using detail::Conn;
using detail::ContextError;
using SteadyClock = std::chrono::steady_clock;

// How long a borrower waits on the pool before looking at its context again (a deadline is
// waited for exactly; this bounds how late a cancellation is seen). Returned connections wake
// one borrower each, so the slice is no busy loop.
constexpr std::chrono::milliseconds kWaitSlice{100};
// A rollback after a failure must still run when the caller's context has ended.
constexpr std::chrono::seconds kRollbackTimeout{5};

// What a borrower gets while the pool waits before connecting again: the last failure's text,
// still ErrUnavailable, but not a failure of its own (it must not push the next attempt back).
const Error kNotYet = Error::WithText("pg: waiting before connecting again", ErrUnavailable);

int defaultPoolSize() { return DefaultPoolSize(UsableCpus()); }

}  // namespace

int DefaultPoolSize(int cpus) { return std::max(4, 2 * cpus); }

struct Pool::Impl {
    ConnInfo info;
    PoolOptions options;
    int max_conns = 0;

    std::mutex mu;
    std::condition_variable changed;
    std::vector<std::unique_ptr<Conn>> idle;
    int open = 0;      // connections that exist or are being made, idle ones included
    int borrowed = 0;  // connections out with a caller, or being made for one
    bool closed = false;

    // The database's availability as the pool last saw it. After an ErrUnavailable failure, new
    // connections are made one attempt at a time and, from the second failure in a row on, no
    // sooner than retry_at; the first success (any answer of the server) ends that. Connections
    // that exist are still lent meanwhile.
    int failures = 0;
    SteadyClock::time_point retry_at{};
    bool trying = false;  // a connection attempt after a failure is under way
    std::optional<Error> last_failure;
    std::optional<SteadyClock::time_point> lost_at;  // when the current outage began
    std::atomic<bool> troubled{false};               // failures > 0, read without the lock
    OutageReport report;

    // A connection lent to one caller; it goes back (or is discarded) when the lease ends.
    class Lease {
    public:
        Lease(Impl* pool, std::unique_ptr<Conn> conn, bool reused)
            : pool_(pool), conn_(std::move(conn)), reused_(reused) {}
        Lease(Lease&& other) noexcept = default;
        Lease& operator=(Lease&&) = delete;
        ~Lease() {
            if (conn_) {
                pool_->release(std::move(conn_));
            }
        }
        Conn& conn() { return *conn_; }
        bool reused() const { return reused_; }

    private:
        Impl* pool_;
        std::unique_ptr<Conn> conn_;
        bool reused_;
    };

    Result<Lease> acquire(const Context& ctx) {
        std::unique_lock lock(mu);
        while (true) {
            if (closed) {
                return ErrPoolClosed;
            }
            // Most recently returned first: the likeliest to be warm and alive.
            while (!idle.empty()) {
                std::unique_ptr<Conn> conn = std::move(idle.back());
                idle.pop_back();
                if (conn->Usable()) {
                    ++borrowed;
                    return Lease(this, std::move(conn), true);
                }
                --open;
                lock.unlock();
                conn.reset();
                lock.lock();
            }
            if (open < max_conns) {
                const bool after_failure = failures > 0;
                if (after_failure) {
                    if (trying || SteadyClock::now() < retry_at) {
                        return Error::WithText(last_failure->Text(), kNotYet);
                    }
                    trying = true;
                }
                ++open;
                ++borrowed;
                lock.unlock();
                auto conn = Conn::Connect(ctx, info, options.connect_timeout);
                lock.lock();
                if (after_failure) {
                    trying = false;
                }
                if (!conn) {
                    --open;
                    --borrowed;
                    changed.notify_one();
                    return conn.error();
                }
                return Lease(this, std::move(*conn), false);
            }
            if (ctx.Done()) {
                // A connection returned meanwhile may have woken this borrower alone: pass the
                // wake-up on rather than leave it idle while others wait.
                changed.notify_one();
                return ContextError(ctx);
            }
            auto until = std::chrono::steady_clock::now() + kWaitSlice;
            if (const auto deadline = ctx.Deadline(); deadline && *deadline < until) {
                until = *deadline;
            }
            changed.wait_until(lock, until);
        }
    }

    void release(std::unique_ptr<Conn> conn) {
        std::unique_ptr<Conn> discard;
        {
            std::lock_guard lock(mu);
            --borrowed;
            if (!closed && conn->Reusable()) {
                idle.push_back(std::move(conn));
            } else {
                --open;
                discard = std::move(conn);
            }
            // One connection came back (or room for one): one borrower can use it. Waking all of
            // them would have hundreds race for it under load, and all but one sleep again.
            // close() waits for borrowed to reach 0, so it is told of every return.
            if (closed) {
                changed.notify_all();
            } else {
                changed.notify_one();
            }
        }
    }

    // Counts the outcome of one operation: an unavailable database puts off the next connection
    // attempt (doubling the wait up to max_backoff); any answer of the server ends that.
    template <typename R>
    R noted(R result) {
        if (result) {
            available();
        } else if (Unavailable(result.error())) {
            if (!Is(result.error(), kNotYet)) {
                unavailable(result.error());
            }
        } else if (!SqlState(result.error()).empty()) {
            available();
        }
        return result;
    }

    void unavailable(const Error& failure) {
        std::function<void(const Error&)> tell;
        {
            std::lock_guard lock(mu);
            // The first failure is tried again at once (one lost connection is no outage), and
            // each further one waits twice as long as the one before.
            const auto now = SteadyClock::now();
            const int doublings = std::min(failures, 17) - 1;
            failures = std::min(failures + 1, 1 << 20);
            retry_at = now + (doublings < 0 ? std::chrono::milliseconds(0)
                                            : std::min(options.max_backoff,
                                                       options.min_backoff * (1 << doublings)));
            last_failure = failure;
            troubled = true;
            if (!lost_at) {
                lost_at = now;
                tell = report.lost;
            }
        }
        if (tell) {
            tell(failure);
        }
    }

    void available() {
        if (!troubled.load(std::memory_order_relaxed)) {
            return;
        }
        std::function<void(std::chrono::milliseconds)> tell;
        std::chrono::milliseconds away{};
        {
            std::lock_guard lock(mu);
            failures = 0;
            troubled = false;
            last_failure.reset();
            if (lost_at) {
                away = std::chrono::duration_cast<std::chrono::milliseconds>(SteadyClock::now() -
                                                                             *lost_at);
                lost_at.reset();
                tell = report.back;
            }
        }
        if (tell) {
            tell(away);
        }
    }

    void close() {
        std::vector<std::unique_ptr<Conn>> discard;
        std::unique_lock lock(mu);
        closed = true;
        changed.notify_all();
        changed.wait(lock, [this] { return borrowed == 0; });
        open -= static_cast<int>(idle.size());
        discard.swap(idle);
    }

    // A lease on a connection inside a fresh transaction. A pooled connection can turn out dead
    // only when used (the server restarted, or ended the session): then BEGIN is tried once
    // more, on another connection, since nothing was done yet.
    Result<Lease> begin(const Context& ctx) {
        for (int attempt = 0;; ++attempt) {
            auto lease = acquire(ctx);
            if (!lease) {
                return lease.error();
            }
            auto begun = lease->conn().Run(ctx, "BEGIN", {});
            if (begun) {
                return std::move(*lease);
            }
            if (attempt > 0 || !lease->reused() || lease->conn().Reusable() || ctx.Done()) {
                return begun.error();
            }
        }
    }
};

Pool::Pool(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Pool::~Pool() { Close(); }

Result<std::unique_ptr<Pool>> Pool::Open(std::string_view dsn, PoolOptions options) {
    auto info = ParseConnInfo(dsn);
    if (!info) {
        return info.error();
    }
    auto impl = std::make_unique<Impl>();
    impl->max_conns =
        info->max_conns.value_or(options.max_conns > 0 ? options.max_conns : defaultPoolSize());
    impl->info = std::move(*info);
    impl->options = options;
    return std::unique_ptr<Pool>(new Pool(std::move(impl)));
}

void Pool::Close() { impl_->close(); }

int Pool::MaxConns() const { return impl_->max_conns; }

void Pool::SetOutageReport(OutageReport report) {
    std::lock_guard lock(impl_->mu);
    impl_->report = std::move(report);
}

Status Pool::Transaction(const Context& ctx, const std::function<Status(Tx&)>& fn) {
    return impl_->noted(transaction(ctx, fn));
}

Status Pool::transaction(const Context& ctx, const std::function<Status(Tx&)>& fn) {
    auto lease = impl_->begin(ctx);
    if (!lease) {
        return lease.error();
    }
    Conn& conn = lease->conn();
    auto rollback = [&conn] {
        if (conn.Usable()) {
            (void)conn.Run(Context::Background().WithTimeout(kRollbackTimeout), "ROLLBACK", {});
        }
    };

    Tx tx(conn, ctx);
    Status outcome = fn(tx);
    if (outcome && tx.failure_) {
        // fn went on after a failed statement; the server has aborted the transaction anyway.
        outcome = *tx.failure_;
    }
    if (outcome && ctx.Done()) {
        outcome = ContextError(ctx);
    }
    if (!outcome) {
        rollback();
        return outcome;
    }
    auto committed = conn.Run(ctx, "COMMIT", {});
    if (!committed) {
        // Lost on the way: the server may have committed before the connection went (a backend
        // stopped while waiting for its synchronous standby has committed locally).
        if (conn.Broken() && !ctx.Done()) {
            return detail::UnknownOutcome(committed.error());
        }
        rollback();
        return committed.error();
    }
    if (committed->CommandTag() != "COMMIT") {
        return Error::New("pg: the transaction was rolled back at commit");
    }
    return {};
}

Result<std::vector<Rows>> Pool::Pipeline(const Context& ctx, const Batch& batch) {
    auto lease = impl_->acquire(ctx);
    if (!lease) {
        return impl_->noted(Result<std::vector<Rows>>(lease.error()));
    }
    // Without BEGIN, the statements up to the sync point form one implicit transaction, which the
    // server rolls back as a whole when one of them fails.
    return impl_->noted(lease->conn().RunBatch(ctx, batch));
}

Result<Rows> Pool::Query(const Context& ctx,
                         std::string_view sql,
                         const std::vector<Param>& params) {
    auto lease = impl_->acquire(ctx);
    if (!lease) {
        return impl_->noted(Result<Rows>(lease.error()));
    }
    return impl_->noted(lease->conn().Run(ctx, sql, params));
}

Result<std::int64_t> Pool::Exec(const Context& ctx,
                                std::string_view sql,
                                const std::vector<Param>& params) {
    auto rows = Query(ctx, sql, params);
    if (!rows) {
        return rows.error();
    }
    return rows->Affected();
}

Result<Row> Pool::QueryRow(const Context& ctx,
                           std::string_view sql,
                           const std::vector<Param>& params) {
    auto rows = Query(ctx, sql, params);
    if (!rows) {
        return rows.error();
    }
    if (rows->Empty()) {
        return ErrNoRows;
    }
    return (*rows)[0];
}

Status Pool::ExecScript(const Context& ctx, std::string_view script) {
    auto lease = impl_->acquire(ctx);
    if (!lease) {
        return impl_->noted(Status(lease.error()));
    }
    return impl_->noted(lease->conn().RunScript(ctx, script));
}

Result<Rows> Tx::Query(std::string_view sql, const std::vector<Param>& params, Form form) {
    return remember(conn_.Run(ctx_, sql, params, form));
}

Status Tx::Stream(std::string_view sql,
                  const std::vector<Param>& params,
                  const std::function<Status(const Row&)>& on_row,
                  Form form) {
    return remember(conn_.Stream(ctx_, sql, params, on_row, form));
}

Result<std::int64_t> Tx::Exec(std::string_view sql, const std::vector<Param>& params) {
    auto rows = Query(sql, params);
    if (!rows) {
        return rows.error();
    }
    return rows->Affected();
}

Result<Row> Tx::QueryRow(std::string_view sql, const std::vector<Param>& params) {
    auto rows = Query(sql, params);
    if (!rows) {
        return rows.error();
    }
    if (rows->Empty()) {
        return ErrNoRows;
    }
    return (*rows)[0];
}

}  // namespace telvora::platform::pg
