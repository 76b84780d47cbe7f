/*
 * Defines the window's two process-wide start-up flags, both initially false.
 */
#include "control/main_window.hpp"

namespace startup_guard {
std::atomic<bool> MAIN_SHOWN{false};
}

namespace main_window {

std::atomic<bool> START_FULLSCREEN_APPLIED{false};

}  // namespace main_window
