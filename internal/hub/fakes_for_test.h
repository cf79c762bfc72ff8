// Test doubles for the hub's store interfaces, and helpers to build requests by hand.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "internal/hub/stores.h"
#include "internal/platform/http/request.h"
#include "internal/platform/http/response.h"
#include "internal/platform/http/router.h"

namespace telvora::hub::testing {

// An in-memory store for tests. Users and sessions live in maps and follow real rules for login,
// expiry and bounds, while the dashboard calls only note their arguments and answer from public
// fields that a test sets. The call counters are atomic and session_mu_ guards the session map;
// the other fields have no lock, so a test that uses threads has to order its own access to them.
class FakeReadStore final : public ReadStore, public ProbeLister {
public:
    void AddUser(std::string password, pgstore::User user) {
        // Copied first, because the next statement moves user away. Adding the same username again
        // replaces both password and user.
        std::string name = user.Username;
        users_[name] = {std::move(password), std::move(user)};
    }

    platform::Result<pgstore::User> Authenticate(const platform::Context&,
                                                 std::string_view username,
                                                 std::string_view password) override {
        // Counted before the hook runs, so a test can see that a call has arrived while
        // during_auth still holds it open.
        ++auth_calls;
        if (during_auth) {
            during_auth();
        }
        // Read after the hook, so during_auth can still set the error for the very call it runs
        // in.
        if (auth_error) {
            return *auth_error;
        }
        auto found = users_.find(std::string(username));
        // An unknown user and a wrong password give the same error, so callers cannot tell them
        // apart.
        if (found == users_.end() || found->second.first != password) {
            return pgstore::ErrAuth;
        }
        return found->second.second;
    }

    // Sessions as the real store keeps them: the bounds made room at each creation, the user read
    // as it is now, and a forgotten user's sessions gone.
    platform::Status CreateSession(const platform::Context&,
                                   std::string_view token_hash,
                                   std::string_view user_id,
                                   platform::Time now,
                                   platform::Time expires,
                                   const pgstore::SessionBounds& bounds) override {
        std::lock_guard lock(session_mu_);
        if (session_error) {
            return *session_error;
        }
        // Only sessions whose expiry lies strictly before now are swept; one that expires exactly
        // now stays, in line with the test in SessionUser. Sweeping first keeps dead sessions from
        // counting towards the bounds.
        std::erase_if(sessions_, [&](const auto& entry) { return entry.second.expires < now; });
        // Makes room before the insert: with a bound of 3 and three sessions held, the oldest goes
        // and the new one is the third again. A bound of zero removes the user's sessions, yet the
        // new one is still stored.
        dropOldest(std::string(user_id), bounds.per_user);
        // The empty user id stands for everyone, so this applies the overall bound after the
        // user's own.
        dropOldest({}, bounds.total);
        // A token hash that is already present is overwritten and gets a fresh serial, which makes
        // it the newest session.
        sessions_[std::string(token_hash)] = {std::string(user_id), expires, ++session_serial_};
        return {};
    }
    // An unknown token, an expired session and a user that is gone all give an empty optional, not
    // an error; only session_error makes the call fail.
    platform::Result<std::optional<pgstore::User>> SessionUser(const platform::Context&,
                                                               std::string_view token_hash,
                                                               platform::Time now) override {
        // Counted before the error check, so failed lookups are included.
        ++session_lookups;
        std::lock_guard lock(session_mu_);
        if (session_error) {
            return *session_error;
        }
        auto found = sessions_.find(std::string(token_hash));
        // A session is still good at the exact moment of its expiry. An expired one is only
        // refused here, not erased.
        if (found == sessions_.end() || now > found->second.expires) {
            return std::optional<pgstore::User>();
        }
        // Sessions hold the user's ID while users_ is keyed by username, hence the scan. Reading
        // the entry now means that a user replaced through AddUser under the same ID is seen with
        // the new values.
        for (const auto& [name, entry] : users_) {
            if (entry.second.ID == found->second.user_id) {
                return std::optional<pgstore::User>(entry.second);
            }
        }
        return std::optional<pgstore::User>();
    }
    platform::Status EndSession(const platform::Context&, std::string_view token_hash) override {
        std::lock_guard lock(session_mu_);
        if (session_error) {
            return *session_error;
        }
        // Erasing a hash that is not held does nothing, so ending a session twice succeeds both
        // times.
        sessions_.erase(std::string(token_hash));
        return {};
    }
    // Sessions held, expired ones included until the next creation sweeps them.
    std::size_t SessionCount() {
        std::lock_guard lock(session_mu_);
        return sessions_.size();
    }

