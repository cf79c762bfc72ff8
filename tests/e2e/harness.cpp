/*
 * Runs the program under test as a child process and talks HTTP to it over loopback. One-off
 * commands and long-lived servers take the same path: spawn connects the output pipes, pump drains
 * them until a condition or a deadline, and waitStatus reaps the child. ServerProcess keeps pid,
 * descriptors and collected text between its start and Stop, so Stop also returns what was printed
 * during start-up. Nothing reads the pipes between those two moments. Http opens a new connection
 * for each request and reads until the server closes it.
 */
#include "tests/e2e/harness.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <stdexcept>
#include <thread>

// POSIX leaves it to the program to declare this variable.
extern char** environ;

namespace telvora::e2e {

namespace {

using Clock = std::chrono::steady_clock;

// Builds the child's environment from the parent's, with env on top. Names listed in env are left
// out of the inherited part, so no name appears twice, and an empty value means "unset":
// {"TELVORA_METRICS_TOKEN", ""} leaves the child without that variable.
std::vector<std::string> buildEnv(const Env& env) {
    std::vector<std::string> result;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        std::string_view text(*entry);
        const auto name = text.substr(0, text.find('='));
        const bool overridden = std::any_of(env.begin(), env.end(),
                                            [&](const auto& pair) { return pair.first == name; });
        if (!overridden) {
            result.emplace_back(text);
        }
    }
    for (const auto& [name, value] : env) {
        if (!value.empty()) {
            result.push_back(name + "=" + value);
        }
    }
    // Servers under test keep channel tokens sealed, as an operator is told to run them; a test
    // that wants the key absent names it with an empty value.
    constexpr std::string_view kKeyName = "TELVORA_SECRET_KEY";
    // Both lists are needed: env shows a key named with an empty value, which left no entry in
    // result, and result shows a key inherited from the parent. The "=" keeps a longer name with
    // the same beginning from matching.
    const bool named = std::any_of(env.begin(), env.end(),
                                   [&](const auto& pair) { return pair.first == kKeyName; }) ||
                       std::any_of(result.begin(), result.end(), [&](const std::string& entry) {
                           return entry.starts_with(std::string(kKeyName) + "=");
                       });
    if (!named) {
        result.push_back(std::string(kKeyName) + "=dGVsdm9yYS1lMmUtdGVzdC1rZXktMzItYnl0ZXMhISE=");
    }
    return result;
}

// The pointers lead into the strings' own buffers, so texts must outlive the result and stay
// unchanged while it is used. The closing null is how posix_spawn finds the end of argv and envp.
std::vector<char*> pointers(std::vector<std::string>& texts) {
    std::vector<char*> result;
    for (auto& text : texts) {
        result.push_back(text.data());
    }
    result.push_back(nullptr);
    return result;
}

// Starts the binary with both output streams on pipes.
pid_t spawn(const std::vector<std::string>& args, const Env& env, int& out_fd, int& err_fd) {
    int out_pipe[2];
    int err_pipe[2];
    // O_CLOEXEC keeps these descriptors out of other children. A stray copy of a write end would
    // hold the pipe open, and pump would wait for its deadline instead of seeing the end. The
    // copies made by dup2 on 1 and 2 don't carry the flag and survive the exec.
    if (pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0) {
        throw std::runtime_error("pipe");
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
    // A command that reads standard input gets end-of-file at once instead of waiting on the
    // terminal of the test run.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);

    std::vector<std::string> argv_texts{BinaryPath()};
    argv_texts.insert(argv_texts.end(), args.begin(), args.end());
    auto argv = pointers(argv_texts);
    auto env_texts = buildEnv(env);
    auto envp = pointers(env_texts);

    pid_t pid = -1;
    const int rc =
        posix_spawn(&pid, BinaryPath().c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    // The parent must give up its write ends, or reading would never report end-of-file after the
    // child exits.
    close(out_pipe[1]);
    close(err_pipe[1]);
    // posix_spawn returns the error number itself, so rc and not errno goes to strerror.
    if (rc != 0) {
        close(out_pipe[0]);
        close(err_pipe[0]);
        throw std::runtime_error("posix_spawn: " + std::string(strerror(rc)));
    }
    out_fd = out_pipe[0];
    err_fd = err_pipe[0];
    return pid;
}

// Reads whatever is available on the open descriptors until the deadline or until both close.
// Stops early when until() holds.
template <typename Until>
void pump(int& out_fd,
          int& err_fd,
          std::string& out,
          std::string& err,
          Clock::time_point deadline,
          Until until) {
    char buffer[8192];
    while ((out_fd >= 0 || err_fd >= 0) && !until()) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) {
            return;
        }
        // poll skips negative descriptors and sets their revents to 0, so a stream that has closed
        // can keep its place in the array.
        pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
        // Waits at most 200 ms at a time so that until() and the deadline are checked again even
        // when the child is silent; with 50 ms left it waits only 50.
        const int ready = poll(fds, 2, static_cast<int>(std::min<long>(left.count(), 200)));
        if (ready <= 0) {
            continue;
        }
        for (int index = 0; index < 2; ++index) {
            int& fd = index == 0 ? out_fd : err_fd;
            // Any event leads to a read, not just POLLIN: a hang-up without data shows up as a
            // read of 0 bytes.
            if (fd < 0 || fds[index].revents == 0) {
                continue;
            }
            const ssize_t got = read(fd, buffer, sizeof buffer);
            if (got <= 0) {
                close(fd);
                // The descriptor is a reference to the caller's variable, so -1 tells the caller
                // that it is already closed.
                fd = -1;
            } else {
                (index == 0 ? out : err).append(buffer, static_cast<std::size_t>(got));
            }
        }
    }
}

// Returns the exit code, or 128 plus the signal number as shells do. At the deadline the child is
// killed and then waited for without a limit, so no zombie remains; such a child reports 128 + 9 =
// 137.
int waitStatus(pid_t pid, Clock::time_point deadline) {
    int status = 0;
    while (true) {
        const pid_t done = waitpid(pid, &status, WNOHANG);
        if (done == pid) {
            break;
        }
        if (Clock::now() >= deadline) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (WIFEXITED(status)) {
        return WEXITSTATUS(status);
    }
    return 128 + WTERMSIG(status);
}

}  // namespace

const std::string& BinaryPath() {
    // Evaluated once, on first use; changing TELVORA_BIN later in the same process has no effect.
    static const std::string path = [] {
        const char* env = std::getenv("TELVORA_BIN");
        return std::string(env != nullptr ? env : TELVORA_BIN_DEFAULT);
    }();
    return path;
}

RunResult RunTelvora(const std::vector<std::string>& args,
                     const Env& env,
                     std::chrono::seconds timeout) {
    RunResult result;
    int out_fd = -1;
    int err_fd = -1;
    const pid_t pid = spawn(args, env, out_fd, err_fd);
    // One deadline covers both reading and reaping, so the two together stay within the timeout.
    const auto deadline = Clock::now() + timeout;
    pump(out_fd, err_fd, result.out, result.err, deadline, [] { return false; });
    result.status = waitStatus(pid, deadline);
    // Still open only when pump stopped at the deadline; otherwise it has closed them and set them
    // to -1.
    if (out_fd >= 0) close(out_fd);
    if (err_fd >= 0) close(err_fd);
    return result;
}

int FreePort() {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel pick a free port, which getsockname then reads back. The socket is
    // closed before returning so that the server can bind the number.
    address.sin_port = 0;
    bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    close(fd);
    return ntohs(address.sin_port);
}

ServerProcess::ServerProcess(const std::vector<std::string>& args, const Env& env) {
    port_ = FreePort();
    std::vector<std::string> full{"serve", "-listen", "127.0.0.1:" + std::to_string(port_)};
    full.insert(full.end(), args.begin(), args.end());
    pid_ = spawn(full, env, out_fd_, err_fd_);
    // Returns on the listening message, when both streams close because the server exited, or
    // after 60 seconds. It doesn't say which, so started_ searches the output again, and callers
    // must check started() before sending requests.
    pump(out_fd_, err_fd_, out_, err_, Clock::now() + std::chrono::seconds(60),
         [this] { return out_.find("telvora escuchando en") != std::string::npos; });
    started_ = out_.find("telvora escuchando en") != std::string::npos;
}

ServerProcess::~ServerProcess() {
    // Stop sets pid_ to -1, so a server that a test has already stopped is not signalled again.
    if (pid_ > 0) {
        Stop(SIGKILL, std::chrono::seconds(5));
    }
}

RunResult ServerProcess::Stop(int sig, std::chrono::seconds timeout) {
    RunResult result;
    if (pid_ <= 0) {
        return result;
    }
    kill(pid_, sig);
    const auto deadline = Clock::now() + timeout;
    // Appends to the text gathered at start-up and reads until the server closes its streams, so
    // the last log lines are included.
    pump(out_fd_, err_fd_, out_, err_, deadline, [] { return false; });
    result.status = waitStatus(pid_, deadline);
    // The pid may be reused once the child is reaped. Clearing it makes a second Stop return an
    // empty result instead of signalling some other process.
    pid_ = -1;
    if (out_fd_ >= 0) close(out_fd_);
    if (err_fd_ >= 0) close(err_fd_);
    out_fd_ = err_fd_ = -1;
    result.out = out_;
    result.err = err_;
    return result;
}

std::string HttpResponse::Header(const std::string& lower_name) const {
    // Http stores header names in lower case, so the name passed in must be lower case too.
    const auto found = headers.find(lower_name);
    return found == headers.end() ? std::string() : found->second;
}

// Returns a connected descriptor that the caller must close, or -1 when nothing accepts on the
// port.
int Connect(int port) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port));
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

