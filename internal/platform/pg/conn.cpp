#include "internal/platform/pg/conn.h"

#include <fmt/format.h>
#include <poll.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <unordered_map>

namespace telvora::platform::pg::detail {
namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

// How long one wait on the socket may last before the context is looked at again; a
// cancellation has no way to wake a poll(), so waits are cut into short slices.
constexpr milliseconds kSlice{25};

// Times go out as ISO text in UTC and come back the same way, so reading them needs no zone
// rules; presenting them in the local zone is the caller's business.
constexpr std::string_view kSessionSetup =
    "SET DateStyle = 'ISO, YMD'; SET TimeZone = 'UTC'; SET client_encoding = 'UTF8'; "
    "SET extra_float_digits = 1";

void ignoreNotice(void*, const char*) {}

// Sends cancel requests from a thread of its own. PQcancel waits until the server has taken the
// request, and a server that has stopped answering (frozen, or its host gone) would hold the
// caller there for good, although its context has already ended and its connection is dropped
// anyway. Requests wait here in order; past kMaxPending the oldest are given up, since their
// connections are closed and the server ends those sessions when it next reads from them.
class Canceller {
public:
    static Canceller& Instance() {
        // Never destroyed: at exit its thread may still be waiting on a server.
        static Canceller* const instance = new Canceller();
        return *instance;
    }

    void Send(PGcancel* request) {
        std::lock_guard lock(mu_);
        if (!running_) {
            try {
                std::thread([this] { run(); }).detach();
                running_ = true;
            } catch (const std::system_error&) {
                PQfreeCancel(request);
                return;
            }
        }
        if (pending_.size() >= kMaxPending) {
            PQfreeCancel(pending_.front());
            pending_.pop_front();
        }
        pending_.push_back(request);
        ready_.notify_one();
    }

private:
    static constexpr std::size_t kMaxPending = 1024;

    void run() {
        std::unique_lock lock(mu_);
        for (;;) {
            ready_.wait(lock, [this] { return !pending_.empty(); });
            PGcancel* request = pending_.front();
            pending_.pop_front();
            lock.unlock();
            char message[256];
            PQcancel(request, message, sizeof message);
            PQfreeCancel(request);
            lock.lock();
        }
    }

    std::mutex mu_;
    std::condition_variable ready_;
    std::deque<PGcancel*> pending_;
    bool running_ = false;
};

std::string oneLine(std::string_view text) {
    std::string out;
    bool pending_space = false;
    for (char c : text) {
        if (c == '\n' || c == '\t' || c == ' ' || c == '\r') {
            pending_space = !out.empty();
            continue;
        }
        if (pending_space) {
            out.push_back(' ');
            pending_space = false;
        }
        out.push_back(c);
    }
    return out;
}

int sliceMillis(const Context& ctx, std::optional<steady_clock::time_point> limit = std::nullopt) {
    auto slice = kSlice;
    auto deadline = ctx.Deadline();
    if (limit && (!deadline || *limit < *deadline)) {
        deadline = limit;
    }
    if (deadline) {
        const auto left = std::chrono::ceil<milliseconds>(*deadline - steady_clock::now());
        slice = std::clamp(left, milliseconds(1), kSlice);
    }
    return static_cast<int>(slice.count());
}

// libpq's text parameters end at the first NUL byte: a value holding one would be cut short
// without a word, so it is refused before anything is sent.
Status checkStatement(std::string_view sql, const std::vector<Param>& params) {
    if (sql.find('\0') != std::string_view::npos) {
        return Error::New("pg: statement text holds a NUL byte");
    }
    for (std::size_t index = 0; index < params.size(); ++index) {
        if (!params[index].IsNull() && params[index].Text().find('\0') != std::string::npos) {
            return Error::New(fmt::format(
                "pg: parameter ${} holds a NUL byte, which PostgreSQL text cannot store",
                index + 1));
        }
    }
    return {};
}

// Whether a failed result is an ERROR, after which the server has rolled back the statement's
// transaction and goes on; a FATAL one ends the session, possibly after a commit (a backend
// stopped while it waited for its synchronous standby has committed locally).
bool rolledBack(const PGresult* result) {
    const char* severity = PQresultErrorField(result, PG_DIAG_SEVERITY_NONLOCALIZED);
    return severity != nullptr && std::string_view(severity) == "ERROR";
}

std::vector<const char*> paramValues(const std::vector<Param>& params) {
    std::vector<const char*> values;
    values.reserve(params.size());
    for (const Param& param : params) {
        values.push_back(param.IsNull() ? nullptr : param.Text().c_str());
    }
    return values;
}

bool sendParams(PGconn* pg, const std::string& sql, const std::vector<Param>& params, Form form) {
    const std::vector<const char*> values = paramValues(params);
    return PQsendQueryParams(pg, sql.c_str(), static_cast<int>(values.size()), nullptr,
                             values.data(), nullptr, nullptr, form == Form::kBinary ? 1 : 0) != 0;
}

StatementObserver& observer() {
    static StatementObserver* const instance = new StatementObserver();
    return *instance;
}

void observe(std::string_view sql, const std::vector<Param>& params, Form form) {
    if (const StatementObserver& fn = observer()) {
        fn(sql, params, form);
    }
}

}  // namespace

