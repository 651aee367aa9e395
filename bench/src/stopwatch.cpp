/*
 * Times a callable on a monotonic clock and keeps the smallest elapsed time; with zero repeats the
 * callable never runs and the result is infinity.
 */
#include "stopwatch.h"

#include <limits>

namespace bench {

double fastestSeconds(int repeats, const std::function<void()>& work) {
    double best = std::numeric_limits<double>::infinity();
    for (int run = 0; run < repeats; ++run) {
        const auto start = std::chrono::steady_clock::now();
        work();
        const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
        if (elapsed.count() < best) best = elapsed.count();
    }
    return best;
}

}  // namespace bench
