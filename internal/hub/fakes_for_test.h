// Test doubles for the hub's store interfaces, and helpers to build requests by hand.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "internal/hub/stores.h"
#include "internal/platform/http/request.h"
#include "internal/platform/http/response.h"
#include "internal/platform/http/router.h"

namespace telvora::hub::testing {

class FakeReadStore final : public ReadStore, public ProbeLister {
public:
    void AddUser(std::string password, pgstore::User user) {
        std::string name = user.Username;
        users_[name] = {std::move(password), std::move(user)};
    }

    platform::Result<pgstore::User> Authenticate(const platform::Context&,
                                                 std::string_view username,
                                                 std::string_view password) override {
        ++auth_calls;
        if (during_auth) {
            during_auth();
        }
        if (auth_error) {
            return *auth_error;
        }
        auto found = users_.find(std::string(username));
        if (found == users_.end() || found->second.first != password) {
            return pgstore::ErrAuth;
        }
        return found->second.second;
    }

    platform::Result<std::vector<pgstore::ProbeInfo>> ListProbes(
        const platform::Context&, std::string_view tenant_id) override {
        list_tenant = std::string(tenant_id);
        if (list_error) {
            return *list_error;
        }
        return probes;
    }

    // Runs inside every Authenticate call, before the answer (to hold a check open).
    std::function<void()> during_auth;
    std::optional<platform::Error> auth_error;
    std::atomic<int> auth_calls{0};

    std::vector<pgstore::ProbeInfo> probes;
    std::optional<platform::Error> list_error;
    std::string list_tenant = "unset";

private:
    std::map<std::string, std::pair<std::string, pgstore::User>> users_;
};

struct RequestSpec {
    std::string method = "GET";
    std::string target = "/";
    std::vector<std::pair<std::string, std::string>> headers = {};
    std::string body = {};
    std::string remote = "192.0.2.10:40000";
};

inline platform::http::Request MakeRequest(const RequestSpec& spec) {
    platform::http::Request request;
    request.SetMethod(spec.method);
    request.SetTarget(spec.target);
    for (const auto& [name, value] : spec.headers) {
        request.AddHeader(name, value);
    }
    request.SetRemoteAddr(spec.remote);
    request.SetBody(spec.body);
    return request;
}

inline platform::http::Response Serve(const platform::http::Handler& handler,
                                      const RequestSpec& spec) {
    platform::http::Request request = MakeRequest(spec);
    platform::http::Response response;
    handler(request, response);
    return response;
}

}  // namespace telvora::hub::testing
