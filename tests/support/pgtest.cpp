#include "tests/support/pgtest.h"

#include <fmt/format.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <random>
#include <thread>

#include "internal/platform/pg/pg.h"

namespace telvora::pgtest {
namespace {

namespace pg = platform::pg;

std::string uniqueName() {
    static std::atomic<int> counter{0};
    std::random_device random;
    return fmt::format("telvora_test_{}_{}_{:08x}", ::getpid(), counter.fetch_add(1), random());
}

// Runs one statement on the server DSN's own database (CREATE/DROP DATABASE must come from
// outside the database they act on).
platform::Status runOnServer(const std::string& server_dsn, const std::string& sql) {
    auto pool = pg::Pool::Open(server_dsn, {.max_conns = 1});
    if (!pool) {
        return pool.error();
    }
    const auto ctx = platform::Context::Background().WithTimeout(std::chrono::seconds(60));
    return (*pool)->ExecScript(ctx, sql);
}

const char* skipMessage() {
    return "TELVORA_TEST_DB no está definida: se omite la prueba con PostgreSQL";
}

}  // namespace

std::optional<std::string> ServerDsn() {
    const char* value = std::getenv(kEnvVar);
    if (value == nullptr || *value == '\0') {
        return std::nullopt;
    }
    return std::string(value);
}

std::string WithDatabase(const std::string& dsn, const std::string& name) {
    const auto scheme_end = dsn.find("://");
    if (scheme_end == std::string::npos) {
        // In key=value form the last setting of a keyword wins.
        return dsn + " dbname='" + name + "'";
    }
    const auto query = dsn.find('?', scheme_end);
    const auto path = dsn.find('/', scheme_end + 3);
    const std::string before =
        dsn.substr(0, std::min(path, query == std::string::npos ? dsn.size() : query));
    const std::string rest = query == std::string::npos ? "" : dsn.substr(query);
    return before + "/" + name + rest;
}

Database::Database(std::string server_dsn, std::string name)
    : server_dsn_(std::move(server_dsn)),
      name_(std::move(name)),
      dsn_(WithDatabase(server_dsn_, name_)) {}

platform::Result<std::unique_ptr<Database>> Database::Create(const std::string& server_dsn) {
    std::string name = uniqueName();
    if (platform::Status created = runOnServer(server_dsn, "CREATE DATABASE " + name); !created) {
        return platform::Wrap("crear la base de prueba", created.error());
    }
    return std::unique_ptr<Database>(new Database(server_dsn, std::move(name)));
}

Database::~Database() {
    // FORCE ends sessions a test left open, so a failed test cannot keep its database alive.
    // A background process of the server itself (autovacuum) may be in the database for a
    // moment, and the role may not end it: try again briefly before calling it a failure.
    platform::Status dropped;
    for (int attempt = 0; attempt < 20; ++attempt) {
        dropped = runOnServer(server_dsn_, "DROP DATABASE IF EXISTS " + name_ + " WITH (FORCE)");
        if (dropped) {
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
    if (!dropped) {
        ADD_FAILURE() << "no pude borrar la base de prueba " << name_ << ": "
                      << dropped.error().Text();
    }
}

void DatabaseTest::SetUp() {
    auto server = ServerDsn();
    if (!server) {
        GTEST_SKIP() << skipMessage();
    }
    server_dsn_ = *server;
    auto database = Database::Create(server_dsn_);
    ASSERT_TRUE(database) << database.error().Text();
    database_ = std::move(*database);
}

void DatabaseTest::TearDown() { database_.reset(); }

std::unique_ptr<Database> DatabaseSuite::database_;
std::optional<platform::Error> DatabaseSuite::setup_error_;

void DatabaseSuite::SetUpTestSuite() {
    setup_error_.reset();
    auto server = ServerDsn();
    if (!server) {
        return;
    }
    auto database = Database::Create(*server);
    if (!database) {
        setup_error_ = database.error();
        return;
    }
    database_ = std::move(*database);
}

void DatabaseSuite::TearDownTestSuite() { database_.reset(); }

void DatabaseSuite::SetUp() {
    if (setup_error_) {
        FAIL() << setup_error_->Text();
    }
    if (!database_) {
        GTEST_SKIP() << skipMessage();
    }
}

}  // namespace telvora::pgtest
