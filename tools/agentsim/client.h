// A plain blocking HTTP/1.1 client over one keep-alive connection: enough for a simulated agent
// that posts a batch and waits for the answer. Not thread-safe; one per thread.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/platform/error.h"

namespace telvora::agentsim {

// "http://host:port/prefix" split up; only plain http.
struct BaseURL {
    std::string host;
    std::string port;
    std::string prefix;  // without a trailing slash
};
platform::Result<BaseURL> ParseBaseURL(std::string_view url);

struct Answer {
    int status = 0;
    std::string body;
};

class Client {
public:
    Client(BaseURL base, std::chrono::milliseconds timeout);
    ~Client();
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    // POSTs body to prefix + path. A connection the server closed while idle is reopened once.
    platform::Result<Answer> Post(std::string_view path,
                                  const std::vector<std::pair<std::string, std::string>>& headers,
                                  std::string_view body);

private:
    platform::Status connect();
    void disconnect();
    platform::Result<Answer> exchange(const std::string& request);
    platform::Status readMore(std::string& buffer);

    BaseURL base_;
    std::chrono::milliseconds timeout_;
    int fd_ = -1;
    std::string pending_;  // bytes read past the previous answer
};

}  // namespace telvora::agentsim
