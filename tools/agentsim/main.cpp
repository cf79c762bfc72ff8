// agentsim: a simulated fleet of agents posting realistic batches to a telvora server, for demos,
// load figures and end-to-end checks. Tokens come from a flag, a file, or enrolment through the
// telvora admin commands.
#include <fcntl.h>
#include <fmt/format.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/event/wire.h"
#include "internal/platform/crypto.h"
#include "internal/platform/flags.h"
#include "internal/platform/json.h"
#include "tools/agentsim/client.h"
#include "tools/agentsim/fleet.h"

// Declared at global scope to name the C library's variable; inside the namespace it would be a
// different one. It hands this process's environment to the programs it spawns.
extern char** environ;

namespace telvora::agentsim {
namespace {

using platform::Error;
using platform::Result;
using SteadyClock = std::chrono::steady_clock;

// Filled by the flags in main, which also state the defaults. An empty string or a zero mostly
// means that the feature is off.
struct Options {
    std::string url;
    std::string tokens;
    std::string tokens_file;
    std::int64_t enroll = 0;
    std::string telvora;
    std::string db;
    std::string tenant;
    std::string save_tokens;
    std::int64_t streams = 0;
    std::int64_t events = 0;
    std::int64_t down = 0;
    std::int64_t rate = 0;
    platform::Duration duration{};
    std::int64_t batches = 0;
    std::int64_t threads = 0;
    platform::Duration timeout{};
    std::int64_t seed = 0;
    bool demo = false;
    std::string acked;
};

// Set by SIGINT or SIGTERM: the fleet stops sending and reports, as at the end of -duration.
std::atomic<bool> stopping{false};

// Does nothing but set an atomic flag, since little else is allowed in a signal handler. Workers
// look at it before each turn, so a sleep or request under way is finished first.
void stopSending(int) { stopping = true; }

// Runs a program and returns what it printed on standard output; an error when it failed.
Result<std::string> runCapture(const std::vector<std::string>& args) {
    int out[2];
    // O_CLOEXEC keeps both pipe ends out of the spawned program; the copy that dup2 makes on its
    // standard output does not inherit the flag.
    if (::pipe2(out, O_CLOEXEC) != 0) {
        return Error::New("pipe failed");
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Only standard output is captured. Standard error stays shared, so the program's own messages
    // still reach the terminal.
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    // The pointers refer to the strings in args, which outlive the spawn call. The list must end
    // in a null pointer.
    std::vector<char*> argv;
    for (const std::string& arg : args) {
        argv.push_back(const_cast<char*>(arg.c_str()));
    }
    argv.push_back(nullptr);
    pid_t pid = 0;
    const int spawned = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    if (spawned != 0) {
        ::close(out[0]);
        return Error::New(fmt::format("cannot run {}", args[0]));
    }
    std::string text;
    char buffer[4096];
    ssize_t got;
    // Read to the end before waiting: a child that fills the pipe would block on writing and never
    // exit. The end is seen only because the parent has closed its own write end above.
    while ((got = ::read(out[0], buffer, sizeof buffer)) > 0) {
        text.append(buffer, static_cast<std::size_t>(got));
    }
    ::close(out[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    // Death by a signal counts as failure too. The message shows the raw wait status, so exit code
    // 1 appears as 256 on Linux. It also reads args[1], so callers must pass a program and at
    // least one argument.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        return Error::New(fmt::format("{} {} failed (status {})", args[0], args[1], status));
    }
    return text;
}

// Enrols count agents through `telvora agent-add`, which prints the token on the line after
// "token (guardalo".
Result<std::vector<std::string>> enroll(const Options& options) {
    // The tenant comes first because the agents are added to it; if this command fails, no agent
    // is enrolled.
    if (auto tenant =
            runCapture({options.telvora, "tenant-add", "-db", options.db, options.tenant});
        !tenant) {
        return tenant.error();
    }
    std::vector<std::string> tokens;
    // Whole seconds since the epoch become part of the agent names, so runs begun in different
    // seconds do not reuse them.
    const std::string run_tag = std::to_string(std::chrono::system_clock::now().time_since_epoch() /
                                               std::chrono::seconds(1));
    for (std::int64_t agent_idx = 0; agent_idx < options.enroll; ++agent_idx) {
        auto printed =
            runCapture({options.telvora, "agent-add", "-db", options.db, "-tenant", options.tenant,
                        fmt::format("agentsim-{}-{:03}", run_tag, agent_idx)});
        if (!printed) {
            return printed.error();
        }
        const auto marker = printed->find("token (guardalo");
        // Searching from npos simply gives npos, so both results can be checked together
        // afterwards.
        const auto line_start = printed->find('\n', marker);
        if (marker == std::string::npos || line_start == std::string::npos) {
            return Error::New("agent-add printed no token");
        }
        const auto line_end = printed->find('\n', line_start + 1);
        // For "token (guardalo):\n  abc\n" the newlines are at 17 and 23, so 5 characters are
        // taken and, without the indent, "abc" remains. If the last newline is missing, line_end
        // is npos and substr stops at the end of the text.
        std::string token = printed->substr(line_start + 1, line_end - line_start - 1);
        token.erase(0, token.find_first_not_of(' '));
        tokens.push_back(token);
    }
    return tokens;
}

// Joins the tokens from the flag, the file and enrolment, in that order. The position becomes the
// agent's index, which sets its name, its seed and its part in a demo. Duplicates are kept, each
// as an agent of its own.
Result<std::vector<std::string>> collectTokens(const Options& options) {
    std::vector<std::string> tokens;
    std::string_view listed = options.tokens;
    while (!listed.empty()) {
        const auto comma = listed.find(',');
        if (auto token = listed.substr(0, comma); !token.empty()) {
            tokens.emplace_back(token);
        }
        // Without a comma the whole rest was the last token. Empty pieces are skipped, so "a,,b"
        // gives a and b.
        listed.remove_prefix(comma == std::string_view::npos ? listed.size() : comma + 1);
    }
    if (!options.tokens_file.empty()) {
        std::ifstream file(options.tokens_file);
        if (!file) {
            return Error::New("cannot read " + options.tokens_file);
        }
        for (std::string line; std::getline(file, line);) {
            line.erase(0, line.find_first_not_of(" \t"));
            // The carriage return is trimmed for files with Windows line ends. On a blank line
            // find_last_not_of gives npos, npos + 1 wraps to 0 and the line is emptied.
            line.erase(line.find_last_not_of(" \t\r") + 1);
            if (!line.empty()) {
                tokens.push_back(line);
            }
        }
    }
    if (options.enroll > 0) {
        auto enrolled = enroll(options);
        if (!enrolled) {
            return enrolled.error();
        }
        tokens.insert(tokens.end(), enrolled->begin(), enrolled->end());
        // Written before anything is sent, and only with the new tokens, so that a later run can
        // reuse these agents through -tokens-file.
        if (!options.save_tokens.empty()) {
            std::ofstream file(options.save_tokens);
            for (const std::string& token : *enrolled) {
                file << token << '\n';
            }
        }
    }
    if (tokens.empty()) {
        return Error::New("no agents: pass -tokens, -tokens-file or -enroll");
    }
    return tokens;
}

// Each worker fills one of its own without locking and adds it to the shared one when it ends.
// sent equals ok plus network plus the sum of by_status.
struct Totals {
    std::int64_t sent = 0;
    std::int64_t ok = 0;
    std::int64_t network = 0;
    std::map<int, std::int64_t> by_status;  // refused answers
    std::vector<double> latencies_ms;
    std::string acked;  // lines for -acked
};

// One line per event of an accepted batch: the agent's token hash, the source, the time in whole
// microseconds since the epoch (as the server stores it) and the kind, tab-separated.
void appendAcked(std::string& out, const std::string& token_hash, const event::Batch& batch) {
    for (const event::Event& item : batch.events) {
        // 5 s and 1,234,567 ns become 5001234. SimAgent spaces its events at least one microsecond
        // apart, so dropping the rest of the nanoseconds does not make two of them equal.
        const std::int64_t micros = item.at.UnixSeconds() * 1'000'000 + item.at.Nanos() / 1000;
        out += fmt::format("{}\t{}\t{}\t{}\n", token_hash, item.source_id, micros, item.kind_name);
    }
}

// Needs ascending input. The position is rounded down without interpolation: for 10 values, 0.99 *
// 9 = 8.91 picks index 8, the ninth value. No values give 0.
double percentile(std::vector<double>& sorted, double fraction) {
    if (sorted.empty()) {
        return 0;
    }
    const auto index = static_cast<std::size_t>(fraction * static_cast<double>(sorted.size() - 1));
    return sorted[index];
}

// Runs the fleet and returns the exit code: 2 for a bad URL, 1 when there are no tokens, the
// -acked file cannot be written or a batch failed, otherwise 0. The URL is parsed first, so a bad
// one enrols nobody.
int run(const Options& options) {
    auto base = ParseBaseURL(options.url);
    if (!base) {
        fmt::print(stderr, "agentsim: {}\n", base.error().Text());
        return 2;
    }
    auto tokens = collectTokens(options);
    if (!tokens) {
        fmt::print(stderr, "agentsim: {}\n", tokens.error().Text());
        return 1;
    }
    // Positional: the values must follow the field order of AgentShape, where swapping two int
    // fields would still compile.
    const AgentShape shape{static_cast<int>(options.streams), static_cast<int>(options.events),
                           options.demo, static_cast<int>(options.down)};
    std::vector<SimAgent> agents;
    for (std::size_t agent_idx = 0; agent_idx < tokens->size(); ++agent_idx) {
        // Each agent gets its own seed, repeatable for the same -seed: with 1, agent 2 starts from
        // 1000005.
        agents.emplace_back((*tokens)[agent_idx], static_cast<int>(agent_idx), shape,
                            static_cast<std::uint64_t>(options.seed) * 1000003 + agent_idx);
    }

    // No more threads than agents: each worker must own at least one, or its index below would run
    // past the vector. collectTokens never returns an empty list, so the upper bound is at least
    // 1.
    const int threads = static_cast<int>(
        std::clamp<std::int64_t>(options.threads, 1, static_cast<std::int64_t>(agents.size())));
    const auto started = SteadyClock::now();
    const auto deadline = started + options.duration;
    // Each thread sends its share of the rate, evenly spaced.
    const std::chrono::duration<double> spacing(
        options.rate > 0 ? static_cast<double>(threads) / static_cast<double>(options.rate) : 0.0);
    // Turns left for the whole fleet. A worker takes one before it sends; the turn of a silent
    // agent uses one up as well.
    std::atomic<std::int64_t> budget{options.batches > 0 ? options.batches : INT64_MAX};

    // The longest stretch without any accepted batch, over the whole fleet: the write gap agents
    // see while the database fails over.
    std::atomic<std::int64_t> last_ok_ns{started.time_since_epoch().count()};
    std::atomic<std::int64_t> longest_gap_ns{0};
    // Called from all workers. Exchanging the time gives each call the gap since the previous one;
    // if two calls overtake each other the gap is negative and is ignored. The loop raises the
    // maximum, and a failed exchange reloads longest, so a larger gap stored meanwhile is kept.
    auto accepted = [&](SteadyClock::time_point at) {
        const std::int64_t now_ns = at.time_since_epoch().count();
        const std::int64_t gap = now_ns - last_ok_ns.exchange(now_ns);
        std::int64_t longest = longest_gap_ns.load();
        while (gap > longest && !longest_gap_ns.compare_exchange_weak(longest, gap)) {
        }
    };
    std::mutex totals_mu;
    Totals totals;
    std::vector<std::jthread> workers;
    for (int thread_idx = 0; thread_idx < threads; ++thread_idx) {
        // thread_idx is captured by value because the loop changes it while the worker runs; the
        // rest is shared by reference.
        workers.emplace_back([&, thread_idx] {
            Client client(*base,
                          std::chrono::duration_cast<std::chrono::milliseconds>(options.timeout));
            Totals mine;
            // The threads take turns over the period: each starts its share of it later than the
            // one before, so the fleet's reports come spread out, as real agents' do, rather than
            // all at the same instants.
            auto next = started + std::chrono::duration_cast<SteadyClock::duration>(
                                      spacing * thread_idx / threads);
            // Agents are dealt out by stride, so none is shared and SimAgent needs no lock. With
            // 10 agents and 4 threads, worker 1 serves 1, 5 and 9, then 13 is past the end and it
            // returns to 1.
            for (std::size_t agent_idx = static_cast<std::size_t>(thread_idx);;
                 agent_idx += static_cast<std::size_t>(threads)) {
                if (agent_idx >= agents.size()) {
                    agent_idx = static_cast<std::size_t>(thread_idx);
                }
                // The budget is tested last, so a worker that stops for another reason does not
                // use up a turn.
                if (stopping || SteadyClock::now() >= deadline || budget.fetch_sub(1) <= 0) {
                    break;
                }
                // With 4 threads and -rate 100 the spacing is 40 ms: worker 0 first sends at 40
                // ms, worker 1 at 50 ms, and so on. next advances from the plan, not from the
                // present time, so a worker delayed by a slow answer catches up without sleeping.
                if (spacing.count() > 0) {
                    next += std::chrono::duration_cast<SteadyClock::duration>(spacing);
                    std::this_thread::sleep_until(next);
                }
                SimAgent& agent = agents[agent_idx];
                const auto now = std::chrono::time_point_cast<platform::Duration>(
                    std::chrono::system_clock::now());
                if (agent.Silent(now)) {
                    continue;
                }
                const event::Batch batch = agent.NextBatch(now);
                platform::JsonWriter writer;
                event::WriteJson(writer, batch);
                const auto sent_at = SteadyClock::now();
                auto answer = client.Post("/api/v1/ingest",
                                          {{"Authorization", "Bearer " + agent.Token()},
                                           {"Content-Type", "application/json"}},
                                          writer.str());
                const std::chrono::duration<double, std::milli> took = SteadyClock::now() - sent_at;
                ++mine.sent;
                if (!answer) {
                    ++mine.network;
                    continue;  // the events stay pending and go again with the next batch
                }
                // Refused batches count towards the latencies too; those without an answer do not.
                mine.latencies_ms.push_back(took.count());
                // Only 200 counts as accepted. After any other status the events stay pending,
                // just as after a network error.
                if (answer->status == 200) {
                    ++mine.ok;
                    accepted(SteadyClock::now());
                    if (!options.acked.empty()) {
                        appendAcked(mine.acked, agent.TokenHash(), batch);
                    }
                    agent.Acknowledge();
                } else {
                    ++mine.by_status[answer->status];
                }
            }
            // Taken once per worker, at its end, so the lock does not disturb the measurements.
            std::lock_guard lock(totals_mu);
            totals.sent += mine.sent;
            totals.ok += mine.ok;
            totals.network += mine.network;
            for (const auto& [status, count] : mine.by_status) {
                totals.by_status[status] += count;
            }
            totals.latencies_ms.insert(totals.latencies_ms.end(), mine.latencies_ms.begin(),
                                       mine.latencies_ms.end());
            totals.acked += mine.acked;
        });
    }
    // Destroying a jthread joins it. From here on all workers have added their figures, and totals
    // can be read without the lock.
    workers.clear();
    const auto ended = SteadyClock::now();
    // Closes the last stretch. With batches accepted at 1 s and 4 s and the end at 5 s, the gaps
    // are 1, 3 and 1 s and 3 s is reported; with none accepted it is the whole run.
    accepted(ended);
    const std::chrono::duration<double> elapsed = ended - started;
    if (!options.acked.empty()) {
        std::ofstream file(options.acked);
        file << totals.acked;
        if (!file) {
            fmt::print(stderr, "agentsim: cannot write {}\n", options.acked);
            return 1;
        }
    }

    // percentile relies on this order.
    std::sort(totals.latencies_ms.begin(), totals.latencies_ms.end());
    std::string refused;
    for (const auto& [status, count] : totals.by_status) {
        refused += fmt::format(" {}={}", status, count);
    }
    const std::int64_t failed = totals.sent - totals.ok;
    fmt::print("agentsim: {} agents x {} streams, {} events/batch, {} threads, {:.1f} s\n",
               agents.size(), shape.streams, shape.events_per_batch, threads, elapsed.count());
    fmt::print("sent={} ok={} failed={} (network={}{})\n", totals.sent, totals.ok, failed,
               totals.network, refused);
    // Accepted batches only, over the whole time including the pauses of -rate.
    fmt::print("rate={:.1f} batches/s\n", static_cast<double>(totals.ok) / elapsed.count());
    fmt::print("latency p50={:.2f}ms p99={:.2f}ms\n", percentile(totals.latencies_ms, 0.50),
               percentile(totals.latencies_ms, 0.99));
    fmt::print("gap={:.1f}ms (longest time without an accepted batch)\n",
               static_cast<double>(longest_gap_ns.load()) / 1e6);
    return failed == 0 ? 0 : 1;
}

}  // namespace
}  // namespace telvora::agentsim

int main(int argc, char** argv) {
    using namespace std::chrono_literals;
    telvora::agentsim::Options options;
    telvora::platform::FlagSet flags("agentsim");
    flags.StringVar(&options.url, "url", "http://127.0.0.1:8090", "base URL of the server");
    flags.StringVar(&options.tokens, "tokens", "", "agent tokens, comma-separated");
    flags.StringVar(&options.tokens_file, "tokens-file", "", "file with one agent token per line");
    flags.IntVar(&options.enroll, "enroll", 0,
                 "enrol this many agents through `telvora agent-add` (needs -db)");
    flags.StringVar(&options.telvora, "telvora", "telvora", "telvora executable for -enroll");
    flags.StringVar(&options.db, "db", "", "database DSN for -enroll");
    flags.StringVar(&options.tenant, "tenant", "agentsim", "tenant of the enrolled agents");
    flags.StringVar(&options.save_tokens, "save-tokens", "",
                    "write the enrolled tokens to this file, one per line");
    flags.IntVar(&options.streams, "streams", 5, "streams (heartbeat entries) per agent");
    // In a demo time decides the events instead, but this value still sets how many may stay
    // pending.
    flags.IntVar(&options.events, "events", 2, "new events per batch");
    // Has no effect together with -demo.
    flags.IntVar(&options.down, "down", 0,
                 "streams of each agent down all along (an outage), from the first report on");
    flags.IntVar(&options.rate, "rate", 0, "batches per second over the fleet; 0 = unthrottled");
    flags.DurationVar(&options.duration, "duration", 10s, "how long to send");
    // -duration still applies, and whichever limit is reached first ends the run.
    flags.IntVar(&options.batches, "batches", 0, "stop after this many batches; 0 = no limit");
    flags.IntVar(&options.threads, "threads", 4, "sending threads, each with its connection");
    flags.DurationVar(&options.timeout, "timeout", 10s, "per-request socket time-out");
    flags.IntVar(&options.seed, "seed", 1, "random seed");
    flags.StringVar(&options.acked, "acked", "",
                    "write every event of an accepted batch to this file (token hash, source, "
                    "microseconds since the epoch, kind; tab-separated), to check later that "
                    "none was lost");
    flags.BoolVar(&options.demo, "demo", false,
                  "a fleet that looks real: mostly healthy streams changing with time, a flapping "
                  "stream, an agent that goes quiet for a while");
    flags.ParseOrExit(std::vector<std::string>(argv + 1, argv + argc));
    struct sigaction action {};
    action.sa_handler = telvora::agentsim::stopSending;
    // Lets a read or wait on an enrolment command resume after a signal, since runCapture does not
    // retry by itself. A signal during enrolment therefore takes effect once the workers start:
    // they stop before sending anything.
    action.sa_flags = SA_RESTART;
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    return telvora::agentsim::run(options);
}
