// Send through one shared client to the fake Bot API on loopback from several threads, with
// connection reuse on and then off: messages per second, median and 99th-percentile latency, and
// the connections the fake accepted. Without TLS, one loopback round trip per message is the floor
// that reuse should approach; a fresh connection per message adds a TCP handshake and a thread on
// the fake's side. Then the faults where a send fails although Telegram got the message.
//   telegram_bench [-threads N] [-seconds S]

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <random>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "internal/notify/chat/chat.h"
#include "tests/support/fakebot.h"

namespace {

using namespace telvora;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kToken = "123456789:AAHdqTcvCH1vGWJxfSeofSAs0K5PALDsaw";

// One printed row of results. messages counts every Send that was tried, failed ones included, so
// per_second and the percentiles cover failures as well.
struct Figures {
    std::size_t messages = 0;
    std::size_t failures = 0;
    double per_second = 0;
    double p50_ms = 0;
    double p99_ms = 0;
    std::size_t connections = 0;
};

// Takes the sample at index fraction * (n - 1), rounded down, with no interpolation: for 200
// samples and 0.99 that is 197.01, so index 197. nth_element places only that element where a full
// sort would, which is cheaper than sorting but leaves the caller's vector reordered. No samples
// give 0.
double percentileMs(std::vector<Clock::duration>& latencies, double fraction) {
    if (latencies.empty()) {
        return 0;
    }
    const auto at = static_cast<std::size_t>(fraction * static_cast<double>(latencies.size() - 1));
    std::nth_element(latencies.begin(), latencies.begin() + static_cast<std::ptrdiff_t>(at),
                     latencies.end());
    return std::chrono::duration<double, std::milli>(latencies[at]).count();
}

Figures run(fakebot::FakeBot& bot, bool reuse, int threads, std::chrono::seconds length) {
    auto client = std::make_shared<chat::Client>(
        chat::ClientOptions{.base_url = bot.BaseURL(), .reuse_connections = reuse});
    const chat::Message message{"Caída: Canal 7 HD",
                                "Sin datos desde hace 3 minutos.",
                                {{"Agente", "sede-centro"}, {"Desde", "10:42"}},
                                "https://hub.example/?agent=sede-centro"};
    // One message first, so both modes start from a resolved address and a loaded library.
    (void)chat::Telegram(std::string(kToken), "-1001234567890", client)
        .Send(telvora::platform::Context::Background(), message);
    bot.Reset();
    // Baseline taken after the warm-up message and subtracted at the end, so the connection that
    // message opened is left out of the reported count.
    const std::size_t connections_before = bot.Connections();

    // One list per worker, so recording a latency needs no lock. The outer vector gets its full
    // size before any thread starts, because the workers keep references into it.
    std::vector<std::vector<Clock::duration>> latencies(static_cast<std::size_t>(threads));
    std::atomic<std::size_t> failures{0};
    const auto start = Clock::now();
    const auto end = start + length;
    std::vector<std::thread> workers;
    for (int worker = 0; worker < threads; ++worker) {
        // worker is captured by value since the loop goes on changing it. The rest is captured by
        // reference, which holds because all threads are joined before run returns.
        workers.emplace_back([&, worker] {
            // Each worker writes to a chat id of its own: worker 3 uses -1001000000003.
            const chat::Telegram sender(std::string(kToken),
                                        std::to_string(-1001000000000 - worker), client);
            auto& mine = latencies[static_cast<std::size_t>(worker)];
            const auto ctx = telvora::platform::Context::Background();
            // The deadline is checked only between messages, so a Send under way when it passes
            // still finishes and is counted.
            while (Clock::now() < end) {
                const auto sent_at = Clock::now();
                if (!sender.Send(ctx, message)) {
                    ++failures;
                }
                mine.push_back(Clock::now() - sent_at);
            }
        });
    }
    for (auto& worker : workers) {
        worker.join();
    }
    // Measured after the joins instead of taken from length, since the last sends may run past the
    // deadline and their messages are in the total.
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();

    std::vector<Clock::duration> all;
    for (const auto& mine : latencies) {
        all.insert(all.end(), mine.begin(), mine.end());
    }
    Figures figures;
    figures.messages = all.size();
    figures.failures = failures.load();
    figures.per_second = static_cast<double>(all.size()) / seconds;
    figures.p50_ms = percentileMs(all, 0.50);
    // The reordering left by the first call does no harm: the same samples are still there, and
    // nth_element accepts them in any order.
    figures.p99_ms = percentileMs(all, 0.99);
    figures.connections = bot.Connections() - connections_before;
    return figures;
}

// Messages sent one after another through a warm connection, every fourth one meeting a fault:
// Telegram closing the connection without an answer, or answering after the client's bound. A
// failed send is reported as not delivered, yet the fake received it: the figures show how many
// failures were in fact deliveries, and whether any message reached the chat more than once.
struct FaultFigures {
    std::size_t messages = 0;
    std::size_t failed = 0;
    std::size_t failed_delivered = 0;
    std::size_t copies = 0;
    std::size_t duplicated = 0;
};

FaultFigures runFault(fakebot::FakeBot& bot, const fakebot::Answer& fault, int messages) {
    auto client = std::make_shared<chat::Client>(
        chat::ClientOptions{.base_url = bot.BaseURL(), .timeout = std::chrono::milliseconds(200)});
    const chat::Telegram sender(std::string(kToken), "-1001234567890", client);
    const auto ctx = telvora::platform::Context::Background();
    (void)sender.Send(ctx, chat::Message{"warm", "", {}, ""});
    bot.Reset();
    std::vector<bool> failed(static_cast<std::size_t>(messages));
    for (int index = 0; index < messages; ++index) {
        if (index % 4 == 3) {
            bot.Script("sendMessage", fault);
        }
        failed[static_cast<std::size_t>(index)] =
            !sender.Send(ctx, chat::Message{fmt::format("m{}", index), "", {}, ""});
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(600));  // late answers come and go
    std::vector<std::size_t> copies(static_cast<std::size_t>(messages));
    for (const fakebot::Call& call : bot.Calls("sendMessage")) {
        const std::string text = call.String("text").value_or("");
        // The rendered text is the title in bold: "<b>m12</b>".
        const std::size_t number = text.find_first_of("0123456789");
        if (number != std::string::npos) {
            const auto index = static_cast<std::size_t>(std::atoi(text.c_str() + number));
            if (index < copies.size()) {
                ++copies[index];
            }
        }
    }
    FaultFigures figures;
    figures.messages = static_cast<std::size_t>(messages);
    for (std::size_t index = 0; index < copies.size(); ++index) {
        figures.failed += failed[index] ? 1 : 0;
        figures.failed_delivered += failed[index] && copies[index] > 0 ? 1 : 0;
        figures.copies += copies[index];
        figures.duplicated += copies[index] > 1 ? 1 : 0;
    }
    return figures;
}

// The price of never letting the client repeat a send: a peer that closes an idle connection just
// as a send goes out on it. That send never reached the peer, so libcurl's own repeat was safe,
// and now the message waits for its channel's backoff instead. Sends are spaced about as long as
// the fake keeps an idle connection, so the close and the send cross now and then.
struct RaceFigures {
    std::size_t messages = 0;
    std::size_t failed = 0;
    std::size_t delivered = 0;
    std::size_t connections = 0;
};

RaceFigures runIdleRace(fakebot::FakeBot& bot, std::chrono::milliseconds idle, int messages) {
    auto client = std::make_shared<chat::Client>(chat::ClientOptions{.base_url = bot.BaseURL()});
    const chat::Telegram sender(std::string(kToken), "-1001234567890", client);
    const auto ctx = telvora::platform::Context::Background();
    bot.SetIdleClose(idle);
    bot.Reset();
    const std::size_t connections_before = bot.Connections();
    std::mt19937 random(7);
    std::uniform_int_distribution<int> spacing_us(-400, 400);
    RaceFigures figures;
    figures.messages = static_cast<std::size_t>(messages);
    for (int index = 0; index < messages; ++index) {
        if (!sender.Send(ctx, chat::Message{fmt::format("r{}", index), "", {}, ""})) {
            ++figures.failed;
        }
        std::this_thread::sleep_for(idle + std::chrono::microseconds(spacing_us(random)));
    }
    figures.delivered = bot.Calls("sendMessage").size();
    figures.connections = bot.Connections() - connections_before;
    bot.SetIdleClose(std::chrono::milliseconds(0));
    return figures;
}

}  // namespace

