// Leadership: one lease row, taken, renewed and given up on the database's clock, never on the
// servers' own clocks, which may disagree.
#include <chrono>

#include "internal/hub/pgstore/store.h"

namespace telvora::pgstore {

namespace {

using platform::Result;
using platform::Status;

// Taken when nobody holds it or the holder's time ran out; a new term each time.
constexpr std::string_view kAcquireLease = R"sql(
INSERT INTO leader_lease AS l (id, holder, term, expires_at)
VALUES (1, $1, nextval('leader_terms'), now() + make_interval(secs => $2::float8))
ON CONFLICT (id) DO UPDATE
    SET holder = EXCLUDED.holder, term = EXCLUDED.term, expires_at = EXCLUDED.expires_at
    WHERE l.expires_at <= now()
RETURNING term
)sql";

// Zero rows: the lease is someone else's now, or ran out before the renewal came.
constexpr std::string_view kRenewLease = R"sql(
UPDATE leader_lease SET expires_at = now() + make_interval(secs => $3::float8)
WHERE id = 1 AND holder = $1 AND term = $2 AND expires_at > now()
)sql";

// Moving the expiry to now, with the row kept, lets the next acquire pass its expires_at <= now()
// test at once. Matching the term stops a late release from ending a newer lease of the same
// holder.
constexpr std::string_view kReleaseLease = R"sql(
UPDATE leader_lease SET expires_at = now()
WHERE id = 1 AND holder = $1 AND term = $2
)sql";

constexpr std::string_view kCurrentLease = R"sql(
SELECT holder, term, extract(epoch FROM expires_at - now())::float8 FROM leader_lease WHERE id = 1
)sql";

double seconds(platform::Duration d) { return std::chrono::duration<double>(d).count(); }

}  // namespace

// Returns the new term, or 0 while a lease still runs, even if the caller itself holds it: only
// expiry is tested. A refused attempt still draws from the sequence, so terms can have gaps.
Result<std::int64_t> Store::AcquireLease(const platform::Context& ctx,
                                         std::string_view holder,
                                         platform::Duration length) {
    auto row = pool_->QueryRow(ctx, kAcquireLease, {holder, seconds(length)});
    if (!row) {
        // When the conflict clause's WHERE fails, RETURNING yields no row, so this error means
        // "held", not a failure.
        return platform::Is(row.error(), platform::pg::ErrNoRows)
                   ? std::int64_t{0}
                   : Result<std::int64_t>(row.error());
    }
    return row->Get<std::int64_t>(0);
}

// The length counts from now and is not added to what is left: renewing for 15 s with 4 s
// remaining leaves 15 s, not 19. False means the lease is lost; an error leaves the outcome
// unknown.
Result<bool> Store::RenewLease(const platform::Context& ctx,
                               std::string_view holder,
                               std::int64_t term,
                               platform::Duration length) {
    auto renewed = pool_->Exec(ctx, kRenewLease, {holder, term, seconds(length)});
    if (!renewed) {
        return renewed.error();
    }
    return *renewed == 1;
}

// Succeeds even when no row matched, so giving up a lease already lost is not an error.
Status Store::ReleaseLease(const platform::Context& ctx,
                           std::string_view holder,
                           std::int64_t term) {
    auto released = pool_->Exec(ctx, kReleaseLease, {holder, term});
    return released ? Status() : Status(released.error());
}

// A lapsed lease still comes back with its last holder, so check left before relying on holder.
// With no row yet, the holder is empty and the term 0.
Result<LeaseState> Store::CurrentLease(const platform::Context& ctx) {
    auto row = pool_->QueryRow(ctx, kCurrentLease);
    if (!row) {
        return platform::Is(row.error(), platform::pg::ErrNoRows) ? LeaseState{}
                                                                  : Result<LeaseState>(row.error());
    }
    LeaseState state;
    auto holder = row->Get<std::string>(0);
    auto term = row->Get<std::int64_t>(1);
    auto left = row->Get<double>(2);
    if (!holder || !term || !left) {
        return !holder ? holder.error() : !term ? term.error() : left.error();
    }
    state.holder = std::move(*holder);
    state.term = *term;
    // The cast drops any fraction finer than Duration's tick, rounding toward zero, so an expired
    // lease never turns positive.
    state.left =
        std::chrono::duration_cast<platform::Duration>(std::chrono::duration<double>(*left));
    return state;
}

Status Store::Ping(const platform::Context& ctx) {
    auto answered = pool_->QueryRow(ctx, "SELECT 1");
    return answered ? Status() : Status(answered.error());
}

}  // namespace telvora::pgstore
