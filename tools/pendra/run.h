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
    uint32_t retryDelay = 30;  // seconds: the first delay after a failure
    uint32_t retryMaxDelay = 600;  // seconds: the most the delay doubles to
    bool retryAllErrors = false;   // no status parks a request
    uint32_t maxAttempts = 0;      // failed attempts after which a request is parked; 0: no limit
    uint64_t maxAgeMs = 0;         // age after which a failing request is parked; 0: no limit
    SendLimits limits;
    bool untilDrained = false;
};

// Returns the exit code: 0 once drained (with untilDrained), 3 when only
// parked requests are left (with untilDrained; they are listed), 128 + the
// signal's number when SIGINT, SIGTERM or SIGHUP stopped it, 1 on failure.
int Run(const DatabaseFiles& files, const RunOptions& options);

}  // namespace PendraTool