    // Forgets the user and its sessions, as deleting it from the database would.
    void RemoveUser(std::string_view username) {
        auto found = users_.find(std::string(username));
        if (found == users_.end()) {
            return;
        }
        // The sessions know only the ID, so it is taken from the user's entry before that entry is
        // erased.
        const std::string id = found->second.second.ID;
        std::lock_guard lock(session_mu_);
        std::erase_if(sessions_, [&](const auto& entry) { return entry.second.user_id == id; });
        users_.erase(found);
    }

    // Stands apart from the dashboard calls: it notes the tenant in list_tenant and fails with
    // list_error, leaving `last` and store_error out of it.
    platform::Result<std::vector<pgstore::ProbeInfo>> ListProbes(
        const platform::Context&, std::string_view tenant_id) override {
        // Set before the error check, so a test can see the tenant of a failed call too.
        list_tenant = std::string(tenant_id);
        if (list_error) {
            return *list_error;
        }
        return probes;
    }

    // The dashboard's reads, registry and maintenance calls: each records its arguments in
    // `last` and fails with store_error when set, otherwise answers from the fields below.
    platform::Result<std::vector<pgstore::FleetStream>> Fleet(
        const platform::Context&,
        const pgstore::User& user,
        platform::Time since,
        platform::Duration probe_timeout) override {
        // Replaces the whole record, so fields not named here return to their defaults instead of
        // keeping values from an earlier call. This happens before answer looks at store_error, so
        // failed calls are recorded as well.
        last = {.op = "Fleet", .user = user, .since = since, .timeout = probe_timeout};
        return answer(fleet);
    }
    platform::Result<pgstore::Trend> FleetTrend(const platform::Context&,
                                                const pgstore::User& user,
                                                int days,
                                                platform::Duration probe_timeout,
                                                std::string_view probe) override {
        last = {.op = "FleetTrend",
                .user = user,
                .id = std::string(probe),
                .timeout = probe_timeout,
                .days = days};
        return answer(trend);
    }
    platform::Result<std::vector<pgstore::IncidentRow>> Incidents(const platform::Context&,
                                                                  const pgstore::User& user,
                                                                  platform::Time since) override {
        last = {.op = "Incidents", .user = user, .since = since};
        return answer(incidents);
    }
    // Records the source id as `name` and the limit as `days`.
    platform::Result<pgstore::StreamHistory> StreamHistory(
        const platform::Context&,
        const pgstore::User& user,
        std::string_view probe_id,
        std::string_view source_id,
        platform::Time since,
        std::size_t limit,
        platform::Duration probe_timeout) override {
        last = {.op = "StreamHistory",
                .user = user,
                .id = std::string(probe_id),
                .name = std::string(source_id),
                .since = since,
                .timeout = probe_timeout,
                .days = static_cast<int>(limit)};
        return answer(stream);
    }
    platform::Result<std::vector<pgstore::Tenant>> Tenants(const platform::Context&) override {
        // There is no user argument, so last.user is a default one after this call.
        last = {.op = "Tenants"};
        return answer(tenants);
    }
    // Records the tenant as `name` and the period as since and until.
    platform::Result<pgstore::SLAReport> SLAReport(const platform::Context&,
                                                   const pgstore::User& user,
                                                   std::string_view tenant,
                                                   platform::Time from,
                                                   platform::Time to,
                                                   platform::Duration probe_timeout) override {
        last = {.op = "SLAReport",
                .user = user,
                .name = std::string(tenant),
                .since = from,
                .until = to,
                .timeout = probe_timeout};
        return answer(report);
    }
    platform::Result<std::string> MintProbe(const platform::Context&,
                                            std::string_view tenant_id,
                                            std::string_view name) override {
        last = {.op = "MintProbe", .tenant_id = std::string(tenant_id), .name = std::string(name)};
        // Each call returns the same token until a test changes minted_token, so two mints are not
        // distinct by default.
        return answer(minted_token);
    }
    platform::Result<bool> RevokeProbe(const platform::Context&,
                                       std::string_view tenant_id,
                                       std::string_view id,
                                       bool hard) override {
        last = {.op = "RevokeProbe",
                .tenant_id = std::string(tenant_id),
                .id = std::string(id),
                .hard = hard};
        return answer(done);
    }
    platform::Result<pgstore::Rotation> RotateProbe(const platform::Context&,
                                                    std::string_view tenant_id,
                                                    std::string_view id) override {
        last = {.op = "RotateProbe", .tenant_id = std::string(tenant_id), .id = std::string(id)};
        return answer(rotation);
    }
    platform::Result<bool> RebindProbe(const platform::Context&, std::string_view id) override {
        last = {.op = "RebindProbe", .id = std::string(id)};
        return answer(done);
    }
    platform::Result<std::vector<pgstore::Maintenance>> ListMaintenance(
        const platform::Context&,
        const pgstore::User& user,
        std::string_view probe,
        platform::Duration recent) override {
        // The recent span is kept in timeout, the only duration that Call has.
        last = {.op = "ListMaintenance", .user = user, .id = std::string(probe), .timeout = recent};
        return answer(windows);
    }
    // The window made of its arguments, with id "w1".
    platform::Result<pgstore::Maintenance> CreateMaintenance(const platform::Context&,
                                                             const pgstore::User& user,
                                                             std::string_view probe_id,
                                                             platform::Time starts_at,
                                                             platform::Time ends_at,
                                                             std::string_view note) override {
        last = {.op = "CreateMaintenance",
                .user = user,
                .id = std::string(probe_id),
                .name = std::string(note),
                .since = starts_at,
                .until = ends_at};
        // Built from the arguments, with CreatedAt set to the start because no clock is passed in.
        // The window is not added to `windows`, so ListMaintenance does not show it unless a test
        // puts it there. A set store_error still takes precedence, since the value goes through
        // answer.
        return answer(pgstore::Maintenance{.ID = "w1",
                                           .Tenant = user.Tenant,
                                           .ProbeID = std::string(probe_id),
                                           .Probe = {},
                                           .StartsAt = starts_at,
                                           .EndsAt = ends_at,
                                           .Note = std::string(note),
                                           .CreatedBy = user.Username,
                                           .CreatedAt = starts_at});
    }
    platform::Status EndMaintenance(const platform::Context&,
                                    const pgstore::User& user,
                                    std::string_view id) override {
        last = {.op = "EndMaintenance", .user = user, .id = std::string(id)};
        // Checked by hand, because answer returns a Result with a value and this call has only a
        // Status.
        if (store_error) {
            return *store_error;
        }
        return {};
    }

