#include "internal/platform/crypto.h"

#include <crypt.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <time.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace telvora::platform {
namespace {

constexpr std::size_t kBcryptMaxPassword = 72;
constexpr std::size_t kBcryptSaltBytes = 16;

std::string openSslError(std::string_view what) {
    const unsigned long code = ERR_get_error();
    std::string text(what);
    if (code != 0) {
        std::array<char, 256> buf{};
        ERR_error_string_n(code, buf.data(), buf.size());
        text.append(": ").append(buf.data());
    }
    return text;
}

Status checkPassword(std::string_view password) {
    if (password.size() > kBcryptMaxPassword) {
        return ErrPasswordTooLong;
    }
    if (password.find('\0') != std::string_view::npos) {
        return ErrPasswordHasNul;
    }
    return {};
}

// crypt_data is 32 KiB: kept off the stack of worker threads, and wiped after use.
struct CryptDataDeleter {
    void operator()(crypt_data* data) const {
        OPENSSL_cleanse(data, sizeof *data);
        delete data;
    }
};
using CryptData = std::unique_ptr<crypt_data, CryptDataDeleter>;

// crypt_rn for password and setting; nullptr when libxcrypt refuses the setting.
const char* runCrypt(const std::string& password, const char* setting, crypt_data& data) {
    return crypt_rn(password.c_str(), setting, &data, static_cast<int>(sizeof data));
}

}  // namespace

Result<std::string> RandomBytes(std::size_t n) {
    std::string out(n, '\0');
    if (n > static_cast<std::size_t>(INT_MAX)) {
        return Error::New("crypto: too many random bytes requested");
    }
    if (n > 0 &&
        RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1) {
        return Error::New(openSslError("crypto: random source failed"));
    }
    return out;
}

std::string Hex(std::string_view bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (const char c : bytes) {
        const auto byte = static_cast<unsigned char>(c);
        out.push_back(kDigits[byte >> 4]);
        out.push_back(kDigits[byte & 0xF]);
    }
    return out;
}

std::string Base32(std::string_view bytes) {
    static constexpr char kAlphabet[] = "abcdefghijklmnopqrstuvwxyz234567";
    std::string out;
    out.reserve((bytes.size() * 8 + 4) / 5);
    std::uint32_t buffer = 0;
    int bits = 0;
    for (const char c : bytes) {
        buffer = (buffer << 8) | static_cast<unsigned char>(c);
        bits += 8;
        while (bits >= 5) {
            bits -= 5;
            out.push_back(kAlphabet[(buffer >> bits) & 0x1F]);
        }
    }
    if (bits > 0) {
        out.push_back(kAlphabet[(buffer << (5 - bits)) & 0x1F]);
    }
    return out;
}

std::string Base64URL(std::string_view bytes) {
    static constexpr char kAlphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::string out;
    out.reserve((bytes.size() * 4 + 2) / 3);
    std::uint32_t buffer = 0;
    int bits = 0;
    for (const char c : bytes) {
        buffer = (buffer << 8) | static_cast<unsigned char>(c);
        bits += 8;
        while (bits >= 6) {
            bits -= 6;
            out.push_back(kAlphabet[(buffer >> bits) & 0x3F]);
        }
    }
    if (bits > 0) {
        out.push_back(kAlphabet[(buffer << (6 - bits)) & 0x3F]);
    }
    return out;
}

std::string Sha256(std::string_view data) {
    std::string digest(32, '\0');
    unsigned int length = 0;
    // EVP_Digest with SHA-256 cannot fail short of memory exhaustion, which aborts anyway.
    EVP_Digest(data.data(), data.size(), reinterpret_cast<unsigned char*>(digest.data()), &length,
               EVP_sha256(), nullptr);
    return digest;
}

std::string Sha256Hex(std::string_view data) { return Hex(Sha256(data)); }

bool ConstantTimeEquals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) {
        return false;
    }
    return a.empty() || CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