int main(int argc, char** argv) {
    int threads = 4;
    int seconds = 5;
    for (int index = 1; index + 1 < argc; index += 2) {
        const std::string_view name = argv[index];
        if (name == "-threads") {
            threads = std::max(1, std::atoi(argv[index + 1]));
        } else if (name == "-seconds") {
            seconds = std::max(1, std::atoi(argv[index + 1]));
        }
    }
    auto bot = fakebot::FakeBot::Start();
    if (!bot) {
        fmt::print(stderr, "error: {}\n", bot.error().Text());
        return 1;
    }
    fmt::print("Send to a fake Bot API on loopback: {} threads, one shared client, {} s per mode\n",
               threads, seconds);
    fmt::print("{:<10} {:>9} {:>9} {:>9} {:>9} {:>12} {:>9}\n", "reuse", "messages", "msg/s",
               "p50_ms", "p99_ms", "connections", "failures");
    for (const bool reuse : {true, false}) {
        const Figures figures = run(**bot, reuse, threads, std::chrono::seconds(seconds));
        fmt::print("{:<10} {:>9} {:>9.0f} {:>9.3f} {:>9.3f} {:>12} {:>9}\n", reuse ? "on" : "off",
                   figures.messages, figures.per_second, figures.p50_ms, figures.p99_ms,
                   figures.connections, figures.failures);
    }

    fmt::print("\nFaults, every 4th of 200 messages; client bound 200 ms, connection reused\n");
    fmt::print("{:<26} {:>9} {:>7} {:>17} {:>7} {:>11}\n", "fault", "messages", "failed",
               "failed_delivered", "copies", "duplicated");
    const std::pair<std::string_view, fakebot::Answer> faults[] = {
        {"closed without an answer", fakebot::Answer::Close()},
        {"answer after 400 ms", fakebot::Answer::Late(std::chrono::milliseconds(400))},
    };
    for (const auto& [name, fault] : faults) {
        const FaultFigures figures = runFault(**bot, fault, 200);
        fmt::print("{:<26} {:>9} {:>7} {:>17} {:>7} {:>11}\n", name, figures.messages,
                   figures.failed, figures.failed_delivered, figures.copies, figures.duplicated);
    }

    const auto idle = std::chrono::milliseconds(20);
    const RaceFigures race = runIdleRace(**bot, idle, 500);
    fmt::print("\nIdle connections closed by the peer after {} ms, sends {} ms +/- 0.4 ms apart\n",
               idle.count(), idle.count());
    fmt::print("{:>9} {:>7} {:>10} {:>12}\n", "messages", "failed", "delivered", "connections");
    fmt::print("{:>9} {:>7} {:>10} {:>12}\n", race.messages, race.failed, race.delivered,
               race.connections);
    return 0;
}
