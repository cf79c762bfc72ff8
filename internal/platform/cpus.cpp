/*
 * Finds how many CPUs the process may use by taking the smaller of its affinity count and the
 * tightest cgroup quota, and never less than 1. The exported parsers work on text alone and open
 * no files, while the helpers in the unnamed namespace read /proc and /sys and pass them what they
 * find. UsableCpus joins the two on its first call and keeps the result, so a quota or mask
 * changed later goes unnoticed.
 */
#include "internal/platform/cpus.h"

#include <sched.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

namespace telvora::platform {
namespace {

// The result points into the caller's buffer. Kernel files end in a newline, which number would
// otherwise refuse as trailing text.
std::string_view trim(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\n' || text.front() == '\t')) {
        text.remove_prefix(1);
    }
    while (!text.empty() && (text.back() == ' ' || text.back() == '\n' || text.back() == '\t')) {
        text.remove_suffix(1);
    }
    return text;
}

std::optional<long long> number(std::string_view text) {
    text = trim(text);
    long long value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // from_chars stops quietly at the first character that is not a digit, so comparing end
    // refuses "100x"; "max" and values too large for long long arrive as an error.
    if (error != std::errc() || end != text.data() + text.size() || text.empty()) {
        return std::nullopt;
    }
    return value;
}

std::optional<int> cpusOf(long long quota, long long period) {
    if (quota <= 0 || period <= 0) {
        return std::nullopt;
    }
    // Adding period - 1 rounds up: 150000 over 100000 gives 249999 / 100000 = 2. The test above
    // keeps out a zero period, which would divide by zero, and the -1 of an unlimited quota.
    return static_cast<int>(std::max<long long>(1, (quota + period - 1) / period));
}

std::optional<std::string> readFile(const std::string& path) {
    std::ifstream in(path);
    if (!in) {
        return std::nullopt;
    }
    // Read through the stream because files under /proc report a size of zero. An empty file gives
    // an empty string, not nullopt.
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

int affinityCpus() {
    cpu_set_t set;
    CPU_ZERO(&set);
    // The mask is that of the calling thread (pid 0). If the call fails, the host's count stands
    // in, raised to 1 because hardware_concurrency may return 0.
    if (::sched_getaffinity(0, sizeof(set), &set) == 0) {
        const int count = CPU_COUNT(&set);
        if (count > 0) {
            return count;
        }
    }
    return static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
}

// The lowest quota on the way from this process's cgroup up to the root: a limit set on a
// parent (a container's slice) binds every group below it.
std::optional<int> quotaCpus() {
    std::optional<int> lowest;
    const auto keep = [&lowest](std::optional<int> cpus) {
        if (cpus && (!lowest || *cpus < *lowest)) {
            lowest = cpus;
        }
    };
    const auto self = readFile("/proc/self/cgroup");
    if (const auto path = self ? UnifiedCgroupPath(*self) : std::nullopt) {
        // A copy, because the loop shortens it; path itself is a view into self.
        std::string dir(*path);
        for (;;) {
            if (const auto cpu_max = readFile("/sys/fs/cgroup" + dir + "/cpu.max")) {
                keep(CpusOfQuota(*cpu_max));
            }
            if (dir.empty() || dir == "/") {
                break;
            }
            // Drops the last component: "/a/b" becomes "/a", then "", whose cpu.max is read before
            // the loop ends. It relies on dir starting with '/', since erase throws when rfind
            // finds none.
            dir.erase(dir.rfind('/'));
        }
        return lowest;
    }
    const auto quota = readFile("/sys/fs/cgroup/cpu/cpu.cfs_quota_us");
    const auto period = readFile("/sys/fs/cgroup/cpu/cpu.cfs_period_us");
    if (quota && period) {
        keep(CpusOfQuota(*quota, *period));
    }
    return lowest;
}

}  // namespace

std::optional<int> CpusOfQuota(std::string_view cpu_max) {
    cpu_max = trim(cpu_max);
    const std::size_t space = cpu_max.find(' ');
    if (space == std::string_view::npos) {
        return std::nullopt;
    }
    const auto quota = number(cpu_max.substr(0, space));
    const auto period = number(cpu_max.substr(space + 1));
    if (!quota || !period) {
        return std::nullopt;  // "max": no limit
    }
    return cpusOf(*quota, *period);
}

std::optional<int> CpusOfQuota(std::string_view quota_us, std::string_view period_us) {
    const auto quota = number(quota_us);
    const auto period = number(period_us);
    if (!quota || !period) {
        return std::nullopt;
    }
    return cpusOf(*quota, *period);
}

std::optional<std::string_view> UnifiedCgroupPath(std::string_view proc_self_cgroup) {
    while (!proc_self_cgroup.empty()) {
        const std::size_t end = proc_self_cgroup.find('\n');
        const std::string_view line = proc_self_cgroup.substr(0, end);
        if (line.starts_with("0::")) {
            std::string_view path = trim(line.substr(3));
            // An empty root lets quotaCpus append "/cpu.max" without doubling the slash.
            if (path == "/") {
                path = "";
            }
            return path;
        }
        if (end == std::string_view::npos) {
            break;
        }
        proc_self_cgroup.remove_prefix(end + 1);
    }
    return std::nullopt;
}

int UsableCpus() {
    // Initialised once even when several threads make the first call together; the others wait for
    // it.
    static const int cpus = [] {
        int count = affinityCpus();
        if (const auto quota = quotaCpus()) {
            count = std::min(count, *quota);
        }
        return std::max(1, count);
    }();
    return cpus;
}

}  // namespace telvora::platform
