#pragma once
// How many cores the control groups of this process allow, read from the
// files the kernel publishes. The paths are parameters so that tests can
// point them at a prepared folder.

#include <filesystem>

namespace lm::kernels {

// The smallest CPU quota (cgroup v2 cpu.max, v1 cpu.cfs_quota_us over
// cpu.cfs_period_us, rounded up) on the process's cgroup or any of its
// ancestors; 0 when no quota applies.
int coresAllowedByCgroups(const std::filesystem::path& procSelfCgroup,
                          const std::filesystem::path& cgroupRoot);

}  // namespace lm::kernels
