// PostgreSQL access: a connection pool over libpq, transactions with positional parameters,
// pipelined batches, cancellation by context and broken-connection recovery.
// libpq stays inside this folder's .cpp files; this header is plain C++.
#pragma once

#include <chrono>
#include <concepts>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/context.h"
#include "internal/platform/error.h"
#include "internal/platform/times.h"

namespace telvora::platform::pg {

// A single-row query that found nothing.
inline const Error ErrNoRows = Error::Sentinel("no rows in result set");
// The pool was closed before a connection could be borrowed.
inline const Error ErrPoolClosed = Error::Sentinel("pg: pool closed");
// Wrapped by every error the server reported (one with a SQLSTATE).
inline const Error ErrServer = Error::Sentinel("pg: server error");
// Wrapped by failures to reach the server and by connections lost on the way; the text stays
// libpq's own.
inline const Error ErrUnavailable = Error::Sentinel("pg: database unavailable");
// Wrapped when the connection was lost after a commit was asked for and before its answer came:
// the work may or may not have been committed. An autocommit statement or a pipeline that loses
// its connection after being sent is in the same state.
inline const Error ErrOutcomeUnknown = Error::Sentinel("pg: commit outcome unknown");

inline constexpr std::string_view kUniqueViolation = "23505";
inline constexpr std::string_view kCheckViolation = "23514";
inline constexpr std::string_view kInsufficientPrivilege = "42501";

// The SQLSTATE of the server error that err is or wraps ("23505"), or empty when there is none.
std::string SqlState(const Error& err);

// Whether a server error with this SQLSTATE means the server cannot take work now although the
// database may be fine elsewhere: a lost or refused connection (class 08), a server shutting down
// or starting up (57P01 to 57P03), or a read-only session (25006, a standby: the server reached
// is not the primary, or no longer is). A connection that met one is dropped.
bool NotPrimaryState(std::string_view sqlstate);

// Whether err says the database is not available right now (ErrUnavailable, ErrOutcomeUnknown or
// a NotPrimaryState error), so the same work may succeed when tried again in a moment: during a
// failover, the callers answer "try again", never "refused".
bool Unavailable(const Error& err);

// One positional parameter, sent in text form; default-constructed or from std::nullopt it is NULL.
class Param {
public:
    Param() = default;
    Param(std::nullopt_t) {}
    Param(const char* text) : text_(std::string(text)) {}
    Param(std::string_view text) : text_(std::string(text)) {}
    Param(const std::string& text) : text_(text) {}
    Param(std::string&& text) : text_(std::move(text)) {}
    Param(bool value) : text_(value ? "true" : "false") {}
    template <std::integral Integer>
    requires(!std::same_as<Integer, bool>) Param(Integer number) : text_(std::to_string(number)) {}
    Param(double number);
    // Sent as an ISO timestamp in UTC, truncated to whole microseconds (the server's resolution).
    Param(Time time);
    // The same for any year (before year 1 in the server's BC form).
    Param(WideTime time);
    // Sent as a text[] literal.
    Param(const std::vector<std::string>& texts);
    template <typename T>
    Param(const std::optional<T>& value) {
        if (value) {
            *this = Param(*value);
        }
    }

    bool IsNull() const { return !text_.has_value(); }
    const std::string& Text() const { return *text_; }

private:
    std::optional<std::string> text_;
};

// The form in which the server sends a result's values. Binary spares both ends each value's
// text: the text of a timestamp costs the server about as much as finding its row. A Row reads
// either form into the same types; in binary form only columns of types with an obvious C++
// counterpart (text, varchar, name, uuid as its text, integers, floating, bool, timestamptz).
enum class Form { kText, kBinary };

namespace detail {
struct ResultData;
class Conn;
}  // namespace detail

// One row of a result; it keeps the result alive. Columns count from 0.
class Row {
public:
    int Columns() const;
    bool IsNull(int column) const;
    // The column's value as the server sent it: its text, or its bytes in binary form; empty
    // for NULL. Equal values give equal bytes in either form.
    std::string_view Text(int column) const;

    // Typed getter: std::string, integers, double, bool, Time or WideTime (timestamptz; a time
    // outside 1900 to 2190 reads into a Time as the nearest end of that range, see ToTime),
    // std::vector<std::string> (text[]), or std::optional of one of these for nullable columns.
    // NULL into a non-optional is an error.
    template <typename T>
    Result<T> Get(int column) const {
        T value{};
        if (Status status = scanColumn(column, value); !status) {
            return status.error();
        }
        return value;
    }