Result<std::unique_ptr<Conn>> Conn::Connect(const Context& ctx,
                                            const ConnInfo& info,
                                            milliseconds default_timeout) {
    if (ctx.Done()) {
        return ContextError(ctx);
    }
    std::vector<const char*> keywords;
    std::vector<const char*> values;
    for (std::size_t index = 0; index < info.keywords.size(); ++index) {
        keywords.push_back(info.keywords[index].c_str());
        values.push_back(info.values[index].c_str());
    }
    keywords.push_back(nullptr);
    values.push_back(nullptr);

    PGconn* pg = PQconnectStartParams(keywords.data(), values.data(), 0);
    if (pg == nullptr) {
        return Error::New("pg: out of memory");
    }
    std::unique_ptr<Conn> conn(new Conn(pg));
    // Notices (such as "relation already exists, skipping") would otherwise go to stderr.
    PQsetNoticeProcessor(pg, ignoreNotice, nullptr);
    // Every way of not getting a session (refused, timed out, "session is read-only" under
    // target_session_attrs, a server starting up or shutting down) is the database being
    // unavailable from here, not a verdict on the work.
    auto failed = [&] { return Error::WithText(oneLine(PQerrorMessage(pg)), ErrUnavailable); };
    if (PQstatus(pg) == CONNECTION_BAD) {
        return failed();
    }

    std::optional<steady_clock::time_point> limit = steady_clock::now() + default_timeout;
    if (info.connect_timeout_seconds) {
        // libpq's own rules: 0 waits indefinitely, and less than 2 seconds means 2.
        limit.reset();
        if (*info.connect_timeout_seconds > 0) {
            limit = steady_clock::now() +
                    std::chrono::seconds(std::max(2, *info.connect_timeout_seconds));
        }
    }
    PostgresPollingStatusType state = PGRES_POLLING_WRITING;
    while (state != PGRES_POLLING_OK) {
        if (state == PGRES_POLLING_FAILED) {
            return failed();
        }
        if (ctx.Done()) {
            return ContextError(ctx);
        }
        if (limit && steady_clock::now() >= *limit) {
            return Error::WithText("pg: timeout while connecting to the server", ErrUnavailable);
        }
        pollfd fd{PQsocket(pg),
                  static_cast<short>(state == PGRES_POLLING_READING ? POLLIN : POLLOUT), 0};
        if (::poll(&fd, 1, sliceMillis(ctx, limit)) > 0) {
            state = PQconnectPoll(pg);
        }
    }
    if (PQsetnonblocking(pg, 1) != 0) {
        return failed();
    }
    if (Status setup = conn->RunScript(ctx, kSessionSetup); !setup) {
        return setup.error();
    }
    return conn;
}

Conn::~Conn() { PQfinish(pg_); }

Error Conn::brokenError() {
    broken_ = true;
    std::string text = oneLine(PQerrorMessage(pg_));
    return Error::WithText(text.empty() ? "pg: connection lost" : text, ErrUnavailable);
}

