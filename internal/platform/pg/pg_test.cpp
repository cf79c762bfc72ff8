/*
 * Checks the PostgreSQL client layer end to end: reading connection strings, lending pooled
 * connections, running statements, streams, batches and scripts, and telling apart the ways they
 * fail. The plain TEST cases need no database server; they use parsing alone, a dead port or a
 * small local listener. The TEST_F cases share one database per suite through PgTest, which
 * creates the items table once and empties it before each test. A typical case runs work through a
 * pool, looks at the returned error, and then counts rows from outside the transaction to see what
 * was really committed.
 */
#include "internal/platform/pg/pg.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <thread>
#include <tuple>

#include "internal/platform/cpus.h"
#include "internal/platform/pg/conninfo.h"
#include "tests/support/pgtest.h"

namespace telvora::platform::pg {
namespace {

using namespace std::chrono_literals;

// Searches the parallel keywords and values arrays, where an index in one belongs to the same
// index in the other, and returns the first match. The "<unset>" marker keeps a missing option
// distinct from one set to an empty string.
std::string optionValue(const ConnInfo& info, std::string_view keyword) {
    for (std::size_t index = 0; index < info.keywords.size(); ++index) {
        if (info.keywords[index] == keyword) {
            return info.values[index];
        }
    }
    return "<unset>";
}

// Runs URL and key=value strings through the same checks, so that both forms must yield the same
// options and the same pool size.
TEST(ConnInfoTest, ReadsBothFormsAndStripsPoolSize) {
    struct Case {
        std::string_view name;
        std::string_view dsn;
        // Empty when the string does not give a pool size, which differs from any number it could
        // give.
        std::optional<int> max_conns;
        std::string dbname;
        std::string password;
        std::string sslmode;
    };
    const Case cases[] = {
        {"url without pool size", "postgres://u:pw@h:5/db?sslmode=disable", std::nullopt, "db",
         "pw", "disable"},
        {"url pool size first", "postgresql://u:pw@h/db?pool_max_conns=7&sslmode=require", 7, "db",
         "pw", "require"},
        {"url pool size last", "postgres://u:pw@h/db?sslmode=disable&pool_max_conns=3", 3, "db",
         "pw", "disable"},
        {"url pool size alone", "postgres://u@h/db?pool_max_conns=2", 2, "db", "<unset>",
         "<unset>"},
        {"key=value", "host=h dbname=db password=pw sslmode=disable pool_max_conns=5", 5, "db",
         "pw", "disable"},
        {"key=value quoted with escapes",
         "pool_max_conns = 9 dbname='my db' password='it\\'s \\\\'", 9, "my db", "it's \\",
         "<unset>"},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        auto info = ParseConnInfo(test.dsn);
        ASSERT_TRUE(info) << info.error().Text();
        EXPECT_EQ(info->max_conns, test.max_conns);
        EXPECT_EQ(optionValue(*info, "dbname"), test.dbname);
        EXPECT_EQ(optionValue(*info, "password"), test.password);
        EXPECT_EQ(optionValue(*info, "sslmode"), test.sslmode);
        // The pool size is this layer's own option. libpq rejects keywords it does not know, so
        // leaving it in the list would make the connection fail.
        EXPECT_EQ(optionValue(*info, "pool_max_conns"), "<unset>");
    }
}

// Each string must be refused by the parser and by Pool::Open as well, so a bad setting shows up
// at startup and not at the first statement.
TEST(ConnInfoTest, RefusesUnusableStrings) {
    const std::string_view cases[] = {
        "host=h dbname",                     // no "="
        "host='unterminated",                // open quote
        "bogus_option=1",                    // not a libpq keyword
        "postgres://h/db?bogus=1",           // not a libpq URI parameter
        "postgres://h/db?pool_max_conns=0",  // pool size must be positive
        "host=h pool_max_conns=lots",        // not a number
        "postgresql://[::1/db",              // broken address
    };
    for (std::string_view dsn : cases) {
        SCOPED_TRACE(dsn);
        EXPECT_FALSE(ParseConnInfo(dsn));
        EXPECT_FALSE(Pool::Open(dsn));
    }
}

// libpq pairs hosts with ports by their position in the two lists and picks the server itself. The
// lists therefore have to reach it whole, as one value per keyword, whichever form the string had.
TEST(ConnInfoTest, PassesMultiHostStringsThrough) {
    const std::string_view cases[] = {
        "postgres://u:pw@db1:5432,db2:5433,db3:5434/telvora?target_session_attrs=read-write",
        "host=db1,db2,db3 port=5432,5433,5434 user=u password=pw dbname=telvora "
        "target_session_attrs=read-write",
    };
    for (std::string_view dsn : cases) {
        SCOPED_TRACE(dsn);
        auto info = ParseConnInfo(dsn);
        ASSERT_TRUE(info) << info.error().Text();
        EXPECT_EQ(optionValue(*info, "host"), "db1,db2,db3");
        EXPECT_EQ(optionValue(*info, "port"), "5432,5433,5434");
        EXPECT_EQ(optionValue(*info, "target_session_attrs"), "read-write");
    }
}

TEST(PoolTest, OpenDoesNotConnect) {
    // Nothing listens on port 1: opening succeeds, the first statement reports the failure.
    auto pool = Pool::Open("postgres://nobody@127.0.0.1:1/none?connect_timeout=2");
    ASSERT_TRUE(pool) << pool.error().Text();
    auto rows = (*pool)->Query(Context::Background(), "SELECT 1");
    ASSERT_FALSE(rows);
    // The error has to name the address that was tried and stay on one line, even though libpq's
    // own messages may contain line breaks.
    EXPECT_NE(rows.error().Text().find("127.0.0.1"), std::string::npos) << rows.error().Text();
    EXPECT_EQ(rows.error().Text().find('\n'), std::string::npos);
}

TEST(PoolTest, DefaultSizeAndOptions) {
    auto by_default = Pool::Open("host=localhost");
    ASSERT_TRUE(by_default);
    // Sized by the CPUs this process may use, not by the host's cores.
    EXPECT_EQ((*by_default)->MaxConns(), DefaultPoolSize(UsableCpus()));
    // Seven CPUs give 14 connections, two for each, but a single CPU gives 4 and not 2, so plain
    // doubling does not hold at the low end.
    EXPECT_EQ(DefaultPoolSize(1), 4);
    EXPECT_EQ(DefaultPoolSize(7), 14);
    auto by_option = Pool::Open("host=localhost", {.max_conns = 3});
    ASSERT_TRUE(by_option);
    EXPECT_EQ((*by_option)->MaxConns(), 3);
    // The connection string, the operator's setting, wins over the program's default.
    auto by_string = Pool::Open("host=localhost pool_max_conns=6", {.max_conns = 3});
    ASSERT_TRUE(by_string);
    EXPECT_EQ((*by_string)->MaxConns(), 6);
}

// Gives each test an open pool and an empty items table. The table belongs to the suite's database
// and outlives the tests, so a test that adds other tables has to cope with finding them already
// there.
class PgTest : public pgtest::DatabaseSuite {
protected:
    // Hides the base class's static method of the same name, so it has to call that one itself,
    // and first, since SuiteDsn is used right after.
    static void SetUpTestSuite() {
        DatabaseSuite::SetUpTestSuite();
        // Without a configured server there is nothing to create the table in; SetUp then has its
        // own check for skipped tests.
        if (!pgtest::ServerDsn()) {
            return;
        }
        auto pool = Pool::Open(SuiteDsn());
        ASSERT_TRUE(pool);
        ASSERT_TRUE((*pool)->ExecScript(Context::Background(), R"sql(
            CREATE TABLE items (id integer PRIMARY KEY, label text NOT NULL DEFAULT '');
        )sql"));
    }

    void SetUp() override {
        DatabaseSuite::SetUp();
        // A skip or a fatal assertion inside the base SetUp only returns from that function.
        // Without this check the code below would go on and use a database that is not there.
        if (IsSkipped() || HasFatalFailure()) {
            return;
        }
        pool_ = open(SuiteDsn());
        // Tests insert fixed ids such as 1 and 2, so rows left by an earlier test would cause
        // duplicate key errors here.
        ASSERT_TRUE(pool_->Exec(ctx_, "DELETE FROM items"));
    }

    // Uses EXPECT because ASSERT macros can only be used in functions returning void. A failure is
    // recorded and comes back as a null pointer, so callers assert on the result before using it.
    static std::unique_ptr<Pool> open(const std::string& dsn, PoolOptions options = {}) {
        auto pool = Pool::Open(dsn, options);
        EXPECT_TRUE(pool) << pool.error().Text();
        return pool ? std::move(*pool) : nullptr;
    }

    // Runs through pool_ outside a transaction, so it sees committed rows only, which is what the
    // rollback checks rely on. A failed query gives -1, which no real count can equal.
    std::int64_t count() {
        auto row = pool_->QueryRow(ctx_, "SELECT count(*) FROM items");
        EXPECT_TRUE(row) << row.error().Text();
        return row ? *row->Get<std::int64_t>(0) : -1;
    }

    // The suite's DSN rewritten in key=value form.
    static std::string keyValueDsn() {
        auto info = ParseConnInfo(SuiteDsn());
        std::string out;
        for (std::size_t index = 0; index < info->keywords.size(); ++index) {
            // The quotes keep empty values and values with spaces in one piece, and the trailing
            // space lets a caller append one more option directly.
            out += info->keywords[index] + "='" + info->values[index] + "' ";
        }
        return out;
    }

    // GoogleTest builds a new fixture object for each test, so the 60 seconds start afresh each
    // time and bound a test whose statement would otherwise hang.
    Context ctx_ = Context::Background().WithTimeout(60s);
    std::unique_ptr<Pool> pool_;
};

TEST_F(PgTest, ConnectsWithUrlAndKeyValueStrings) {
    const std::string url = SuiteDsn();
    // A URL that already has parameters needs "&" before another one, a URL without them needs
    // "?".
    const std::string with_size =
        url + (url.find('?') == std::string::npos ? "?" : "&") + "pool_max_conns=2";
    for (const std::string& dsn : {with_size, keyValueDsn() + "pool_max_conns=2"}) {
        SCOPED_TRACE(dsn.substr(0, dsn.find('@')));
        auto pool = open(dsn);
        ASSERT_TRUE(pool);
        EXPECT_EQ(pool->MaxConns(), 2);
        auto row = pool->QueryRow(ctx_, "SELECT current_database(), current_setting('TimeZone')");
        ASSERT_TRUE(row) << row.error().Text();
        std::string database;
        std::string zone;
        ASSERT_TRUE(row->Scan(database, zone));
        EXPECT_EQ(database, url.substr(url.rfind('/') + 1, url.find('?') - url.rfind('/') - 1));
        EXPECT_EQ(zone, "UTC");
    }
}

// Sends values of many types as parameters and has the server return them in one row, so both the
// encoding and the decoding must be right for the comparison to hold.
TEST_F(PgTest, ValuesRoundTrip) {
    const Time time = Time(std::chrono::sys_days(std::chrono::year(2024) / 2 / 29)) + 23h + 59min +
                      58s + 123456789ns;
    const Time before_epoch = Time(-1ns);  // 1969-12-31 23:59:59.999999999
    // Most of these are awkward inside a PostgreSQL array literal: commas, quotes, backslashes and
    // braces are its syntax, an unquoted NULL means a null element, and an empty string has to be
    // written as a pair of quotes.
    const std::vector<std::string> texts = {"plain",   "with space", "com,ma", "quo\"te", "back\\",
                                            "{brace}", "NULL",       "",       "ñandú"};
    auto row = pool_->QueryRow(
        ctx_,
        "SELECT $1::timestamptz, $2::timestamptz, $3::text[], $4::float8, $5::bigint, $6::bool, "
        "$7::text, $8::text[], $9::float8",
        {time, before_epoch, texts, 0.1, std::int64_t{-9'000'000'000'000'000'000}, true,
         std::optional<std::string>(), std::vector<std::string>{}, -HUGE_VAL});
    ASSERT_TRUE(row) << row.error().Text();

    Time got_time;
    Time got_before;
    std::vector<std::string> got_texts;
    double got_double = 0;
    std::int64_t got_int = 0;
    bool got_bool = false;
    // Filled in advance, like got_empty below, so the checks show that Scan really cleared the
    // target and did not merely leave it alone.
    std::optional<std::string> got_null = "x";
    std::vector<std::string> got_empty = {"x"};
    double got_infinite = 0;
    ASSERT_TRUE(row->Scan(got_time, got_before, got_texts, got_double, got_int, got_bool, got_null,
                          got_empty, got_infinite));
    // The server keeps microseconds: the nanoseconds are cut, always downwards.
    EXPECT_EQ(got_time, time - 789ns);
    // Rounding toward zero would turn -1 ns into 0, the epoch itself. Rounding down gives -1 us,
    // so times before 1970 follow the same rule as later ones.
    EXPECT_EQ(got_before, Time(-1us));
    EXPECT_EQ(got_texts, texts);
    EXPECT_EQ(got_double, 0.1);
    EXPECT_EQ(got_int, -9'000'000'000'000'000'000);
    EXPECT_TRUE(got_bool);
    EXPECT_FALSE(got_null.has_value());
    EXPECT_TRUE(got_empty.empty());
    EXPECT_EQ(got_infinite, -HUGE_VAL);

    // NULL into a non-optional target and a number too large for the target are errors.
    EXPECT_FALSE(row->Get<std::string>(6));
    auto wide = pool_->QueryRow(ctx_, "SELECT 3000000000::bigint");
    ASSERT_TRUE(wide);
    // The largest 32-bit value is 2147483647, so 3000000000 must fail here and not wrap to a
    // negative number, while the 64-bit read of the same column succeeds.
    EXPECT_FALSE(wide->Get<std::int32_t>(0));
    EXPECT_EQ(*wide->Get<std::int64_t>(0), 3'000'000'000);
    // One column cannot fill two targets: Scan wants the number of targets to match the row.
    EXPECT_FALSE(wide->Scan(got_int, got_int));
}

TEST_F(PgTest, TimesFromOtherZonesAndFormsAreRead) {
    // Sessions are in UTC, but text typed by hand in another zone must still read right.
    auto row = pool_->QueryRow(
        ctx_,
        "SELECT '2024-03-10 12:00:00-03:30'::timestamptz, '2024-03-10 12:00:00Z'::timestamptz");
    ASSERT_TRUE(row) << row.error().Text();
    Time shifted;
    Time utc;
    ASSERT_TRUE(row->Scan(shifted, utc));
    // Noon at offset -03:30 is 15:30 in UTC, three and a half hours after the other value.
    EXPECT_EQ(shifted - utc, 3h + 30min);
}

// Agents may stamp events with any RFC 3339 year; what is stored must read back, and a Time read
// of it clamps instead of failing the whole read.
TEST_F(PgTest, WideTimesRoundTripAndClampIntoTime) {
    // The list goes to the edges on purpose. Year 0000 is 1 BC to PostgreSQL, which has no year
    // zero, and 23:00 on the last day of 9999 at offset -02:00 is 01:00 on the first day of year
    // 10000 in UTC.
    for (const std::string_view text :
         {"0000-01-01T00:00:00Z", "0001-01-01T00:00:00Z", "1066-10-14T08:00:00.123456Z",
          "9999-12-31T23:59:59.999999Z", "9999-12-31T23:00:00-02:00" /* year 10000 in UTC */,
          "2026-03-01T13:00:00.5Z"}) {
        auto wide = platform::ParseRFC3339Wide(text);
        ASSERT_TRUE(wide) << text;
        // The value is also returned as the server's own text, which serves only to explain a
        // failure: it shows whether the value went wrong on the way in or on the way back.
        auto row = pool_->QueryRow(ctx_, "SELECT $1::timestamptz, $1::timestamptz::text", {*wide});
        ASSERT_TRUE(row) << text << ": " << row.error().Text();
        platform::WideTime back;
        ASSERT_TRUE(row->Scan(back)) << text << " read as " << row->Text(1);
        EXPECT_EQ(back, *wide) << text << " read as " << row->Text(1);
    }
    // Sub-microsecond digits go, toward the past.
    auto row = pool_->QueryRow(ctx_, "SELECT $1::timestamptz",
                               {*platform::ParseRFC3339Wide("0001-01-01T00:00:00.000000999Z")});
    ASSERT_TRUE(row) << row.error().Text();
    // The 999 ns are less than one microsecond, so the stored time falls back to the start of the
    // year.
    EXPECT_EQ(*row->Get<platform::WideTime>(0),
              *platform::ParseRFC3339Wide("0001-01-01T00:00:00Z"));

    row = pool_->QueryRow(
        ctx_,
        "SELECT '0001-01-01 00:00:00+00'::timestamptz, "
        "'9999-12-31 23:59:59+00'::timestamptz, '0044-01-01 BC'::date::timestamptz");
    ASSERT_TRUE(row) << row.error().Text();
    Time early;
    Time late;
    platform::WideTime ides;
    ASSERT_TRUE(row->Scan(early, late, ides));
    // Year 1 and year 9999 lie outside what Time is given here, so each becomes the nearest bound.
    // The BC date in the same row goes into a WideTime and keeps its real value.
    EXPECT_EQ(early, platform::TimeFromUnix(-2'208'988'800));  // 1900-01-01
    EXPECT_EQ(late, platform::TimeFromUnix(6'942'585'600));    // 2190-01-01
    // RFC 3339 style years count 1 BC as year 0, so 44 BC is 1 - 44 = -43.
    EXPECT_EQ(platform::FormatRFC3339UTC(ides), "-0043-01-01T00:00:00Z");
}

// A binary result reads into the same values as its text form, and a column whose bytes mean
// nothing as the target type is refused rather than read as garbage.
TEST_F(PgTest, BinaryRowsReadAsTextRowsDo) {
    // The columns must stay in step with the Values tuple below. The float4 column uses 0.5
    // because binary holds it exactly; 0.1 as float4 would read as 0.1 from text but as about
    // 0.10000000149 from its binary bytes, and the comparison would fail.
    const std::string sql =
        "SELECT $1::timestamptz, '1969-12-31 23:59:59.999999+00'::timestamptz, "
        "'0044-01-01 BC'::date::timestamptz, '9999-12-31 23:59:59.5+00'::timestamptz, "
        "'ñandú'::text, 'v'::varchar, 'n'::name, 'A0EEBC99-9C0B-4EF8-BB6D-6BB9BD380A11'::uuid, "
        "(-2)::int2, (-70000)::int4, (-9000000000000000000)::int8, 0.1::float8, 0.5::float4, "
        "'-Infinity'::float8, true, false, NULL::text, n FROM generate_series(1, 2) n";
    const std::vector<pg::Param> params = {
        Time(std::chrono::sys_days(std::chrono::year(2024) / 2 / 29)) + 23h + 123456us};
    using Values =
        std::tuple<platform::WideTime, Time, platform::WideTime, platform::WideTime, std::string,
                   std::string, std::string, std::string, std::int16_t, std::int32_t, std::int64_t,
                   double, double, double, bool, bool, std::optional<std::string>, std::int64_t>;
    // Spreads the tuple into separate arguments, so Scan gets one reference per column in tuple
    // order, and whole rows can later be compared with a single ==.
    const auto scan = [](const pg::Row& row, Values& values) {
        return std::apply([&](auto&... out) { return row.Scan(out...); }, values);
    };
    // Reads the same statement in the given form, either as a finished result or row by row, and
    // returns the rows as tuples. It works inside a transaction because streaming is done through
    // Tx.
    const auto read = [&](pg::Form form, bool streamed) {
        std::vector<Values> read;
        Status status = pool_->Transaction(ctx_, [&](pg::Tx& tx) -> Status {
            if (streamed) {
                // emplace_back returns the new element, so the row is decoded straight into its
                // place in the vector. A scan error returned from here ends the stream.
                return tx.Stream(
                    sql, params, [&](const pg::Row& row) { return scan(row, read.emplace_back()); },
                    form);
            }
            auto rows = tx.Query(sql, params, form);
            if (!rows) {
                return rows.error();
            }
            for (const pg::Row& row : *rows) {
                if (Status scanned = scan(row, read.emplace_back()); !scanned) {
                    return scanned;
                }
            }
            return {};
        });
        EXPECT_TRUE(status) << status.error().Text();
        return read;
    };
    // The text form is the reference, and the two binary reads below are compared with it. Its
    // size is asserted first, as otherwise three empty results would count as equal.
    const std::vector<Values> text = read(pg::Form::kText, false);
    ASSERT_EQ(text.size(), 2u);
    // The literal was typed in upper case, but the server prints a uuid in lower case. In binary
    // it is 16 raw bytes, so the client has to write it out in this same way.
    EXPECT_EQ(std::get<7>(text[0]), "a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11");
    EXPECT_EQ(read(pg::Form::kBinary, false), text);
    EXPECT_EQ(read(pg::Form::kBinary, true), text);

    Status status = pool_->Transaction(ctx_, [&](pg::Tx& tx) -> Status {
        auto rows = tx.Query(
            "SELECT 'infinity'::timestamptz, 7::int8, '{a}'::text[], 'x'::text, 300::int4, "
            "now()::timestamp",
            {}, pg::Form::kBinary);
        if (!rows) {
            return rows.error();
        }
        const pg::Row row = (*rows)[0];
        // Each refusal has its own reason: infinity is not a point in time, int8 bytes are not
        // text, an array's binary form is not a text literal, text is not a number, 300 does not
        // fit in 8 bits, and a timestamp without a zone does not name a moment.
        EXPECT_FALSE(row.Get<Time>(0));
        EXPECT_FALSE(row.Get<std::string>(1));
        EXPECT_FALSE(row.Get<std::vector<std::string>>(2));
        EXPECT_FALSE(row.Get<std::int64_t>(3));
        EXPECT_FALSE(row.Get<std::int8_t>(4));
        EXPECT_FALSE(row.Get<Time>(5));
        // The same column still reads as a number, so the refusal above depends on the target type
        // and leaves the row usable. The transaction also ends well, since a failed read is no
        // failed statement.
        EXPECT_EQ(*row.Get<std::int64_t>(1), 7);
        return {};
    });
    EXPECT_TRUE(status) << status.error().Text();
}

TEST_F(PgTest, QueryRowWithoutRowsIsErrNoRows) {
    auto row = pool_->QueryRow(ctx_, "SELECT label FROM items WHERE id = $1", {42});
    ASSERT_FALSE(row);
    EXPECT_TRUE(Is(row.error(), ErrNoRows));

    // Finding nothing does not doom a transaction.
    Status status = pool_->Transaction(ctx_, [](Tx& tx) -> Status {
        auto missing = tx.QueryRow("SELECT label FROM items WHERE id = $1", {42});
        // Finding a row and failing for another reason are both wrong here. Either one ends the
        // transaction with an error that the assertion below prints.
        if (missing || !Is(missing.error(), ErrNoRows)) {
            return Error::New("want ErrNoRows");
        }
        auto inserted = tx.Exec("INSERT INTO items (id) VALUES (1)");
        return inserted ? Status() : inserted.error();
    });
    ASSERT_TRUE(status) << status.error().Text();
    EXPECT_EQ(count(), 1);
}

TEST_F(PgTest, ExecReportsAffectedRows) {
    auto inserted = pool_->Exec(ctx_, "INSERT INTO items (id) SELECT generate_series(1, 5)");
    ASSERT_TRUE(inserted) << inserted.error().Text();
    EXPECT_EQ(*inserted, 5);
    auto updated = pool_->Exec(ctx_, "UPDATE items SET label = $1 WHERE id > $2", {"x", 3});
    ASSERT_TRUE(updated);
    // Of the ids 1 to 5 only 4 and 5 are greater than 3.
    EXPECT_EQ(*updated, 2);
    auto none = pool_->Exec(ctx_, "DELETE FROM items WHERE id = $1", {99});
    ASSERT_TRUE(none);
    // A statement that touches nothing succeeds with a count of 0; ErrNoRows is for QueryRow.
    EXPECT_EQ(*none, 0);
    auto rows = pool_->Query(ctx_, "SELECT id FROM items ORDER BY id");
    ASSERT_TRUE(rows);
    std::vector<std::int64_t> ids;
    for (Row row : *rows) {
        ids.push_back(*row.Get<std::int64_t>(0));
    }
    EXPECT_EQ(ids, (std::vector<std::int64_t>{1, 2, 3, 4, 5}));
}

// Rows come one at a time in the statement's order; the transaction goes on after a stream that
// ended well, and a stream stopped by the caller or by the server dooms it without harming the
// pool.
TEST_F(PgTest, StreamHandsRowsOverOneAtATime) {
    // Filled from inside the callback, so it shows both how many rows arrived and in which order.
    std::vector<std::int64_t> seen;
    Status done = pool_->Transaction(ctx_, [&](Tx& tx) -> Status {
        Status streamed =
            tx.Stream("SELECT g, repeat('x', g % 7) FROM generate_series(1, $1::int) g ORDER BY g",
                      {20000}, [&](const Row& row) -> Status {
                          std::int64_t number = 0;
                          std::string text;
                          if (Status scanned = row.Scan(number, text); !scanned) {
                              return scanned;
                          }
                          // The length ties the text to its number: for 20000 it is one "x", since
                          // 20000 % 7 is 1. A text belonging to another row would usually have a
                          // different length.
                          if (text.size() != static_cast<std::size_t>(number % 7)) {
                              return Error::New("wrong text");
                          }
                          seen.push_back(number);
                          return {};
                      });
        if (!streamed) {
            return streamed;
        }
        // No rows is no error, and the transaction is still usable.
        if (Status empty = tx.Stream("SELECT 1 WHERE false", {},
                                     [](const Row&) { return Error::New("no row expected"); });
            !empty) {
            return empty;
        }
        return tx.Exec("INSERT INTO items (id) VALUES (1)") ? Status() : Error::New("insert");
    });
    ASSERT_TRUE(done) << done.error().Text();
    ASSERT_EQ(seen.size(), 20000u);
    EXPECT_EQ(seen.front(), 1);
    EXPECT_EQ(seen.back(), 20000);
    EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
    EXPECT_EQ(count(), 1);

    const Error stop = Error::New("enough");
    // rows_below is an exclusive limit on how many rows the callback may see, and want is a piece
    // of the error text the transaction has to end with.
    struct Case {
        std::string_view name;
        std::string sql;
        bool stop_at_third;
        std::string_view want;
        int rows_below;
    };
    // In the second case the divisor reaches zero at g = 5, so at most 4 rows can arrive. In the
    // third it happens at g = 5000, which allows at most 4999 and explains the limit of 5000. The
    // first query could yield a million rows, so its limit of 10 shows that the stop takes effect
    // promptly.
    const Case cases[] = {
        {"caller stops", "SELECT g FROM generate_series(1, 1000000) g", true, "enough", 10},
        {"server fails midway", "SELECT 10 / (5 - g) FROM generate_series(1, 10) g", false,
         "division by zero", 10},
        // The error comes after thousands of rows were handed over.
        {"server fails thousands of rows later",
         "SELECT 10 / (5000 - g) FROM generate_series(1, 9000) g", false, "division by zero", 5000},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        int rows = 0;
        Status failed = pool_->Transaction(ctx_, [&](Tx& tx) -> Status {
            // This row would show up in the count below if the failed stream did not roll the
            // transaction back.
            if (!tx.Exec("INSERT INTO items (id) VALUES (2)")) {
                return Error::New("insert");
            }
            (void)tx.Stream(test.sql, {}, [&](const Row&) -> Status {
                // The counter goes up on each call, whether or not the case stops early, and the
                // third call returns the error if it does.
                return ++rows == 3 && test.stop_at_third ? stop : Status();
            });
            return {};  // the failed stream dooms the transaction even though fn went on
        });
        ASSERT_FALSE(failed);
        EXPECT_NE(failed.error().Text().find(test.want), std::string::npos)
            << failed.error().Text();
        // When the server fails, the number of rows delivered before the error is not fixed, so no
        // minimum is asked for.
        EXPECT_GE(rows, test.stop_at_third ? 3 : 0);
        EXPECT_LT(rows, test.rows_below);
        EXPECT_EQ(count(), 1);
    }
    // The connection carries the stream's rows until the last one: a statement started from
    // on_row is refused, not sent into the middle of them.
    Status nested = pool_->Transaction(ctx_, [&](Tx& tx) -> Status {
        return tx.Stream("SELECT g FROM generate_series(1, 3) g", {}, [&](const Row&) -> Status {
            // Were the inner statement accepted, the callback would report success and the
            // assertion below would fail. The refusal is passed on, so its text can be checked on
            // the transaction's result.
            auto inner = tx.Exec("INSERT INTO items (id) VALUES (3)");
            return inner ? Status() : Status(inner.error());
        });
    });
    ASSERT_FALSE(nested);
    EXPECT_NE(nested.error().Text().find("while the rows of another were being read"),
              std::string::npos)
        << nested.error().Text();
    EXPECT_EQ(count(), 1);
    auto after = pool_->QueryRow(ctx_, "SELECT count(*) FROM items");
    ASSERT_TRUE(after) << after.error().Text();
}

// Goes through four ways a transaction can fail: an error from the callback, a failed statement, a
// cancelled context and a failed commit. The single row inserted first lets count() tell a
// rollback (1) from leftovers (2 or more).
TEST_F(PgTest, TransactionRollsBackOnEveryFailure) {
    ASSERT_TRUE(pool_->Exec(ctx_, "INSERT INTO items (id) VALUES (1)"));

    // fn reports an error.
    const Error mine = Error::New("mine");
    Status status = pool_->Transaction(ctx_, [&](Tx& tx) -> Status {
        if (auto inserted = tx.Exec("INSERT INTO items (id) VALUES (2)"); !inserted) {
            return inserted.error();
        }
        return mine;
    });
    ASSERT_FALSE(status);
    // The caller gets its own error back in a form that Is still recognises, so it can act on the
    // cause.
    EXPECT_TRUE(Is(status.error(), mine));
    EXPECT_EQ(count(), 1);

    // A statement fails and fn carries on as if nothing happened: the failure still wins.
    status = pool_->Transaction(ctx_, [](Tx& tx) -> Status {
        (void)tx.Exec("INSERT INTO items (id) VALUES (3)");
        (void)tx.Exec("INSERT INTO items (id) VALUES (1)");
        return {};
    });
    ASSERT_FALSE(status);
    EXPECT_EQ(SqlState(status.error()), kUniqueViolation);
    EXPECT_TRUE(Is(status.error(), ErrServer));
    EXPECT_TRUE(status.error().Text().starts_with(
        "ERROR: duplicate key value violates unique constraint \"items_pkey\""))
        << status.error().Text();
    EXPECT_TRUE(status.error().Text().ends_with("(SQLSTATE 23505)")) << status.error().Text();
    // The state has to be found through added context too, because stores wrap errors before
    // passing them on.
    EXPECT_EQ(SqlState(Wrap("pgstore", status.error())), "23505");
    // An error that did not come from the server has an empty state, so comparing it with a code
    // is simply false.
    EXPECT_EQ(SqlState(mine), "");
    EXPECT_EQ(count(), 1);

    // The context ends while fn runs.
    CancelSource source(ctx_);
    status = pool_->Transaction(source.context(), [&](Tx& tx) -> Status {
        auto inserted = tx.Exec("INSERT INTO items (id) VALUES (4)");
        // The insert is already done when the context ends, and the callback returns success. The
        // end of the context therefore has to be noticed before the commit.
        source.Cancel();
        return inserted ? Status() : inserted.error();
    });
    ASSERT_FALSE(status);
    EXPECT_TRUE(Is(status.error(), ErrCanceled));
    EXPECT_EQ(count(), 1);

    // A commit that fails (a deferred constraint checked at COMMIT) is an error too.
    ASSERT_TRUE(pool_->ExecScript(ctx_, R"sql(
        CREATE TABLE IF NOT EXISTS deferred (id integer UNIQUE DEFERRABLE INITIALLY DEFERRED);
        DELETE FROM deferred;
    )sql"));
    status = pool_->Transaction(ctx_, [](Tx& tx) -> Status {
        // The statement itself succeeds with two equal ids, as uniqueness is only checked at
        // COMMIT. The error thus appears after the callback has returned success.
        auto inserted = tx.Exec("INSERT INTO deferred VALUES (1), (1)");
        return inserted ? Status() : inserted.error();
    });
    ASSERT_FALSE(status);
    EXPECT_EQ(SqlState(status.error()), kUniqueViolation);

    // And the pool is healthy afterwards.
    EXPECT_EQ(count(), 1);
}

TEST_F(PgTest, NulBytesAreRefusedNotCut) {
    // The length is given because building the string from the literal alone would stop at the NUL
    // and leave "ab".
    const std::string with_nul("ab\0cd", 5);
    // Text parameters go to libpq as C strings, so without the check the label would silently be
    // stored as "ab".
    auto direct = pool_->Exec(ctx_, "INSERT INTO items (id, label) VALUES (1, $1)", {with_nul});
    ASSERT_FALSE(direct);
    EXPECT_NE(direct.error().Text().find("NUL"), std::string::npos);

    Batch batch;
    batch.Add("INSERT INTO items (id) VALUES (3)");
    // The NUL hides inside an array element here, so elements need the same check as plain
    // strings.
    batch.Add("INSERT INTO items (id, label) VALUES (4, $1)", {std::vector<std::string>{with_nul}});
    auto sent = pool_->Pipeline(ctx_, batch);
    ASSERT_FALSE(sent);
    // Statements are numbered from 1 in the message, so the second one added is "batch statement
    // 2". The first is valid but must not be applied either, as the count shows.
    EXPECT_NE(sent.error().Text().find("batch statement 2"), std::string::npos)
        << sent.error().Text();
    EXPECT_EQ(count(), 0);
}

// A batch returns one result per statement, in the order they were added, and acts as a single
// transaction.
TEST_F(PgTest, BatchCommitsAllOrNothing) {
    Batch first;
    for (int id = 1; id <= 200; ++id) {
        first.Add("INSERT INTO items (id, label) VALUES ($1, $2) ON CONFLICT DO NOTHING",
                  {id, "item " + std::to_string(id)});
    }
    first.Add("INSERT INTO items (id) VALUES (1) ON CONFLICT DO NOTHING");
    first.Add("SELECT count(*) FROM items");
    auto sent = pool_->Pipeline(ctx_, first);
    ASSERT_TRUE(sent) << sent.error().Text();
    const std::vector<Rows>& results = *sent;
    // The connection goes back to the pool usable for ordinary statements.
    auto after = pool_->QueryRow(ctx_, "SELECT label FROM items WHERE id = $1", {7});
    ASSERT_TRUE(after);
    EXPECT_EQ(*after->Get<std::string>(0), "item 7");
    // 200 inserts, the repeated id and the count make 202 results. Index 200 is the insert that
    // met a conflict and changed nothing; index 201 holds the count.
    ASSERT_EQ(results.size(), 202u);
    EXPECT_EQ(results[0].Affected(), 1);
    EXPECT_EQ(results[200].Affected(), 0);
    EXPECT_EQ(*results[201][0].Get<std::int64_t>(0), 200);
    EXPECT_EQ(count(), 200);

    // The third statement fails: nothing of the batch stays, and the error is that statement's,
    // not the "transaction is aborted" of the ones after it.
    Batch failing;
    failing.Add("INSERT INTO items (id) VALUES (1000)");
    failing.Add("UPDATE items SET label = 'changed'");
    failing.Add("INSERT INTO items (id) VALUES (5)");
    failing.Add("INSERT INTO items (id) VALUES (1001)");
    auto refused = pool_->Pipeline(ctx_, failing);
    ASSERT_FALSE(refused);
    EXPECT_EQ(SqlState(refused.error()), kUniqueViolation) << refused.error().Text();
    EXPECT_EQ(count(), 200);
    auto changed = pool_->QueryRow(ctx_, "SELECT count(*) FROM items WHERE label = 'changed'");
    ASSERT_TRUE(changed);
    // The update ran without error before the third statement failed, so a zero here shows that
    // earlier work in the batch was undone as well.
    EXPECT_EQ(*changed->Get<std::int64_t>(0), 0);
}

// A batch's texts are prepared once per session. One connection sees a text come again, a
// preparation that fails, and one that never ran because an earlier statement failed: each
// later batch still runs.
TEST_F(PgTest, BatchTextsArePreparedOncePerSession) {
    // Prepared statements belong to a session. With a second connection a later batch could land
    // on another session, and the test would not see the texts come again.
    auto pool = open(SuiteDsn(), {.max_conns = 1});
    ASSERT_TRUE(pool);
    const std::string insert = "INSERT INTO items (id, label) VALUES ($1, $2)";
    const std::string labels = "SELECT count(*) FROM items WHERE label = $1";
    // Takes the statements by value, so the parameters can be moved into the batch without
    // touching the caller's data.
    const auto run = [&](std::vector<std::pair<std::string, std::vector<Param>>> statements) {
        Batch batch;
        for (auto& [sql, params] : statements) {
            batch.Add(sql, std::move(params));
        }
        return pool->Pipeline(ctx_, batch);
    };
    auto first = run({{insert, {1, "a"}}, {insert, {2, "a"}}, {labels, {"a"}}});
    ASSERT_TRUE(first) << first.error().Text();
    ASSERT_EQ(first->size(), 3u);
    EXPECT_EQ(*(*first)[2][0].Get<std::int64_t>(0), 2);

    // The insert fails before the count's first preparation is reached.
    auto failed = run({{insert, {1, "b"}}, {"SELECT $1::int + 1", {1}}});
    ASSERT_FALSE(failed);
    EXPECT_EQ(SqlState(failed.error()), kUniqueViolation);
    // A text that cannot be parsed leaves no prepared statement behind, and the session has to
    // stay usable for the next batch.
    auto syntax = run({{"SELEC 1", {}}});
    ASSERT_FALSE(syntax);

    // Mixes a text prepared long ago, one whose first preparation was skipped, and another old
    // one. Treating the middle one as prepared would make the server report an unknown statement.
    auto again = run({{insert, {3, "a"}}, {"SELECT $1::int + 1", {1}}, {labels, {"a"}}});
    ASSERT_TRUE(again) << again.error().Text();
    ASSERT_EQ(again->size(), 3u);
    EXPECT_EQ(*(*again)[1][0].Get<std::int64_t>(0), 2);
    EXPECT_EQ(*(*again)[2][0].Get<std::int64_t>(0), 3);
    auto prepared = pool->QueryRow(ctx_, "SELECT count(*) FROM pg_prepared_statements");
    ASSERT_TRUE(prepared) << prepared.error().Text();
    // These are the insert, the label count and the "+ 1" query. The broken text is not among
    // them, a repeated text counts once, and this QueryRow adds no entry of its own.
    EXPECT_EQ(*prepared->Get<std::int64_t>(0), 3);
}

TEST_F(PgTest, LargeBatchDoesNotStall) {
    // Megabytes each way: sending must go on while the server's answers are read, or both ends
    // wait on full socket buffers.
    const std::string label(1000, 'x');
    Batch batch;
    for (int id = 1; id <= 5000; ++id) {
        // RETURNING sends each label back, so 5000 statements of 1000 characters make about 5 MB
        // in each direction, which is what puts pressure on both buffers.
        batch.Add("INSERT INTO items (id, label) VALUES ($1, $2) RETURNING label", {id, label});
    }
    auto sent = pool_->Pipeline(ctx_, batch);
    ASSERT_TRUE(sent) << sent.error().Text();
    ASSERT_EQ(sent->size(), 5000u);
    EXPECT_EQ(*(*sent)[4999][0].Get<std::string>(0), label);
    EXPECT_EQ(count(), 5000);
}

TEST_F(PgTest, ScriptRunsAsOneImplicitTransaction) {
    Status status = pool_->ExecScript(
        ctx_, "INSERT INTO items (id) VALUES (1); INSERT INTO items (id) VALUES (1/0);");
    ASSERT_FALSE(status);
    // Division by zero.
    EXPECT_EQ(SqlState(status.error()), "22012");
    EXPECT_EQ(count(), 0);
    // Id 1 can be inserted again without a conflict, which confirms that the first script left
    // nothing behind.
    ASSERT_TRUE(pool_->ExecScript(
        ctx_, "INSERT INTO items (id) VALUES (1); INSERT INTO items (id) VALUES (2);"));
    EXPECT_EQ(count(), 2);
}

// Covers a timeout on a single statement, a cancellation inside a transaction and a context that
// was over before the call. The limit of 2 s lies far above the 200 ms wait and far below the 10 s
// sleep, so it separates a stopped call from one that waited.
TEST_F(PgTest, DeadlineAndCancellationStopTheStatement) {
    auto pool = open(SuiteDsn(), {.max_conns = 1});
    ASSERT_TRUE(pool);

    auto started = std::chrono::steady_clock::now();
    auto slept = pool->Exec(Context::Background().WithTimeout(200ms), "SELECT pg_sleep(10)");
    ASSERT_FALSE(slept);
    EXPECT_TRUE(Is(slept.error(), ErrDeadlineExceeded)) << slept.error().Text();
    EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);

    CancelSource source;
    // The thread uses source by reference. Locals are destroyed in reverse order, so the thread,
    // declared later, is joined before source goes away.
    std::jthread canceller([&] {
        std::this_thread::sleep_for(200ms);
        source.Cancel();
    });
    started = std::chrono::steady_clock::now();
    Status status = pool->Transaction(source.context(), [](Tx& tx) -> Status {
        auto slept = tx.Exec("SELECT pg_sleep(10)");
        return slept ? Status() : slept.error();
    });
    ASSERT_FALSE(status);
    EXPECT_TRUE(Is(status.error(), ErrCanceled)) << status.error().Text();
    EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);

    // The server stopped the sleeps too (the cancel requests go out in the background), and the
    // one-connection pool still serves.
    std::int64_t sleeping = -1;
    // Polls for up to 5 s because the cancel requests may arrive a little after the calls have
    // returned. The query does not count itself, since the pattern is anchored at the start and
    // its own text begins with "SELECT count(*)". It also goes through the pool under test, which
    // shows that its only connection works.
    for (const auto give_up = std::chrono::steady_clock::now() + 5s;
         sleeping != 0 && std::chrono::steady_clock::now() < give_up;) {
        auto busy = pool->QueryRow(
            ctx_,
            "SELECT count(*) FROM pg_stat_activity WHERE state = 'active' "
            "AND query LIKE 'SELECT pg_sleep(10)%' AND datname = current_database()");
        ASSERT_TRUE(busy) << busy.error().Text();
        sleeping = *busy->Get<std::int64_t>(0);
        std::this_thread::sleep_for(20ms);
    }
    EXPECT_EQ(sleeping, 0);

    // A context that is already over sends nothing.
    CancelSource over;
    over.Cancel();
    auto refused = pool->Exec(over.context(), "SELECT 1");
    ASSERT_FALSE(refused);
    EXPECT_TRUE(Is(refused.error(), ErrCanceled));
}

TEST_F(PgTest, RecoversFromTerminatedBackends) {
    // With a single connection, the backend seen by pidOf is the one the next statement would use.
    // The killer needs its own pool so that it does not end its own session.
    auto pool = open(SuiteDsn(), {.max_conns = 1});
    ASSERT_TRUE(pool);
    auto killer = open(SuiteDsn(), {.max_conns = 1});
    ASSERT_TRUE(killer);

    auto pidOf = [&](Pool& target) -> std::int64_t {
        auto row = target.QueryRow(ctx_, "SELECT pg_backend_pid()");
        EXPECT_TRUE(row) << row.error().Text();
        return row ? *row->Get<std::int64_t>(0) : -1;
    };
    // Written as a lambda returning void so that it can use ASSERT_TRUE. A failed assertion leaves
    // the lambda only, not the test.
    auto terminate = [&](std::int64_t pid) {
        // The timeout makes the call wait until the backend is gone.
        auto row = killer->QueryRow(ctx_, "SELECT pg_terminate_backend($1, 5000)", {pid});
        ASSERT_TRUE(row) << row.error().Text();
        EXPECT_TRUE(*row->Get<bool>(0));
    };

    const std::int64_t first = pidOf(*pool);
    terminate(first);
    const std::int64_t second = pidOf(*pool);
    // The idle connection died unnoticed, yet the statement succeeds: the pool replaces it without
    // showing the caller an error.
    EXPECT_NE(second, first);

    terminate(second);
    // The same must hold when the next borrower is a transaction, which has done no work yet and
    // loses nothing by starting on a new connection.
    Status status = pool->Transaction(ctx_, [](Tx& tx) -> Status {
        auto one = tx.QueryRow("SELECT 1");
        return one ? Status() : one.error();
    });
    EXPECT_TRUE(status) << status.error().Text();

    // A backend that dies in the middle of a transaction fails that transaction only.
    status = pool->Transaction(ctx_, [&](Tx& tx) -> Status {
        auto pid = tx.QueryRow("SELECT pg_backend_pid()");
        if (!pid) {
            return pid.error();
        }
        // Here the transaction has already begun, and its state died with the backend. Going on
        // over a new connection would drop the earlier work silently, so the next statement has to
        // fail.
        terminate(*pid->Get<std::int64_t>(0));
        auto after = tx.Exec("SELECT 1");
        return after ? Status() : after.error();
    });
    EXPECT_FALSE(status);
    EXPECT_GT(pidOf(*pool), 0);
}

// A loopback port that takes connections and closes them at once, as a proxy with no server
// behind it does; it counts the attempts.
class ClosingListener {
public:
    // The port is left at zero, so the kernel picks a free one and getsockname reads back which.
    // The thread starts last because it uses the listening socket.
    ClosingListener() {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof address;
        ::bind(fd_, reinterpret_cast<sockaddr*>(&address), size);
        ::listen(fd_, 64);
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size);
        port_ = ntohs(address.sin_port);
        thread_ = std::jthread([this](std::stop_token stop) {
            while (!stop.stop_requested()) {
                const int client = ::accept(fd_, nullptr, nullptr);
                if (client < 0) {
                    return;
                }
                // Counted before the close, so a client that has seen its connection end will find
                // that attempt in the count.
                ++accepted_;
                ::close(client);
            }
        });
    }
    // The order matters. The thread is normally blocked in accept and cannot see the stop request,
    // so shutdown wakes it up (on Linux accept then fails), and the descriptor is closed only
    // after the join. Closed earlier, its number could be reused while the thread still calls
    // accept on it.
    ~ClosingListener() {
        thread_.request_stop();
        ::shutdown(fd_, SHUT_RDWR);
        thread_.join();
        ::close(fd_);
    }
    int Port() const { return port_; }
    int Accepted() const { return accepted_; }

private:
    int fd_ = -1;
    int port_ = 0;
    // Atomic because the accept thread writes it while the test thread reads it.
    std::atomic<int> accepted_{0};
    std::jthread thread_;
};

TEST(PoolTest, UnreachableDatabaseIsUnavailableAndTriedWithBackOff) {
    ClosingListener listener;
    // The short back-off, 20 ms growing to at most 80 ms, lets the test wait out a whole pause
    // quickly.
    auto opened = Pool::Open(
        fmt::format("host=127.0.0.1 port={} user=u dbname=d connect_timeout=2", listener.Port()),
        {.min_backoff = 20ms, .max_backoff = 80ms});
    ASSERT_TRUE(opened);
    Pool& pool = **opened;
    std::atomic<int> lost{0};
    std::string lost_text;
    pool.SetOutageReport({.lost =
                              [&](const Error& failure) {
                                  ++lost;
                                  lost_text = failure.Text();
                              },
                          .back = nullptr});

    // The first failure is tried again at once; after the second, borrowers are refused without
    // a connection attempt until the back-off has passed, with the same text.
    for (int attempt = 0; attempt < 50; ++attempt) {
        auto rows = pool.Query(Context::Background(), "SELECT 1");
        ASSERT_FALSE(rows);
        EXPECT_TRUE(Unavailable(rows.error())) << rows.error().Text();
        // Also holds for borrowers refused during a pause, who get the text of the failure that
        // was reported and no vaguer message of their own.
        EXPECT_EQ(rows.error().Text(), lost_text);
    }
    // Fifty calls make at most three connection attempts. The limit leaves room for a pause
    // running out while the loop is still going.
    EXPECT_LE(listener.Accepted(), 3);
    // The outage is reported once when it begins, not for each failed call.
    EXPECT_EQ(lost.load(), 1);
    const int before = listener.Accepted();
    // Longer than the maximum back-off of 80 ms, so the next call is due a real attempt. It gets
    // exactly one, and as that fails within the same outage, there is no second report.
    std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(pool.Exec(Context::Background(), "SELECT 1"));
    EXPECT_EQ(listener.Accepted(), before + 1);
    EXPECT_EQ(lost.load(), 1);
}

TEST(PoolTest, UnavailableStates) {
    struct Case {
        std::string_view sqlstate;
        bool unavailable;
    };
    // The states marked true say that this server cannot take the work now: a lost or refused
    // connection, a shutdown, a startup, a read-only session. The others are answers from a
    // working server, or no state at all, and trying another server would not help.
    const Case cases[] = {{"08006", true},  {"08001", true},  {"57P01", true},
                          {"57P03", true},  {"25006", true},  {"23505", false},
                          {"40001", false}, {"57014", false}, {"", false}};
    for (const Case& test : cases) {
        SCOPED_TRACE(test.sqlstate);
        EXPECT_EQ(NotPrimaryState(test.sqlstate), test.unavailable);
    }
    // The class of an error is decided by the sentinel it carries, not by its text, and it
    // survives wrapping, as the next line shows.
    EXPECT_TRUE(Unavailable(Error::WithText("gone", ErrUnavailable)));
    EXPECT_TRUE(Unavailable(Wrap("pgstore", Error::WithText("lost", ErrOutcomeUnknown))));
    EXPECT_FALSE(Unavailable(ErrNoRows));
    // A deadline is the caller's own limit and says nothing about the state of the database.
    EXPECT_FALSE(Unavailable(ErrDeadlineExceeded));
}

TEST_F(PgTest, ConnectsThroughMultiHostStrings) {
    // The first address refuses, as a dead primary does; the pool goes on to the next one.
    auto info = ParseConnInfo(SuiteDsn());
    ASSERT_TRUE(info);
    const std::string port = optionValue(*info, "port");
    const std::string url =
        fmt::format("postgres://{}:{}@127.0.0.1:1,127.0.0.1:{}/{}?target_session_attrs=read-write",
                    optionValue(*info, "user"), optionValue(*info, "password"), port,
                    optionValue(*info, "dbname"));
    const std::string key_value = fmt::format(
        "host=127.0.0.1,127.0.0.1 port=1,{} user={} password='{}' dbname={} "
        "target_session_attrs=read-write",
        port, optionValue(*info, "user"), optionValue(*info, "password"),
        optionValue(*info, "dbname"));
    for (const std::string& dsn : {url, key_value}) {
        auto pool = open(dsn);
        ASSERT_TRUE(pool);
        auto row = pool->QueryRow(ctx_, "SELECT 1");
        EXPECT_TRUE(row) << row.error().Text();
    }
}

TEST_F(PgTest, ReadOnlySessionIsUnavailableAndDropped) {
    // What a standby answers a write on a connection made before the promotion, or routed to the
    // old primary by a proxy that has not noticed yet.
    auto pool = open(SuiteDsn(), {.max_conns = 1});
    ASSERT_TRUE(pool);
    // Makes this session refuse writes from the next transaction on, for as long as it lives. As
    // the pool has one connection, only dropping it can bring a writable session back.
    ASSERT_TRUE(pool->Exec(ctx_, "SET SESSION CHARACTERISTICS AS TRANSACTION READ ONLY"));
    auto pid = pool->QueryRow(ctx_, "SELECT pg_backend_pid()");
    ASSERT_TRUE(pid);
    auto refused = pool->Exec(ctx_, "INSERT INTO items (id) VALUES (1)");
    ASSERT_FALSE(refused);
    EXPECT_EQ(SqlState(refused.error()), "25006");
    EXPECT_TRUE(Unavailable(refused.error()));
    // The callback succeeds only on a fresh session, because the old one would refuse this insert
    // as well.
    Status in_tx = pool->Transaction(ctx_, [](Tx& tx) -> Status {
        auto inserted = tx.Exec("INSERT INTO items (id) VALUES (2)");
        return inserted ? Status() : inserted.error();
    });
    EXPECT_TRUE(in_tx) << "the read-only connection was lent again: " << in_tx.error().Text();
    auto other = pool->QueryRow(ctx_, "SELECT pg_backend_pid()");
    ASSERT_TRUE(other);
    // A different backend confirms that the connection was replaced and not merely reset.
    EXPECT_NE(*other->Get<std::int64_t>(0), *pid->Get<std::int64_t>(0));
}

TEST_F(PgTest, ConnectionLostAtCommitLeavesTheOutcomeUnknown) {
    // A commit that takes a while (a deferred trigger), and the backend terminated meanwhile, as
    // a primary stopped for a switchover ends the sessions waiting for their standby.
    ASSERT_TRUE(pool_->ExecScript(ctx_, R"sql(
        CREATE TABLE IF NOT EXISTS slow_commit (id integer);
        CREATE OR REPLACE FUNCTION slow_commit_wait() RETURNS trigger LANGUAGE plpgsql AS
            $$ BEGIN PERFORM pg_sleep(5); RETURN NULL; END $$;
        DROP TRIGGER IF EXISTS slow_commit_at_commit ON slow_commit;
        CREATE CONSTRAINT TRIGGER slow_commit_at_commit AFTER INSERT ON slow_commit
            DEFERRABLE INITIALLY DEFERRED FOR EACH ROW EXECUTE FUNCTION slow_commit_wait();
    )sql"));
    auto pool = open(SuiteDsn(), {.max_conns = 1});
    ASSERT_TRUE(pool);
    std::atomic<int> lost{0};
    std::atomic<int> back{0};
    pool->SetOutageReport({.lost = [&](const Error&) { ++lost; },
                           .back = [&](std::chrono::milliseconds) { ++back; }});
    // Declared outside the callback because it has to outlive it: the thread acts while the commit
    // is in progress, after the callback has returned.
    std::jthread killer;
    Status status = pool->Transaction(ctx_, [&](Tx& tx) -> Status {
        auto pid = tx.QueryRow("SELECT pg_backend_pid()");
        if (!pid) {
            return pid.error();
        }
        // Copies the pid, since the row it came from is gone when the thread uses it. The 300 ms
        // give the insert and the callback time to finish, so the kill lands in the commit's 5 s
        // sleep. It goes through pool_ because the other pool's only connection is busy
        // committing.
        killer = std::jthread([this, pid = *pid->Get<std::int64_t>(0)] {
            std::this_thread::sleep_for(300ms);
            (void)pool_->QueryRow(ctx_, "SELECT pg_terminate_backend($1, 5000)", {pid});
        });
        auto inserted = tx.Exec("INSERT INTO slow_commit (id) VALUES (1)");
        return inserted ? Status() : inserted.error();
    });
    killer.join();
    ASSERT_FALSE(status);
    // The connection broke after COMMIT was sent and before an answer came, so the client cannot
    // know whether the work was kept. Repeating it blindly could apply it twice.
    EXPECT_TRUE(Is(status.error(), ErrOutcomeUnknown)) << status.error().Text();
    EXPECT_TRUE(Unavailable(status.error()));
    EXPECT_EQ(lost.load(), 1);

    // The next borrower gets a new connection at once, and the outage is over.
    auto row = pool->QueryRow(ctx_, "SELECT 1");
    EXPECT_TRUE(row) << row.error().Text();
    EXPECT_EQ(back.load(), 1);

    // A refused batch is known to have been rolled back, and so is not "unknown".
    Batch batch;
    batch.Add("INSERT INTO items (id) VALUES (7)");
    // The second insert breaks the primary key. The server's answer arrives, so the result is
    // certain and must count neither as unknown nor as unavailable.
    batch.Add("INSERT INTO items (id) VALUES (7)");
    auto refused = pool->Pipeline(ctx_, batch);
    ASSERT_FALSE(refused);
    EXPECT_FALSE(Unavailable(refused.error())) << refused.error().Text();
}

TEST_F(PgTest, MoreBorrowersThanConnectionsWait) {
    auto pool = open(SuiteDsn(), {.max_conns = 2});
    ASSERT_TRUE(pool);
    std::atomic<int> inside{0};
    std::atomic<int> most_inside{0};
    std::atomic<int> failures{0};
    {
        // The threads join when this block ends, so the checks after it see final counts.
        std::vector<std::jthread> workers;
        for (int worker = 0; worker < 8; ++worker) {
            workers.emplace_back([&, worker] {
                for (int round = 0; round < 5; ++round) {
                    Status status = pool->Transaction(ctx_, [&](Tx& tx) -> Status {
                        // Counted inside the callback, where the transaction holds its connection,
                        // and counted down before returning, so the number can never be above the
                        // connections in use.
                        const int now = ++inside;
                        int seen = most_inside.load();
                        // Raises the maximum without a lock. When another thread changed it first,
                        // the failed exchange loads the new value into seen, and the loop ends if
                        // that is already as large as now.
                        while (now > seen && !most_inside.compare_exchange_weak(seen, now)) {
                        }
                        // The short sleep keeps transactions open long enough to overlap. worker *
                        // 100 + round gives distinct ids, from 0 to 704, so no insert meets a
                        // duplicate key.
                        auto inserted =
                            tx.Exec("INSERT INTO items (id) SELECT $1 FROM pg_sleep(0.005)",
                                    {worker * 100 + round});
                        --inside;
                        return inserted ? Status() : inserted.error();
                    });
                    if (!status) {
                        ++failures;
                    }
                }
            });
        }
    }
    EXPECT_EQ(failures.load(), 0);
    EXPECT_LE(most_inside.load(), 2);
    // 8 workers times 5 rounds.
    EXPECT_EQ(count(), 40);

    // A borrower whose deadline passes while it waits gives up.
    std::atomic<bool> holding{false};
    std::jthread holder([&] {
        (void)pool->Transaction(ctx_, [&](Tx& tx) -> Status {
            holding = true;
            (void)tx.Exec("SELECT pg_sleep(0.5)");
            return {};
        });
    });
    std::jthread other_holder([&] { (void)pool->Exec(ctx_, "SELECT pg_sleep(0.5)"); });
    // The flag shows that the first connection is taken. The 50 ms after it give the other thread,
    // which has no flag, time to take the second.
    while (!holding) {
        std::this_thread::sleep_for(1ms);
    }
    std::this_thread::sleep_for(50ms);
    // Both connections stay busy for about 500 ms, so the 100 ms run out while this call is still
    // waiting in line.
    auto waited = pool->Exec(Context::Background().WithTimeout(100ms), "SELECT 1");
    ASSERT_FALSE(waited);
    EXPECT_TRUE(Is(waited.error(), ErrDeadlineExceeded));
    // A borrower that gave up leaves the connections to those still waiting.
    auto later = pool->Exec(ctx_, "SELECT 1");
    EXPECT_TRUE(later) << later.error().Text();
}

TEST_F(PgTest, CloseWaitsForBorrowedConnections) {
    auto pool = open(SuiteDsn(), {.max_conns = 2});
    ASSERT_TRUE(pool);
    std::atomic<bool> started{false};
    // Written by the borrower thread and read only after the join, so it needs no lock.
    Status status;
    std::jthread borrower([&] {
        status = pool->Transaction(ctx_, [&](Tx& tx) -> Status {
            started = true;
            // Keeps the connection borrowed while Close is called, so the insert after it reaches
            // a pool that is already closing and still has to work.
            std::this_thread::sleep_for(300ms);
            auto inserted = tx.Exec("INSERT INTO items (id) VALUES (1)");
            return inserted ? Status() : inserted.error();
        });
    });
    // Close must not come before the borrow, as the transaction would then be refused and the test
    // would check something else.
    while (!started) {
        std::this_thread::sleep_for(1ms);
    }
    pool->Close();
    borrower.join();
    // A transaction that had its connection before the close is allowed to finish, commit
    // included.
    EXPECT_TRUE(status) << status.error().Text();
    EXPECT_EQ(count(), 1);
    auto after = pool->Exec(ctx_, "SELECT 1");
    ASSERT_FALSE(after);
    // New borrowers get an error of their own kind, which tells a closed pool from an unreachable
    // database.
    EXPECT_TRUE(Is(after.error(), ErrPoolClosed));
}

}  // namespace
}  // namespace telvora::platform::pg
