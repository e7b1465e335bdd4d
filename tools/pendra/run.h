// `pendra run`: owns a database file, delivers its queues over HTTP and
// serves the other commands on the file's socket until a signal stops it.
#pragma once

#include <cstdint>

#include "curl_sender.h"
#include "ownership.h"

namespace PendraTool {

struct RunOptions {
    uint32_t threads = 4;
    uint32_t batch = 16;
    uint32_t retryDelay = 30;  // seconds
    SendLimits limits;
    bool untilDrained = false;
};

// Returns the exit code: 0 once drained (with untilDrained), 128 + the
// signal's number when SIGINT, SIGTERM or SIGHUP stopped it, 1 on failure.
int Run(const DatabaseFiles& files, const RunOptions& options);

}  // namespace PendraTool