Error Conn::classify(Error err) {
    const std::string sqlstate = SqlState(err);
    if (PQstatus(pg_) != CONNECTION_OK) {
        broken_ = true;
        if (sqlstate.empty()) {
            // libpq's own report of the lost connection ("server closed the connection
            // unexpectedly"), which carries no SQLSTATE.
            return Error::WithText(err.Text(), ErrUnavailable);
        }
    }
    // A standby, or a server on its way down, will refuse the next statement as well.
    if (NotPrimaryState(sqlstate)) {
        broken_ = true;
    }
    return err;
}

Error UnknownOutcome(const Error& err) {
    return Error::WithText(fmt::format("pg: commit outcome unknown: {}", err.Text()),
                           ErrOutcomeUnknown);
}

Error Conn::cancel(const Context& ctx) {
    // Ask the server to stop the statement, without waiting for it to confirm; the connection is
    // in an unknown state afterwards (results may still be on their way), so it is not reused.
    if (PGcancel* request = PQgetCancel(pg_)) {
        Canceller::Instance().Send(request);
    }
    broken_ = true;
    return ContextError(ctx);
}

Status Conn::await(const Context& ctx) {
    while (true) {
        const int unsent = PQflush(pg_);
        if (unsent < 0 || PQconsumeInput(pg_) == 0) {
            return brokenError();
        }
        if (PQisBusy(pg_) == 0) {
            return {};
        }
        if (ctx.Done()) {
            return cancel(ctx);
        }
        pollfd fd{PQsocket(pg_), static_cast<short>(POLLIN | (unsent == 1 ? POLLOUT : 0)), 0};
        ::poll(&fd, 1, sliceMillis(ctx));
    }
}

Result<Rows> Conn::collect(const Context& ctx, bool autocommit) {
    std::shared_ptr<const ResultData> last;
    std::optional<Error> first_error;
    bool rolled_back = false;
    // Sent outside a transaction, the statement may have been committed before the connection
    // was lost, unless the server had already refused it.
    auto lost = [&](const Error& err) {
        return autocommit && !rolled_back && !ctx.Done() ? UnknownOutcome(err) : err;
    };
    while (true) {
        if (Status ready = await(ctx); !ready) {
            return lost(ready.error());
        }
        PGresult* raw = PQgetResult(pg_);
        if (raw == nullptr) {
            break;
        }
        auto result = std::make_shared<const ResultData>(raw);
        switch (PQresultStatus(raw)) {
            case PGRES_COMMAND_OK:
            case PGRES_TUPLES_OK:
            case PGRES_EMPTY_QUERY:
                last = std::move(result);
                break;
            case PGRES_COPY_IN:
            case PGRES_COPY_OUT:
            case PGRES_COPY_BOTH:
                broken_ = true;
                return Error::New("pg: COPY is not supported");
            default:
                rolled_back = rolled_back || rolledBack(raw);
                if (!first_error) {
                    first_error = ResultError(raw);
                }
                break;
        }
    }
    if (first_error) {
        Error err = classify(*first_error);
        return broken_ ? lost(err) : err;
    }
    if (PQstatus(pg_) != CONNECTION_OK) {
        broken_ = true;
    }
    if (!last) {
        return Error::New("pg: the server sent no result");
    }
    return Rows(std::move(last));
}

Status Conn::startable(const Context& ctx,
                       std::string_view sql,
                       const std::vector<Param>& params) const {
    if (Status valid = checkStatement(sql, params); !valid) {
        return valid.error();
    }
    if (streaming_) {
        return Error::New("pg: a statement was started while the rows of another were being read");
    }
    if (ctx.Done()) {
        return ContextError(ctx);
    }
    return {};
}

Result<Rows> Conn::Run(const Context& ctx,
                       std::string_view sql,
                       const std::vector<Param>& params,
                       Form form) {
    if (Status startable = this->startable(ctx, sql, params); !startable) {
        return startable.error();
    }
    observe(sql, params, form);
    return send(ctx, std::string(sql), params, form);
}

Result<Rows> Conn::send(const Context& ctx,
                        const std::string& sql,
                        const std::vector<Param>& params,
                        Form form) {
    const bool autocommit = PQtransactionStatus(pg_) == PQTRANS_IDLE;
    if (!sendParams(pg_, sql, params, form)) {
        return brokenError();
    }
    return collect(ctx, autocommit);
}