    // Reads the leading columns into out..., in order.
    template <typename... Out>
    Status Scan(Out&... out) const {
        if (static_cast<int>(sizeof...(Out)) > Columns()) {
            return tooManyTargets(static_cast<int>(sizeof...(Out)));
        }
        Status status;
        int column = 0;
        (void)((status = scanColumn(column++, out), status.ok()) && ...);
        return status;
    }

private:
    friend class Rows;
    friend class detail::Conn;
    Row(std::shared_ptr<const detail::ResultData> result, int row)
        : result_(std::move(result)), row_(row) {}

    Status tooManyTargets(int wanted) const;
    Status scanColumn(int column, std::string& out) const;
    Status scanColumn(int column, std::int64_t& out) const;
    Status scanColumn(int column, double& out) const;
    Status scanColumn(int column, bool& out) const;
    Status scanColumn(int column, Time& out) const;
    Status scanColumn(int column, WideTime& out) const;
    Status scanColumn(int column, std::vector<std::string>& out) const;
    template <std::integral Integer>
    requires(!std::same_as<Integer, bool> && !std::same_as<Integer, std::int64_t>) Status
        scanColumn(int column, Integer& out)
    const {
        std::int64_t wide = 0;
        if (Status status = scanColumn(column, wide); !status) {
            return status;
        }
        if (!std::in_range<Integer>(wide)) {
            return outOfRange(column, wide);
        }
        out = static_cast<Integer>(wide);
        return {};
    }
    template <typename T>
    Status scanColumn(int column, std::optional<T>& out) const {
        if (IsNull(column)) {
            out.reset();
            return {};
        }
        T value{};
        if (Status status = scanColumn(column, value); !status) {
            return status;
        }
        out = std::move(value);
        return {};
    }
    Status outOfRange(int column, std::int64_t value) const;
    bool binary(int column) const;

    std::shared_ptr<const detail::ResultData> result_;
    int row_;
};

// The outcome of one statement: its rows (if any) and its command tag.
class Rows {
public:
    class Iterator {
    public:
        Iterator(const Rows* rows, int index) : rows_(rows), index_(index) {}
        Row operator*() const { return (*rows_)[index_]; }
        Iterator& operator++() {
            ++index_;
            return *this;
        }
        bool operator==(const Iterator& other) const { return index_ == other.index_; }

    private:
        const Rows* rows_;
        int index_;
    };

    int Size() const;
    bool Empty() const { return Size() == 0; }
    Row operator[](int index) const { return Row(result_, index); }
    Iterator begin() const { return Iterator(this, 0); }
    Iterator end() const { return Iterator(this, Size()); }
    // Rows inserted, updated, deleted or selected, from the command tag; 0 when it carries none.
    std::int64_t Affected() const;
    // "INSERT 0 1", "UPDATE 3", "COMMIT", ...
    std::string_view CommandTag() const;

private:
    friend class detail::Conn;
    explicit Rows(std::shared_ptr<const detail::ResultData> result) : result_(std::move(result)) {}
    std::shared_ptr<const detail::ResultData> result_;
};

// Statements sent together in one round trip (pipeline); see Pool::Pipeline.
class Batch {
public:
    void Add(std::string sql, std::vector<Param> params = {}) {
        statements_.push_back({std::move(sql), std::move(params)});
    }
    std::size_t Size() const { return statements_.size(); }
    bool Empty() const { return statements_.empty(); }

private:
    friend class detail::Conn;
    struct Statement {
        std::string sql;
        std::vector<Param> params;
    };
    std::vector<Statement> statements_;
};

// A transaction in progress on one borrowed connection; only Pool::Transaction makes one.
// Every statement observes the context the transaction was started with. The first failed
// statement dooms the transaction: Pool::Transaction rolls it back and returns that error even
// if fn did not.
class Tx {
public:
    Tx(const Tx&) = delete;
    Tx& operator=(const Tx&) = delete;

    // Runs one statement; returns the number of affected rows.
    Result<std::int64_t> Exec(std::string_view sql, const std::vector<Param>& params = {});
    Result<Rows> Query(std::string_view sql,
                       const std::vector<Param>& params = {},
                       Form form = Form::kText);
    // The first row; ErrNoRows when there is none.
    Result<Row> QueryRow(std::string_view sql, const std::vector<Param>& params = {});
    // Runs one statement and hands its rows to on_row one at a time, as they arrive, so a large
    // result is never held whole. The Row is valid only during the call, and on_row may run no
    // statement of its own. An error from on_row stops the statement, and dooms the transaction,
    // and is returned; so is a server error, which may come after some rows were handed over.
    Status Stream(std::string_view sql,
                  const std::vector<Param>& params,
                  const std::function<Status(const Row&)>& on_row,
                  Form form = Form::kText);

