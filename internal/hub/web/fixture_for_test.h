// A dashboard over the fake store with two logged-in users, for the API handler tests: "root", a
// global administrator, and "ana", a viewer confined to tenant "acme".
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <utility>

#include "internal/hub/fakes_for_test.h"
#include "internal/hub/web/dashboard.h"
#include "internal/platform/clock.h"
#include "internal/platform/json.h"

namespace telvora::hub::web::testing {

inline const pgstore::User kAdmin{"u0", "root", "", "", "admin"};
inline const pgstore::User kViewer{"u1", "ana", "t-acme", "acme", "viewer"};

class ApiTest : public ::testing::Test {
protected:
    static constexpr platform::Duration kProbeTimeout = std::chrono::seconds(90);
    static constexpr std::string_view kInstallURL = "https://get.example.test/install.sh";

    ApiTest() {
        store_.AddUser("clave-root", kAdmin);
        store_.AddUser("clave-ana", kViewer);
        dashboard_.SetClock(clock_);
        handler_ = dashboard_.Handler();
        root_ = login("root", "clave-root");
        ana_ = login("ana", "clave-ana");
    }

    // The request sent with the session cookie of user ("root" or "ana").
    platform::http::Response call(const pgstore::User& user,
                                  std::string method,
                                  std::string target,
                                  std::string body = {}) {
        return hub::testing::Serve(
            handler_, {.method = std::move(method),
                       .target = std::move(target),
                       .headers = {{"Cookie", cookie(user)}, {"Content-Type", "application/json"}},
                       .body = std::move(body)});
    }

    // "tv_session=<token>" of the user's session.
    const std::string& cookie(const pgstore::User& user) const {
        return user.IsAdmin() ? root_ : ana_;
    }

    // The body of a JSON answer, parsed; fails the test when it does not parse.
    static platform::JsonDocument parse(const platform::http::Response& response) {
        auto document = platform::JsonDocument::Parse(response.Body());
        EXPECT_TRUE(document) << response.Body();
        if (!document) {
            document = platform::JsonDocument::Parse("null");
        }
        return std::move(*document);
    }

    platform::FakeClock clock_{platform::TimeFromUnix(1'767'225'600)};  // 2026-01-01T00:00:00Z
    loginlimit::Limiter limiter_{clock_};
    hub::testing::FakeReadStore store_;
    Sessions sessions_{store_, limiter_, {}, clock_, [](std::string_view) {}};
    Dashboard dashboard_{store_, sessions_, std::string(kInstallURL), kProbeTimeout, "v-test"};
    platform::http::Handler handler_;

private:
    std::string login(const std::string& name, const std::string& password) {
        const auto answer = hub::testing::Serve(
            handler_, {.method = "POST",
                       .target = "/api/login",
                       .headers = {{"Content-Type", "application/json"}},
                       .body = R"({"username":")" + name + R"(","password":")" + password + "\"}"});
        EXPECT_EQ(answer.Status(), 200) << answer.Body();
        const std::string cookie(answer.Header("Set-Cookie"));
        return cookie.substr(0, cookie.find(';'));
    }

    std::string root_;
    std::string ana_;
};

}  // namespace telvora::hub::web::testing
