#pragma once
// Process-wide overlay flags that other modules read.
#include <atomic>

namespace quelvo::overlay {

// The result panel is up. Set by the output step, cleared only by the panel's dismissal.
inline std::atomic<bool> RESULT_SHOWING{false};

}  // namespace quelvo::overlay
