// The commands that act on a database: add, list, count, drop, show, parked,
// rm, requeue, retry, skip and hold. Each is
// one Command value, executed against a manager by whoever owns the file:
// the command's own process when no `pendra run` is live, the run otherwise,
// which receives it over its local socket (Encode/Decode are that wire form).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pendra/pendra.h"

namespace PendraTool {

// Exit codes of the tool. kExitUnknown: an add that may or may not have
// been stored (no answer came in time); never used for "not stored".
// kExitParked: `run --until-drained` left parked requests.
enum ExitCode { kExitOk = 0, kExitFailure = 1, kExitUsage = 2, kExitUnknown = 3, kExitParked = 3 };

// The tool's own header that names an add (see add_journal.h); never sent.
constexpr char kAddNameHeader[] = "Pendra-Add";

struct Command {
    std::string verb;   // "add", "list", "count", "drop", "show", "parked", "rm", "requeue", "retry", "skip" or "hold"
    std::string queue;  // empty for parked and retry: every queue
    bool json = false;  // list, show, parked: one JSON document
    std::string id;     // rm, requeue: the request's id as show prints it; requeue: empty for every parked one
    // add only:
    int32_t type = 0;
    std::string url;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    std::optional<std::vector<int32_t>> accept;  // none: the library's default
    std::string key;                              // the Idempotency-Key printed on success
    std::string addName;                          // a fresh UUID naming this add, stored with it
    bool retry = false;                           // sent before, with no answer: it may be stored already
};

// Measures an add's request against the library's bounds (PN_MOST_HEADERS,
// PN_MOST_HEADER_BYTES, PN_MOST_URL_BYTES), the add's own name header
// counted: the command line and the socket both check through it, the
// socket field by field, before it keeps more.
class RequestSize {
public:
    // False, with the reason in *why, once the request is beyond the bounds.
    bool Url(size_t bytes, std::string* why) const;
    bool Header(size_t nameBytes, size_t valueBytes, std::string* why);

private:
    size_t headers = 1;
    size_t headerBytes = sizeof kAddNameHeader - 1 + 36;  // its value is a UUID
};
bool CheckRequestSize(const Command& command, std::string* why);

// What a command prints and how it exits.
struct Outcome {
    int exitCode = kExitOk;
    std::string out;
    std::string err;
    bool refused = false;  // a run could not take the command: nothing of it was done
};

// An outcome that prints "pendra: MESSAGE" on stderr and exits with exitCode.
Outcome Failure(int exitCode, std::string message);

Outcome Execute(PNManager* manager, const Command& command);

// The socket's messages (see command.cpp for the format). A command that
// cannot be taken decodes as kRefused, or as kLegacy when it comes from a
// build before the format had versions, with the reason in *why: answer
// the former with Encode and the latter with EncodeUnversioned, which that
// build reads.
enum class Decoded { kOk, kRefused, kLegacy };
std::string Encode(const Command& command);
Decoded Decode(std::string_view bytes, Command& command, std::string* why);
std::string Encode(const Outcome& outcome);
std::string EncodeUnversioned(const Outcome& outcome);
// Also reads the answer of a build before versions, and then sets
// *unversioned (when given); false, with the reason in *why (when given),
// for an answer it cannot read.
bool Decode(std::string_view bytes, Outcome& outcome, bool* unversioned = nullptr, std::string* why = nullptr);

}  // namespace PendraTool