Status Conn::Stream(const Context& ctx,
                    std::string_view sql,
                    const std::vector<Param>& params,
                    const std::function<Status(const Row&)>& on_row,
                    Form form) {
    if (Status startable = this->startable(ctx, sql, params); !startable) {
        return startable.error();
    }
    observe(sql, params, form);
    // How many rows pass between two looks at the context while rows keep arriving without a
    // wait (a wait looks at it anyway).
    constexpr int kRowsPerContextCheck = 4096;
    if (!sendParams(pg_, std::string(sql), params, form) || PQsetSingleRowMode(pg_) == 0) {
        return brokenError();
    }
    // The server sends the rows without waiting to be asked for more, and the socket's buffers
    // hold it back when the caller is slower; nothing else may run on the connection meanwhile.
    streaming_ = true;
    struct Done {
        bool& streaming;
        ~Done() { streaming = false; }
    } done{streaming_};
    // One holder for every row: each result replaces the previous one, so a row costs libpq's own
    // allocation and nothing more.
    auto current = std::make_shared<ResultData>(nullptr);
    const Row row(current, 0);
    std::optional<Error> first_error;
    int since_check = 0;
    while (true) {
        if (PQisBusy(pg_) != 0 || ++since_check == kRowsPerContextCheck) {
            since_check = 0;
            if (Status ready = await(ctx); !ready) {
                return ready.error();
            }
        }
        PGresult* raw = PQgetResult(pg_);
        if (raw == nullptr) {
            break;
        }
        if (current->result != nullptr) {
            PQclear(current->result);
        }
        current->result = raw;
        switch (PQresultStatus(raw)) {
            case PGRES_SINGLE_TUPLE:
                if (first_error) {
                    break;
                }
                if (Status taken = on_row(row); !taken) {
                    // The rest of the result is not wanted: the server is asked to stop, and the
                    // connection, left in an unknown state, is not reused.
                    if (PGcancel* request = PQgetCancel(pg_)) {
                        Canceller::Instance().Send(request);
                    }
                    broken_ = true;
                    return taken.error();
                }
                break;
            case PGRES_TUPLES_OK:
            case PGRES_COMMAND_OK:
            case PGRES_EMPTY_QUERY:
                break;
            case PGRES_COPY_IN:
            case PGRES_COPY_OUT:
            case PGRES_COPY_BOTH:
                broken_ = true;
                return Error::New("pg: COPY is not supported");
            default:
                if (!first_error) {
                    first_error = ResultError(raw);
                }
                break;
        }
    }
    if (first_error) {
        return classify(*first_error);
    }
    if (PQstatus(pg_) != CONNECTION_OK) {
        broken_ = true;
    }
    return {};
}

Status Conn::RunScript(const Context& ctx, std::string_view script) {
    if (Status valid = checkStatement(script, {}); !valid) {
        return valid.error();
    }
    if (ctx.Done()) {
        return ContextError(ctx);
    }
    const bool autocommit = PQtransactionStatus(pg_) == PQTRANS_IDLE;
    if (PQsendQuery(pg_, std::string(script).c_str()) == 0) {
        return brokenError();
    }
    auto done = collect(ctx, autocommit);
    if (!done) {
        return done.error();
    }
    return {};
}

