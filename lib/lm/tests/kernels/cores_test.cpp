/*
 * Fake cgroup files in a temporary tree drive coresAllowedByCgroups, so its results don't depend
 * on the limits of the machine running the tests. Each fixture test writes a membership file and
 * quota files, then reads the core count through limit(), where 0 means no limit. The last test
 * asks the real machine and can therefore only check a range.
 */
#include "kernels/cores.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include "lm/kernels.h"

namespace lm::kernels {
namespace {

class CgroupFiles : public ::testing::Test {
protected:
    void SetUp() override {
        // Process id and test name keep tests that run at the same time out of each other's trees.
        root_ = std::filesystem::temp_directory_path() /
                ("lm-cores-" + std::to_string(getpid()) + "-" +
                 ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::create_directories(root_);
    }
    void TearDown() override { std::filesystem::remove_all(root_); }

    void write(const std::filesystem::path& relative, const std::string& text) {
        std::filesystem::create_directories((root_ / relative).parent_path());
        // The temporary stream closes at the end of this statement, so the text is on disk before
        // limit() reads it.
        std::ofstream(root_ / relative) << text;
    }
    int limit() { return coresAllowedByCgroups(root_ / "self-cgroup", root_ / "fs"); }

    std::filesystem::path root_;
};

TEST_F(CgroupFiles, V2QuotaRoundsUp) {
    write("self-cgroup", "0::/user.slice/job\n");
    // 250000 of quota per 100000 of period is 2.5 cores, which rounds up to 3.
    write("fs/user.slice/job/cpu.max", "250000 100000\n");
    EXPECT_EQ(limit(), 3);
}

TEST_F(CgroupFiles, V2TightestAncestorWins) {
    write("self-cgroup", "0::/outer/inner\n");
    write("fs/outer/inner/cpu.max", "max 100000\n");
    write("fs/outer/cpu.max", "200000 100000\n");
    write("fs/cpu.max", "400000 100000\n");
    // The job's own group sets no quota, its parent allows 2 cores and the root 4; the smallest
    // wins.
    EXPECT_EQ(limit(), 2);
}

TEST_F(CgroupFiles, V2WithoutQuotaIsNoLimit) {
    write("self-cgroup", "0::/\n");
    write("fs/cpu.max", "max 100000\n");
    EXPECT_EQ(limit(), 0);
}

TEST_F(CgroupFiles, V1PathOutsideTheMountFallsBackToItsRoot) {
    // /docker/abc is never created under the mount, so the quota comes from the controller
    // directory itself: 1.5 cores, rounded up to 2.
    write("self-cgroup", "12:memory:/docker/abc\n4:cpu,cpuacct:/docker/abc\n");
    write("fs/cpu,cpuacct/cpu.cfs_quota_us", "150000\n");
    write("fs/cpu,cpuacct/cpu.cfs_period_us", "100000\n");
    EXPECT_EQ(limit(), 2);
}

TEST_F(CgroupFiles, V1UnlimitedQuotaIsNoLimit) {
    write("self-cgroup", "3:cpu:/\n");
    write("fs/cpu/cpu.cfs_quota_us", "-1\n");
    write("fs/cpu/cpu.cfs_period_us", "100000\n");
    EXPECT_EQ(limit(), 0);
}

TEST_F(CgroupFiles, MissingOrGarbledFilesAreNoLimit) {
    // Nothing has been written yet, not even the membership file.
    EXPECT_EQ(limit(), 0);
    write("self-cgroup", "garbage\n0::/x\n");
    write("fs/x/cpu.max", "lots 100000\n");
    EXPECT_EQ(limit(), 0);
}

TEST(AvailableCores, IsBetweenOneAndTheMachine) {
    const int cores = availableCores();
    EXPECT_GE(cores, 1);
    // hardware_concurrency may return 0 when the count is unknown.
    EXPECT_LE(cores, static_cast<int>(std::max(1u, std::thread::hardware_concurrency())));
}

}  // namespace
}  // namespace lm::kernels
