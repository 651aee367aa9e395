#pragma once

#include <chrono>
#include <functional>

namespace bench {

// Seconds of the fastest of `repeats` runs of `work`.
double fastestSeconds(int repeats, const std::function<void()>& work);

}  // namespace bench