Result<std::string> BcryptHash(std::string_view password, int cost) {
    if (auto status = checkPassword(password); !status) {
        return status.error();
    }
    auto salt = RandomBytes(kBcryptSaltBytes);
    if (!salt) {
        return Wrap("bcrypt", salt.error());
    }
    std::array<char, CRYPT_GENSALT_OUTPUT_SIZE> setting{};
    if (crypt_gensalt_rn("$2b$", static_cast<unsigned long>(cost), salt->data(),
                         static_cast<int>(salt->size()), setting.data(),
                         static_cast<int>(setting.size())) == nullptr) {
        return Error::New("bcrypt: invalid cost " + std::to_string(cost));
    }
    CryptData data(new crypt_data{});
    const std::string phrase(password);
    const char* hash = runCrypt(phrase, setting.data(), *data);
    if (hash == nullptr) {
        return Error::New("bcrypt: hashing failed");
    }
    return std::string(hash);
}

bool BcryptVerify(std::string_view password, std::string_view hash) {
    if (!checkPassword(password) || hash.find('\0') != std::string_view::npos) {
        return false;
    }
    // Only bcrypt hashes count: crypt would also accept DES or MD5 settings.
    if (hash.size() < 7 || hash.substr(0, 2) != "$2") {
        return false;
    }
    CryptData data(new crypt_data{});
    const std::string phrase(password);
    const std::string setting(hash);
    const char* computed = runCrypt(phrase, setting.c_str(), *data);
    if (computed == nullptr || computed[0] == '*') {
        return false;
    }
    return ConstantTimeEquals(computed, hash);
}

namespace {

// Password checks may use a sixteenth of one processor over time, and up to a second of
// processor time at once, so that a few logins in a row are checked without waiting while a
// flood of guesses is spread thin.
constexpr int kCheckShare = 16;
constexpr std::chrono::nanoseconds kCheckBurst = std::chrono::seconds(1);

std::chrono::nanoseconds threadCpuTime() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
}

// The thread that runs password checks, one after another, at idle priority; it lives as long as
// the process. On a small (virtual) machine even idle-priority work slows what runs beside it,
// in proportion to the processor time it takes, so the checks also keep to a budget of processor
// time (kCheckShare, kCheckBurst): a check that finds the budget spent waits until it has been
// earned back, and the logins let in meanwhile wait their turn.
class IdleChecker {
public:
    IdleChecker() {
        std::thread([this] { work(); }).detach();
    }

    void Run(std::function<void()> job) {
        {
            std::lock_guard lock(mu_);
            jobs_.push_back(std::move(job));
        }
        ready_.notify_one();
    }

private:
    void work() {
        sched_param param{};
        if (pthread_setschedparam(pthread_self(), SCHED_IDLE, &param) != 0) {
            // Where SCHED_IDLE is refused, the weakest nice value is the next best thing.
            setpriority(PRIO_PROCESS, 0, 19);
        }
        std::chrono::nanoseconds budget = kCheckBurst;
        auto earned_until = std::chrono::steady_clock::now();
        for (;;) {
            std::function<void()> job;
            {
                std::unique_lock lock(mu_);
                ready_.wait(lock, [&] { return !jobs_.empty(); });
                job = std::move(jobs_.front());
                jobs_.pop_front();
            }
            const auto now = std::chrono::steady_clock::now();
            budget = std::min(kCheckBurst, budget + (now - earned_until) / kCheckShare);
            earned_until = now;
            if (budget < std::chrono::nanoseconds::zero()) {
                std::this_thread::sleep_for(-budget * kCheckShare);
                budget = std::chrono::nanoseconds::zero();
                earned_until = std::chrono::steady_clock::now();
            }
            const std::chrono::nanoseconds started = threadCpuTime();
            job();
            budget -= threadCpuTime() - started;
        }
    }

    std::mutex mu_;
    std::condition_variable ready_;
    std::deque<std::function<void()>> jobs_;
};

}  // namespace

bool BcryptVerifyIdle(std::string_view password, std::string_view hash) {
    // Never destroyed: its detached thread may still be waiting on it while the process exits.
    static IdleChecker* checker = new IdleChecker();
    std::promise<bool> answer;
    std::future<bool> result = answer.get_future();
    checker->Run([&] { answer.set_value(BcryptVerify(password, hash)); });
    return result.get();
}

}  // namespace telvora::platform
