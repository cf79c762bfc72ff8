// How many CPUs this process may use: its affinity mask, cut by a cgroup CPU quota when one is
// set. Sizes of thread and connection pools follow it rather than the host's core count, which
// ignores both (a container limited to 2 CPUs on a 64-core host would size for 64).
#pragma once

#include <optional>
#include <string_view>

namespace telvora::platform {

// The CPUs a cgroup quota allows, from a cgroup v2 cpu.max line ("200000 100000" is 2 CPUs,
// "max 100000" is no limit) rounded up to whole CPUs; none when unlimited or unreadable.
std::optional<int> CpusOfQuota(std::string_view cpu_max);
// The same from cgroup v1's cpu.cfs_quota_us and cpu.cfs_period_us (a quota of -1: no limit).
std::optional<int> CpusOfQuota(std::string_view quota_us, std::string_view period_us);
// The cgroup v2 path of this process from /proc/self/cgroup's text ("0::/system.slice/x");
// none on a cgroup v1 system.
std::optional<std::string_view> UnifiedCgroupPath(std::string_view proc_self_cgroup);

// At least 1: the affinity mask's CPUs, fewer when this process's cgroup (or one above it) has a
// lower quota. Read once, at the first call.
int UsableCpus();

}  // namespace telvora::platform
