// Drives the built telvora binary as a real process: runs commands, starts a server on a free
// loopback port, and speaks plain HTTP/1.1 to it over a socket.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace telvora::e2e {

// Path of the telvora executable under test.
const std::string& BinaryPath();

struct RunResult {
    int status = -1;  // exit status, or 128 + signal
    std::string out;
    std::string err;
};

using Env = std::vector<std::pair<std::string, std::string>>;

// Runs telvora with args and the current environment plus env (an empty value removes a variable).
RunResult RunTelvora(const std::vector<std::string>& args,
              const Env& env = {},
              std::chrono::seconds timeout = std::chrono::seconds(60));

// A free TCP port on 127.0.0.1 at the time of the call.
int FreePort();

// A running `telvora serve`; stopped with SIGTERM when destroyed.
class ServerProcess {
public:
    // Starts serve with the extra args and waits until its start-up line appears on standard output.
    ServerProcess(const std::vector<std::string>& args, const Env& env = {});
    ~ServerProcess();
    ServerProcess(const ServerProcess&) = delete;
    ServerProcess& operator=(const ServerProcess&) = delete;

    bool started() const { return started_; }
    int port() const { return port_; }
    // Sends sig and waits for the process to end; returns what it printed and its status.
    RunResult Stop(int sig = 15, std::chrono::seconds timeout = std::chrono::seconds(20));

private:
    pid_t pid_ = -1;
    int out_fd_ = -1;
    int err_fd_ = -1;
    int port_ = 0;
    bool started_ = false;
    std::string out_;
    std::string err_;
};

struct HttpResponse {
    int status = 0;  // 0 when no answer came
    std::multimap<std::string, std::string> headers;  // names in lower case
    std::string body;
    std::string Header(const std::string& lower_name) const;
};

struct HttpRequest {
    std::string method = "GET";
    std::string target = "/";
    std::vector<std::pair<std::string, std::string>> headers = {};
    std::string body = {};
};

// Sends one request on a new connection (Connection: close) and reads the whole answer.
HttpResponse Http(int port,
                  const HttpRequest& request,
                  std::chrono::seconds timeout = std::chrono::seconds(30));

// Opens a connection to 127.0.0.1:port; -1 on failure.
int Connect(int port);

}  // namespace telvora::e2e