    // The arguments of the latest dashboard call; the fields a call has not got stay empty.
    struct Call {
        // The calls above fill this struct with designated initializers, which must follow the
        // order of declaration, so moving a field breaks them at compile time.
        std::string op;
        pgstore::User user = {};
        std::string tenant_id = {};
        std::string id = {};    // agent or window id, or the probe filter
        std::string name = {};  // agent name, or the window's note
        platform::Time since = {};
        platform::Time until = {};
        platform::Duration timeout = {};
        int days = 0;
        bool hard = false;
    };
    // Holds one call only; a test that makes several has to look at it after each one.
    Call last;
    // Stays in force until a test resets it, so every later dashboard call fails too. Login,
    // sessions and ListProbes have error fields of their own and are not affected.
    std::optional<platform::Error> store_error;
    std::vector<pgstore::FleetStream> fleet;
    pgstore::Trend trend;
    std::vector<pgstore::IncidentRow> incidents;
    pgstore::StreamHistory stream;
    std::vector<pgstore::Tenant> tenants;
    pgstore::SLAReport report;
    std::string minted_token = std::string(64, 'f');
    // The answer of both RevokeProbe and RebindProbe; set it to false to play the case where the
    // store reports no success without an error.
    bool done = true;
    pgstore::Rotation rotation;
    std::vector<pgstore::Maintenance> windows;

