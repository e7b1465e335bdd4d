// CurlSender: performs the library's delivery attempts over HTTP with
// libcurl. The pendra tool and the demonstration host both send through it.
//
//   CurlGlobal curl;                      // once, before any thread starts
//   CurlSender sender({10000, 60000});
//   Attempt attempt = sender.Send(*request);   // inside the send callback
//   return attempt.Status();
//
// Methods come from the library's method codes as http_rules.h maps them;
// the tool's transfer header, when a request has one, adds what curl's
// options asked for (redirects, TLS checks, compression, time bounds, Basic
// authentication, headers libcurl must not add).
// Headers are checked before anything is sent: a name that is not an HTTP
// token or a value holding CR, LF or NUL fails the attempt, naming the
// header. Send is safe on any number of threads at once; each thread keeps
// one libcurl handle, so connections to a receiver are reused.
#pragma once

#include <cstdint>
#include <string>

#include "pendra/pendra.h"

namespace PendraTool {

// libcurl's global state for the life of the program.
class CurlGlobal {
public:
    CurlGlobal();
    ~CurlGlobal();
    CurlGlobal(const CurlGlobal&) = delete;
    CurlGlobal& operator=(const CurlGlobal&) = delete;
};

struct SendLimits {
    long connectTimeoutMs = 10000;
    long maxTimeMs = 60000;  // the whole exchange; a request's own -m wins over both
    bool logQuery = false;   // Attempt::url shows query values
};

// The outcome of one attempt.
struct Attempt {
    std::string method;   // the method sent, or that would have been
    std::string url;      // the URL as a log may show it (see UrlForLog)
    int32_t status = 0;   // the HTTP status; 0 when no answer came
    std::string failure;  // empty when the exchange completed, else why it did not
    bool accepted = false;  // the status is one the request allows: delivered
    int64_t retryAfterSeconds = -1;  // the answer's Retry-After (seconds, or an HTTP date from now); -1: none
    double seconds = 0;
    bool unsendable = false;  // no attempt can ever send it as it stands (its URL): it is parked

    // What the send callback returns: the status, or -1 for a failed attempt.
    int32_t Status() const { return failure.empty() ? status : -1; }
};

class CurlSender {
public:
    explicit CurlSender(SendLimits limits) : limits(limits) {}

    Attempt Send(const PNHttpRequest& request) const;
    bool LogsQuery() const { return limits.logQuery; }

private:
    const SendLimits limits;
};

}  // namespace PendraTool
