/*
 * Defines the three flags the header declares; each starts false.
 */
#include "platform/stop_flag.h"

std::atomic<bool> stopFlag{false};
std::atomic<bool> restartFlag{false};
std::atomic<bool> supervisorRestarts{false};
static_assert(std::atomic<bool>::is_always_lock_free,
              "the stop flag is stored from a signal handler");
