// One libpq connection driven asynchronously, so every wait observes a Context.
// Internal to internal/platform/pg.
#pragma once

#include <libpq-fe.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "internal/platform/pg/conninfo.h"
#include "internal/platform/pg/pg.h"

namespace telvora::platform::pg::detail {

struct ResultData {
    explicit ResultData(PGresult* result) : result(result) {}
    ~ResultData() {
        if (result != nullptr) {
            PQclear(result);
        }
    }
    ResultData(const ResultData&) = delete;
    ResultData& operator=(const ResultData&) = delete;
    PGresult* result;
};

// The error a failed result carries: "ERROR: <message> (SQLSTATE <code>)" for server errors.
Error ResultError(const PGresult* result);
// The context's own error: ErrDeadlineExceeded when its deadline has passed, else ErrCanceled.
Error ContextError(const Context& ctx);
// err, as the loss of a connection whose commit may have happened (ErrOutcomeUnknown).
Error UnknownOutcome(const Error& err);

class Conn {
public:
    // Connects and prepares the session (ISO dates in UTC, UTF-8).
    static Result<std::unique_ptr<Conn>> Connect(const Context& ctx,
                                                 const ConnInfo& info,
                                                 std::chrono::milliseconds default_timeout);
    ~Conn();
    Conn(const Conn&) = delete;
    Conn& operator=(const Conn&) = delete;

    Result<Rows> Run(const Context& ctx,
                     std::string_view sql,
                     const std::vector<Param>& params,
                     Form form = Form::kText);
    // Each row goes to on_row as soon as it has arrived (libpq's single-row mode).
    Status Stream(const Context& ctx,
                  std::string_view sql,
                  const std::vector<Param>& params,
                  const std::function<Status(const Row&)>& on_row,
                  Form form);
    // Each statement text is prepared once per session, in the batch that first sends it.
    Result<std::vector<Rows>> RunBatch(const Context& ctx, const Batch& batch);
    Status RunScript(const Context& ctx, std::string_view script);

    // False once the connection cannot be trusted: an I/O failure, a cancelled statement, or
    // (for an idle connection) the server having closed it.
    bool Usable();
    // Idle and outside any transaction, so it may go back to the pool.
    bool Reusable();
    // Lost or given up: it will not be used again.
    bool Broken() const { return broken_; }

private:
    explicit Conn(PGconn* pg) : pg_(pg) {}
    Status await(const Context& ctx);
    // Marks the connection broken and returns libpq's report, as ErrUnavailable.
    Error brokenError();
    // A statement's error as the caller should see it: one that came with the loss of the
    // connection is ErrUnavailable, and after a NotPrimaryState error the connection is dropped.
    Error classify(Error err);
    Error cancel(const Context& ctx);
    // autocommit: the statement was sent outside a transaction, so losing the connection before
    // its answer leaves unknown whether it took effect.
    Result<Rows> collect(const Context& ctx, bool autocommit);
    // Sends one statement (not shown to the statement observer) and collects its result.
    Result<Rows> send(const Context& ctx,
                      const std::string& sql,
                      const std::vector<Param>& params,
                      Form form = Form::kText);
    // Whether a statement may start now: a valid text and parameters, no other statement's
    // rows still coming, and the context not done.
    Status startable(const Context& ctx,
                     std::string_view sql,
                     const std::vector<Param>& params) const;

    PGconn* pg_;
    bool broken_ = false;
    bool streaming_ = false;          // a streamed statement's rows are still coming
    std::uint64_t preparations_ = 0;  // statements prepared so far, likewise
    // The batch statements this session has prepared, by text: a batch that comes again (an
    // agent's report) skips the server's parsing and planning.
    std::unordered_map<std::string, std::string> prepared_;
};

}  // namespace telvora::platform::pg::detail