Result<std::vector<Rows>> Conn::RunBatch(const Context& ctx, const Batch& batch) {
    const auto& statements = batch.statements_;
    for (std::size_t index = 0; index < statements.size(); ++index) {
        if (Status valid = checkStatement(statements[index].sql, statements[index].params);
            !valid) {
            return Error::Wrap(fmt::format("pg: batch statement {}", index + 1), valid.error());
        }
    }
    std::vector<Rows> out;
    if (statements.empty()) {
        return out;
    }
    if (ctx.Done()) {
        return ContextError(ctx);
    }
    if (PQenterPipelineMode(pg_) == 0) {
        return brokenError();
    }
    // What the server answers, in order: the preparation of a text not yet prepared (by its
    // text), or a statement (nullptr).
    std::vector<const std::string*> answers;
    std::unordered_map<std::string_view, std::string> preparing;
    for (const auto& statement : statements) {
        auto found = prepared_.find(statement.sql);
        const std::string* name = found != prepared_.end() ? &found->second : nullptr;
        if (name == nullptr) {
            auto pending = preparing.find(statement.sql);
            if (pending == preparing.end()) {
                pending =
                    preparing
                        .emplace(statement.sql, fmt::format("telvora_batch_{}", ++preparations_))
                        .first;
                if (PQsendPrepare(pg_, pending->second.c_str(), statement.sql.c_str(),
                                  static_cast<int>(statement.params.size()), nullptr) == 0) {
                    return brokenError();
                }
                answers.push_back(&statement.sql);
            }
            name = &pending->second;
        }
        const std::vector<const char*> values = paramValues(statement.params);
        if (PQsendQueryPrepared(pg_, name->c_str(), static_cast<int>(values.size()), values.data(),
                                nullptr, nullptr, 0) == 0) {
            return brokenError();
        }
        answers.push_back(nullptr);
    }
    if (PQpipelineSync(pg_) == 0) {
        return brokenError();
    }

    // Each answer is its results followed by a null; the sync point ends the batch. A text is
    // known as prepared once its preparation has succeeded, even if a later statement fails:
    // prepared statements belong to the session, not to the transaction.
    out.reserve(statements.size());
    std::size_t answer = 0;
    std::shared_ptr<const ResultData> current;
    std::optional<Error> first_error;
    // Once the sync point is sent the server may commit at any moment: a connection lost before
    // its answer leaves the outcome unknown, unless a statement had already failed (then the
    // whole batch was rolled back).
    bool rolled_back = false;
    auto lost = [&](const Error& err) {
        return rolled_back || ctx.Done() ? err : UnknownOutcome(err);
    };
    while (true) {
        if (Status ready = await(ctx); !ready) {
            return lost(ready.error());
        }
        PGresult* raw = PQgetResult(pg_);
        if (raw == nullptr) {
            if (answer >= answers.size()) {
                broken_ = true;
                return Error::New("pg: the server sent more results than the batch asked for");
            }
            if (const std::string* text = answers[answer++]; text != nullptr) {
                if (current) {
                    prepared_.emplace(*text, std::move(preparing.at(*text)));
                }
            } else if (current) {
                out.push_back(Rows(std::move(current)));
            }
            current.reset();
            continue;
        }
        auto result = std::make_shared<const ResultData>(raw);
        const ExecStatusType status = PQresultStatus(raw);
        if (status == PGRES_PIPELINE_SYNC) {
            break;
        }
        if (status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK ||
            status == PGRES_EMPTY_QUERY) {
            current = std::move(result);
        } else if (status != PGRES_PIPELINE_ABORTED && !first_error) {
            rolled_back = rolledBack(raw);
            first_error = ResultError(raw);
        }
        if (PQstatus(pg_) != CONNECTION_OK) {
            return lost(first_error ? classify(*first_error) : brokenError());
        }
    }
    if (PQexitPipelineMode(pg_) == 0) {
        return brokenError();
    }
    if (first_error) {
        return classify(*first_error);
    }
    if (out.size() != statements.size()) {
        broken_ = true;
        return Error::New("pg: the server sent fewer results than the batch had statements");
    }
    return out;
}

bool Conn::Usable() {
    if (broken_ || PQstatus(pg_) != CONNECTION_OK) {
        return false;
    }
    // An idle connection has nothing to read. Input here is the server ending the session (a
    // terminated backend, a restart): read it, and the end of the stream marks it bad.
    for (int round = 0; round < 4; ++round) {
        pollfd fd{PQsocket(pg_), POLLIN, 0};
        if (::poll(&fd, 1, 0) <= 0) {
            return true;
        }
        if (PQconsumeInput(pg_) == 0 || PQstatus(pg_) != CONNECTION_OK) {
            broken_ = true;
            return false;
        }
    }
    return true;
}

bool Conn::Reusable() {
    return !broken_ && PQstatus(pg_) == CONNECTION_OK && PQtransactionStatus(pg_) == PQTRANS_IDLE &&
           PQpipelineStatus(pg_) == PQ_PIPELINE_OFF;
}

}  // namespace telvora::platform::pg::detail

namespace telvora::platform::pg {

void SetStatementObserver(StatementObserver fn) { detail::observer() = std::move(fn); }

}  // namespace telvora::platform::pg
