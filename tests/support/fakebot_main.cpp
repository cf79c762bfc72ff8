// The fake Bot API as a process, for tests that drive the telvora binary or a browser: prints its
// port on standard output and serves until SIGINT or SIGTERM. See fakebot.h for the control side.
//   fakebot [-port N]

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "tests/support/fakebot.h"

int main(int argc, char** argv) {
    int port = 0;
    for (int index = 1; index < argc; ++index) {
        const std::string_view arg = argv[index];
        if ((arg == "-port" || arg == "--port") && index + 1 < argc) {
            port = std::atoi(argv[++index]);
        } else {
            std::fprintf(stderr, "uso: fakebot [-port N]\n");
            return 2;
        }
    }
    // Blocked before any thread starts, so every thread inherits the mask and sigwait gets them.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);

    auto bot = telvora::fakebot::FakeBot::Start(port);
    if (!bot) {
        std::fprintf(stderr, "error: %s\n", bot.error().Text().c_str());
        return 1;
    }
    std::printf("%d\n", (*bot)->Port());
    std::fflush(stdout);
    int received = 0;
    sigwait(&signals, &received);
    (*bot)->Stop();
    return 0;
}