    // Runs inside every Authenticate call, before the answer (to hold a check open).
    std::function<void()> during_auth;
    // Affects Authenticate alone; sessions that already exist go on working.
    std::optional<platform::Error> auth_error;
    std::atomic<int> auth_calls{0};
    // Fails every session operation when set; session_lookups counts SessionUser calls.
    std::optional<platform::Error> session_error;
    std::atomic<int> session_lookups{0};

    std::vector<pgstore::ProbeInfo> probes;
    std::optional<platform::Error> list_error;
    // The starting value tells "never called" apart from a call with an empty tenant.
    std::string list_tenant = "unset";

private:
    // Takes its value as a copy, so the field behind it stays as it was and answers the next call
    // in the same way.
    template <class T>
    platform::Result<T> answer(T value) {
        if (store_error) {
            return *store_error;
        }
        return value;
    }

    // The token hash is not repeated here, as it is the key in sessions_.
    struct Session {
        std::string user_id;
        platform::Time expires;
        std::uint64_t serial = 0;  // order of creation
    };
    // Under session_mu_: ends the oldest sessions (of user_id, or of anyone when empty) until
    // fewer than limit are left.
    void dropOldest(const std::string& user_id, std::size_t limit) {
        // Each pass counts the matching sessions, finds the one with the lowest serial and erases
        // it. With limit 2 and three held, two passes erase and the third finds one left and
        // returns, which leaves room for the session about to be added.
        for (;;) {
            std::size_t held = 0;
            auto oldest = sessions_.end();
            for (auto it = sessions_.begin(); it != sessions_.end(); ++it) {
                if (!user_id.empty() && it->second.user_id != user_id) {
                    continue;
                }
                ++held;
                if (oldest == sessions_.end() || it->second.serial < oldest->second.serial) {
                    oldest = it;
                }
            }
            // The second test matters for limit zero: held is never below it, so without this the
            // loop would erase the end iterator once nothing is left.
            if (held < limit || oldest == sessions_.end()) {
                return;
            }
            sessions_.erase(oldest);
        }
    }

    // Username to password and user; the password is kept as plain text and compared directly.
    std::map<std::string, std::pair<std::string, pgstore::User>> users_;
    std::mutex session_mu_;
    std::map<std::string, Session> sessions_;
    // Only ever grows, so creation order stays clear even when sessions share an expiry or earlier
    // ones have been erased.
    std::uint64_t session_serial_ = 0;
};

// The defaults make a plain GET of "/", so a test names only the parts that matter to it.
struct RequestParts {
    std::string method = "GET";
    std::string target = "/";
    // A list of pairs rather than a map, so a test can send the same header name twice and decide
    // the order.
    std::vector<std::pair<std::string, std::string>> headers = {};
    std::string body = {};
    std::string remote = "192.0.2.10:40000";
};

// Fills the request directly from the parts without parsing any bytes, so nothing is added that a
// test did not ask for; a Content-Length, for one, has to be listed among the headers.
inline platform::http::Request MakeRequest(const RequestParts& parts) {
    platform::http::Request request;
    request.SetMethod(parts.method);
    request.SetTarget(parts.target);
    for (const auto& [name, value] : parts.headers) {
        request.AddHeader(name, value);
    }
    request.SetRemoteAddr(parts.remote);
    request.SetBody(parts.body);
    return request;
}

// Calls the handler directly on the caller's thread, with no socket between them, and returns the
// response as the handler left it. The request lives only until this function returns, so a
// handler must not keep a reference to it for later work.
inline platform::http::Response Serve(const platform::http::Handler& handler,
                                      const RequestParts& parts) {
    platform::http::Request request = MakeRequest(parts);
    platform::http::Response response;
    handler(request, response);
    return response;
}

}  // namespace telvora::hub::testing
