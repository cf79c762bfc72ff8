// Test databases: each suite or test gets a fresh database on the server named by
// TELVORA_TEST_DB (the application role's DSN; the role needs CREATEDB), dropped at the end.
// Tests skip themselves when the variable is unset, so unit runs need no server.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "internal/platform/error.h"

namespace telvora::pgtest {

inline constexpr const char* kEnvVar = "TELVORA_TEST_DB";

// The DSN in TELVORA_TEST_DB, if set and non-empty.
std::optional<std::string> ServerDsn();

// dsn with its database replaced by name; works for URL and key=value strings.
std::string WithDatabase(const std::string& dsn, const std::string& name);

// A database created for one test or suite and dropped (forcibly) when this object ends.
class Database {
public:
    static platform::Result<std::unique_ptr<Database>> Create(const std::string& server_dsn);
    ~Database();
    Database(const Database&) = delete;
    Database& operator=(const Database&) = delete;

    const std::string& Name() const { return name_; }
    // The DSN of the new database, with the role of the server DSN.
    const std::string& Dsn() const { return dsn_; }

private:
    Database(std::string server_dsn, std::string name);
    std::string server_dsn_;
    std::string name_;
    std::string dsn_;
};

// A fixture giving each test a database of its own (Dsn()).
class DatabaseTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;
    const std::string& Dsn() const { return database_->Dsn(); }
    // The server DSN (the role's own database), for statements that must come from outside.
    const std::string& AdminDsn() const { return server_dsn_; }

private:
    std::string server_dsn_;
    std::unique_ptr<Database> database_;
};

// A fixture sharing one database among the tests of a suite (SuiteDsn()).
class DatabaseSuite : public ::testing::Test {
protected:
    static void SetUpTestSuite();
    static void TearDownTestSuite();
    void SetUp() override;
    static const std::string& SuiteDsn() { return database_->Dsn(); }

private:
    static std::unique_ptr<Database> database_;
    static std::optional<platform::Error> setup_error_;
};

}  // namespace telvora::pgtest
