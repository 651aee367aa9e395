/*
 * Works out how many threads can really run at once, by taking the smaller of the CPU affinity
 * mask and the cgroup quota. The quota search walks each cgroup folder and its ancestors, turns
 * quota and period into whole cores and keeps the tightest result. Throughout, 0 means "no limit
 * found", so unreadable or absent files drop out of the comparison.
 */
#include "kernels/cores.h"

#include <sched.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "lm/kernels.h"

namespace lm::kernels {
namespace {

// Whole cores needed for `quota` microseconds of CPU time per `period`.
int coresForQuota(long long quota, long long period) {
    // A cgroup v1 quota of -1 means unlimited and ends here as 0. Otherwise 150000 over 100000
    // gives 2 cores.
    if (quota <= 0 || period <= 0) return 0;
    return static_cast<int>(std::max(1LL, (quota + period - 1) / period));
}

int limitFromCpuMax(const std::filesystem::path& file) {
    std::ifstream in(file);
    std::string quota;
    long long period = 0;
    // The quota is read as text because the file may hold "max 100000", which means no limit.
    if (!(in >> quota >> period) || quota == "max") return 0;
    try {
        return coresForQuota(std::stoll(quota), period);
    } catch (const std::exception&) {
        return 0;
    }
}

int limitFromCfsFiles(const std::filesystem::path& folder) {
    std::ifstream quotaFile(folder / "cpu.cfs_quota_us");
    std::ifstream periodFile(folder / "cpu.cfs_period_us");
    long long quota = 0;
    long long period = 0;
    if (!(quotaFile >> quota) || !(periodFile >> period)) return 0;
    return coresForQuota(quota, period);
}

// Folders from `root/relative` up to `root` itself. Inside a container the
// cgroup path may name a folder that is not mounted; its mounted ancestors
// still carry the limits.
std::vector<std::filesystem::path> folderAndAncestors(const std::filesystem::path& root,
                                                      const std::string& relative) {
    std::vector<std::filesystem::path> folders;
    // Dropping the leading slash matters: appending an absolute path would replace `root`. "/a/b"
    // yields root/a/b, root/a, then root.
    std::filesystem::path path = std::filesystem::path(relative).relative_path();
    while (true) {
        folders.push_back(root / path);
        if (path.empty()) break;
        path = path.parent_path();
    }
    return folders;
}

// A plain minimum would let the 0 of an unlimited folder win: (4, 0) must stay 4, while (4, 2)
// gives 2.
int tighter(int current, int candidate) {
    if (candidate == 0) return current;
    return current == 0 ? candidate : std::min(current, candidate);
}

// Compares whole names, so "cpuset" or "cpuacct" alone does not match.
bool listsCpuController(const std::string& controllers) {
    std::stringstream list(controllers);
    std::string name;
    while (std::getline(list, name, ',')) {
        if (name == "cpu") return true;
    }
    return false;
}

int affinityCount() {
    // The kernel answers EINVAL when the mask is smaller than its own, so the size doubles from
    // 1024 up to 65536 CPUs.
    for (int setSize = 1024; setSize <= 1 << 16; setSize *= 2) {
        cpu_set_t* set = CPU_ALLOC(setSize);
        if (set == nullptr) return 0;
        const std::size_t bytes = CPU_ALLOC_SIZE(setSize);
        const int status = sched_getaffinity(0, bytes, set);
        const int count = status == 0 ? CPU_COUNT_S(bytes, set) : 0;
        CPU_FREE(set);
        if (status == 0) return count;
        if (errno != EINVAL) return 0;
    }
    return 0;
}

}  // namespace

int coresAllowedByCgroups(const std::filesystem::path& procSelfCgroup,
                          const std::filesystem::path& cgroupRoot) {
    std::ifstream in(procSelfCgroup);
    std::string line;
    int limit = 0;
    while (std::getline(in, line)) {
        // Lines read "hierarchy-id:controllers:path".
        const auto first = line.find(':');
        // Only the first two colons split the line, so a path may contain more.
        const auto second = first == std::string::npos ? first : line.find(':', first + 1);
        if (second == std::string::npos) continue;
        const std::string hierarchy = line.substr(0, first);
        const std::string controllers = line.substr(first + 1, second - first - 1);
        const std::string path = line.substr(second + 1);
        // The cgroup v2 entry looks like "0::/path"; v1 entries name their controllers.
        if (hierarchy == "0" && controllers.empty()) {
            for (const auto& folder : folderAndAncestors(cgroupRoot, path)) {
                limit = tighter(limit, limitFromCpuMax(folder / "cpu.max"));
            }
        } else if (listsCpuController(controllers)) {
            // The v1 mount folder may carry either joined name; those that don't exist contribute
            // 0.
            for (const char* mount : {"cpu", "cpu,cpuacct", "cpuacct,cpu"}) {
                for (const auto& folder : folderAndAncestors(cgroupRoot / mount, path)) {
                    limit = tighter(limit, limitFromCfsFiles(folder));
                }
            }
        }
    }
    return limit;
}

int availableCores() {
    int cores = affinityCount();
    // An unknown affinity falls back to one core, so the result is at least 1.
    if (cores <= 0) cores = 1;
    const int quota = coresAllowedByCgroups("/proc/self/cgroup", "/sys/fs/cgroup");
    if (quota > 0) cores = std::min(cores, quota);
    return cores;
}

}  // namespace lm::kernels