HttpResponse Http(int port, const HttpRequest& request, std::chrono::seconds timeout) {
    HttpResponse response;
    const int fd = Connect(port);
    if (fd < 0) {
        return response;
    }
    std::string text = request.method + " " + request.target + " HTTP/1.1\r\n";
    bool has_length = false;
    bool has_host = false;
    for (const auto& [name, value] : request.headers) {
        text += name + ": " + value + "\r\n";
        std::string lower = name;
        std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
        // A caller that sends its own length or transfer encoding decides how the body is framed,
        // and nothing is added below. Names are compared in lower case because HTTP header names
        // ignore case.
        has_length = has_length || lower == "content-length" || lower == "transfer-encoding";
        has_host = has_host || lower == "host";
    }
    if (!has_host) {
        text += "Host: 127.0.0.1\r\n";
    }
    // A POST gets a length even with an empty body, so the server knows that none follows.
    if (!has_length && (!request.body.empty() || request.method == "POST")) {
        text += "Content-Length: " + std::to_string(request.body.size()) + "\r\n";
    }
    // Asking the server to close makes the end of the connection mark the end of the answer, so
    // the read loop needs no length.
    text += "Connection: close\r\n\r\n";
    text += request.body;
    std::size_t sent = 0;
    while (sent < text.size()) {
        // send may take only part of the text, hence the loop. MSG_NOSIGNAL turns a closed
        // connection into an error return; otherwise SIGPIPE would end the whole test process.
        const ssize_t wrote = send(fd, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
        if (wrote <= 0) {
            break;  // the server may answer and close before taking the whole body
        }
        sent += static_cast<std::size_t>(wrote);
    }
    std::string raw;
    char buffer[16384];
    const auto deadline = Clock::now() + timeout;
    while (Clock::now() < deadline) {
        pollfd pfd{fd, POLLIN, 0};
        if (poll(&pfd, 1, 200) <= 0) {
            continue;
        }
        const ssize_t got = recv(fd, buffer, sizeof buffer, 0);
        if (got <= 0) {
            break;
        }
        raw.append(buffer, static_cast<std::size_t>(got));
    }
    close(fd);

    const auto head_end = raw.find("\r\n\r\n");
    // A cut-off or foreign answer returns the untouched response, the same result as a failed
    // connection.
    if (head_end == std::string::npos || raw.compare(0, 5, "HTTP/") != 0) {
        return response;
    }
    const std::string head = raw.substr(0, head_end);
    // Takes the three characters after the first space: "HTTP/1.1 200 OK" gives 200.
    response.status = std::stoi(head.substr(head.find(' ') + 1, 3));
    std::size_t line_start = head.find("\r\n");
    while (line_start != std::string::npos && line_start < head.size()) {
        // line_start points at the \r\n that ends the previous line, so two characters are
        // skipped. The last header has no \r\n because head was cut before the blank line; min()
        // then turns npos into the end of head.
        line_start += 2;
        const auto line_end = std::min(head.find("\r\n", line_start), head.size());
        const std::string line = head.substr(line_start, line_end - line_start);
        const auto colon = line.find(':');
        if (colon != std::string::npos) {
            std::string name = line.substr(0, colon);
            std::transform(name.begin(), name.end(), name.begin(), ::tolower);
            std::string value = line.substr(colon + 1);
            value.erase(0, value.find_first_not_of(' '));
            response.headers.emplace(name, value);
        }
        line_start = line_end == head.size() ? std::string::npos : line_end;
    }
    std::string body = raw.substr(head_end + 4);
    if (response.Header("transfer-encoding") == "chunked") {
        std::string decoded;
        std::size_t position = 0;
        while (position < body.size()) {
            const auto size_end = body.find("\r\n", position);
            const std::size_t size =
                std::stoul(body.substr(position, size_end - position), nullptr, 16);
            if (size == 0) {
                break;
            }
            decoded += body.substr(size_end + 2, size);
            // Moves past the size line, the data and the \r\n behind it. For
            // "5\r\nhello\r\n0\r\n\r\n" size_end is 1, the data starts at 3, and position becomes
            // 1 + 2 + 5 + 2 = 10, where the size 0 ends the loop.
            position = size_end + 2 + size + 2;
        }
        body = decoded;
    }
    response.body = body;
    return response;
}

}  // namespace telvora::e2e