    const Context& context() const { return ctx_; }

private:
    friend class Pool;
    Tx(detail::Conn& conn, Context ctx) : conn_(conn), ctx_(std::move(ctx)) {}
    template <typename T>
    Result<T> remember(Result<T> result) {
        if (!result && !failure_) {
            failure_ = result.error();
        }
        return result;
    }
    Status remember(Status status) {
        if (!status && !failure_) {
            failure_ = status.error();
        }
        return status;
    }

    detail::Conn& conn_;
    Context ctx_;
    std::optional<Error> failure_;
};

// The pool size for a process that may use `cpus` CPUs: max(4, 2 × cpus). Each connection is a
// backend of the server; more than the work can keep busy only adds waiting on its side.
int DefaultPoolSize(int cpus);

struct PoolOptions {
    // Pool size when the connection string has no pool_max_conns; 0 = DefaultPoolSize of the CPUs
    // this process may use (its affinity mask and cgroup quota).
    int max_conns = 0;
    // Connection set-up limit when the connection string has no connect_timeout.
    std::chrono::milliseconds connect_timeout{10'000};
    // After the database was found unavailable, new connections are tried no sooner than this,
    // doubling with each further failure up to max_backoff; meanwhile borrowers that would need a
    // new connection fail at once (with the last failure) instead of piling up on a dead address.
    std::chrono::milliseconds min_backoff{50};
    std::chrono::milliseconds max_backoff{1'000};
};

// Told once when the database becomes unavailable (with the failure) and once when it answers
// again (with how long it was away); never called with a lock of the pool held.
struct OutageReport {
    std::function<void(const Error& failure)> lost;
    std::function<void(std::chrono::milliseconds away)> back;
};

// Called with every statement a connection is about to send (its text, parameters and the form
// of its result), for benchmarks that replay what a piece of code asked of the server. Set it
// before any connection is in use and leave it; an empty function (the default) observes nothing.
using StatementObserver =
    std::function<void(std::string_view sql, const std::vector<Param>&, Form form)>;
void SetStatementObserver(StatementObserver observer);

// A bounded pool of connections, safe for concurrent use. Connections are made on demand,
// borrowed for one transaction or statement, and discarded when found broken or when they met a
// NotPrimaryState error, so after a failover the pool connects again (with back-off) and finds the
// new primary: through a multi-host string with target_session_attrs=read-write, or through a
// proxy that routes to the primary.
class Pool {
public:
    // Accepts "postgres://..." / "postgresql://..." URLs and key=value strings, plus the parameter
    // pool_max_conns in either form. Validates the string without connecting.
    static Result<std::unique_ptr<Pool>> Open(std::string_view dsn, PoolOptions options = {});
    ~Pool();
    Pool(const Pool&) = delete;
    Pool& operator=(const Pool&) = delete;

    // Waits for borrowed connections to come back, then closes every connection. Later calls
    // fail with ErrPoolClosed.
    void Close();
    int MaxConns() const;
    // Replaces who is told of outages (nobody by default).
    void SetOutageReport(OutageReport report);

    // BEGIN, fn(tx), COMMIT. Rolled back when fn returns an error, a statement failed, the
    // context ended or COMMIT did not commit; that error is returned. A connection lost during
    // COMMIT gives an ErrOutcomeUnknown error: the work may have been committed.
    Status Transaction(const Context& ctx, const std::function<Status(Tx&)>& fn);

    // Sends every statement of the batch in one round trip, run by the server as one implicit
    // transaction: all of them take effect or none. Settings made local with set_config(..., true)
    // last until the end of the batch. The first failure is returned.
    Result<std::vector<Rows>> Pipeline(const Context& ctx, const Batch& batch);

    // Single statements in their own implicit transaction.
    Result<std::int64_t> Exec(const Context& ctx,
                              std::string_view sql,
                              const std::vector<Param>& params = {});
    Result<Rows> Query(const Context& ctx,
                       std::string_view sql,
                       const std::vector<Param>& params = {});
    Result<Row> QueryRow(const Context& ctx,
                         std::string_view sql,
                         const std::vector<Param>& params = {});
    // A parameterless script of several statements in one request; the server runs it as one
    // implicit transaction.
    Status ExecScript(const Context& ctx, std::string_view script);

private:
    struct Impl;
    explicit Pool(std::unique_ptr<Impl> impl);
    Status transaction(const Context& ctx, const std::function<Status(Tx&)>& fn);
    std::unique_ptr<Impl> impl_;
};

}  // namespace telvora::platform::pg
