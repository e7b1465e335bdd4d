// pendra: a durable curl for scripts. `pendra add` stores an HTTP request in
// an SQLite file through libpendra; `pendra run` delivers what is stored.
#include <getopt.h>
#include <signal.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <optional>

#include "command.h"
#include "curl_url.h"
#include "http_rules.h"
#include "ownership.h"
#include "run.h"

namespace PendraTool {
namespace {

// Main prints this text to stdout for --help and for help without a command. It goes through
// fputs, not printf, so a percent sign in it needs no doubling. As a raw string it keeps quotes,
// backslashes and line breaks as typed, which the shell example with its trailing backslashes
// depends on.
constexpr char kUsage[] = R"TEXT(pendra: HTTP requests that must arrive, for scripts.

`pendra add` stores a request in a database file and exits 0 once it is on
disk. `pendra run` delivers the stored requests: oldest first in each queue,
one at a time per queue, each tried again after a delay until the receiver
accepts it, across outages and reboots.

Usage:
  pendra [--db FILE] add QUEUE URL [-X METHOD] [-H 'Name: value']...
         [-d TEXT | --data-binary @FILE | --json DATA | ...] [-u USER:PASSWORD]
         [-L] [-k] [-m S] [curl's other options: see pendra add --help]
         [--accept 200,201,204] [--no-idempotency-key]
  pendra [--db FILE] run [--threads N] [--batch N] [--retry-delay SECONDS]
         [--retry-max-delay SECONDS] [--retry-all-errors] [--max-attempts N]
         [--max-age DURATION] [--connect-timeout S] [--max-time S]
         [--until-drained] [--log-query]
  pendra [--db FILE] list [--json]          queues, their sizes and state
  pendra [--db FILE] count QUEUE            undelivered requests of QUEUE
  pendra [--db FILE] drop QUEUE             deletes every request of QUEUE
  pendra [--db FILE] show QUEUE [--json]    the requests of QUEUE, in order
  pendra [--db FILE] parked [QUEUE] [--json]  the parked requests
  pendra [--db FILE] rm QUEUE ID            deletes one request
  pendra [--db FILE] requeue QUEUE ID|--all puts parked requests back
  pendra [--db FILE] retry [QUEUE]          tries a waiting queue's head now
  pendra [--db FILE] skip QUEUE             QUEUE passes over its parked requests
  pendra [--db FILE] hold QUEUE             QUEUE waits at a parked request (the
                                            default)
  pendra COMMAND --help, pendra help [COMMAND], pendra -V | --version

--verbose, before or after the command, adds the library's details to a
failure's message. --trust-folder, before the command, uses a database
whose folder other users may write to (/tmp, a 0777 volume), which the
library refuses otherwise: they could plant its journal and read every
request.

Example: queue while the receiver may be down, deliver later.
  pendra add orders https://example.com/orders \
      -H 'Content-Type: application/json' -d '{"order":1}'
  pendra add orders https://example.com/orders --data-binary @order2.json
  pendra run --until-drained       # or keep `pendra run` running as a service

Database: --db FILE, else $PENDRA_DB, else $XDG_STATE_HOME/pendra/requests.db
(XDG_STATE_HOME defaults to ~/.local/state), created with its folder. While a
`pendra run` is live on a file it owns it: the other commands go through it,
over the socket FILE.sock. With no run live they open the file themselves
and send nothing.

Methods: POST, PUT, DELETE and GET are stored as the library's request types
1, 2, 3 and 0 (its method codes 3, 4, 15 and 2). Any other method is stored
as type 0 with the header "Pendra-Method: METHOD". A list given with
--accept is also kept in the header "Pendra-Accept", and what is applied when
sending (-L, -k, --cacert, --compressed, -m, -u, ...) in "Pendra-Transfer".
These headers are the tool's own: `pendra run` reads them and never sends
them. A stored request
whose headers are not valid HTTP is never sent: each attempt fails with a
log line naming the header.

Exit codes: 0 success; 1 a database, store or socket failure, or a live run
of another build of pendra that cannot take the command (for add: the
request was not stored); 2 bad usage, a rejected URL, header, option or
queue name, a file that cannot be read; 3 for add: the request may or
may not have been stored: no answer came in time; 3 for run
--until-drained: what is left is parked or held; `run` stopped by a signal N exits
128+N (130 for SIGINT, 143 for SIGTERM); rm and requeue exit 1 when the
queue holds no such request.

Parked requests: a request that fails in a way retrying cannot mend is
parked. Its queue holds there by default: nothing stored after it is sent
until requeue puts it back (it is then sent first) or rm removes it, so a
receiver never sees a later request before it. `pendra skip QUEUE` makes a
queue whose requests do not depend on each other go on past its parked
requests instead; `pendra hold QUEUE` undoes that.
)TEXT";

// The options are listed by hand, so a change to the table or the switch in Add has to be made
// here too. The default statuses 200,201,204 are those of defaultAccept in http_rules.h; Add
// writes an accept header of its own only when --accept was given.
constexpr char kAddUsage[] = R"TEXT(Usage: pendra [--db FILE] add QUEUE URL [options]

Stores one HTTP request at the end of QUEUE and prints its Idempotency-Key.
Exits 0 once the request is on disk; `pendra run` sends it. The options are
curl's, with curl's meaning: a curl command line works with `curl` replaced
by `pendra add QUEUE`.

  -X, --request METHOD     the method; GET by default, POST with a body
  -H, --header 'N: V'      adds header N with value V; 'N;' sends N empty,
                           'N:' keeps libcurl from sending its own N (such as
                           Accept); a repeated N is sent once, its values
                           joined with ", " ("; " for Cookie)
  -d, --data TEXT          the body; -d @FILE reads FILE without its CR and
                           LF characters
      --data-ascii TEXT    the same as -d
      --data-raw TEXT      the body, with no special meaning for @
      --data-binary @FILE  the body: the bytes of FILE as they are; @- reads
                           standard input
      --data-urlencode D   the body, URL-encoded: CONTENT, =CONTENT,
                           NAME=CONTENT, @FILE or NAME@FILE
      --json DATA          the body as with --data-binary, sent as POST with
                           Content-Type and Accept application/json
  -G, --get                the data goes in the URL's query, not the body
      --url-query D        adds to the URL's query, encoded as with
                           --data-urlencode; +D adds D as it is
  -u, --user USER:PASSWORD Basic authentication
  -A, --user-agent TEXT    the User-Agent (default pendra/VERSION; '' none)
  -e, --referer URL        the Referer
  -b, --cookie NAME=VALUE  sends the cookie (repeat for more)
  -L, --location           follows redirects when it sends (a POST becomes a
                           GET after 301, 302 and 303, as with curl)
  -k, --insecure           sends without checking the server's certificate
      --cacert FILE        checks the server against the CA certificates of
                           FILE, read when it sends
      --compressed         asks for a compressed answer
  -m, --max-time S         the bound on each exchange of this request
      --connect-timeout S  the bound on connecting, for this request
      --accept LIST        the statuses that count as delivered, comma
                           separated (default 200,201,204)
      --no-idempotency-key adds no Idempotency-Key header
  -s, -S, -f, -g, --silent, --show-error, --fail, --fail-with-body, --globoff
                           accepted and ignored, as they change nothing stored
  -v, --verbose            on failure, prints the library's details too
      --db FILE            the database (see pendra --help)

Other options of curl that scripts use (-F, -o, -O, -w, -T, -x, -c, -i, -I
and more) are refused with exit 2 and a line saying so.

Several data options are joined with '&', as curl does (--json data with
nothing between). A body without a Content-Type header is sent as
application/x-www-form-urlencoded, as curl does; -X PUT, POST or PATCH with
no data sends no body and no Content-Type.

Every request carries "Idempotency-Key: UUID" (a fresh random UUID) unless
-H gives one. All attempts of a request send the same key, so a receiver can
drop the duplicate that a crash between a send and its recording may cause.

URL: http:// or https:// (a URL without a scheme is taken as http://).
Header names must be HTTP tokens, values UTF-8 without CR or LF; queue names
UTF-8 without control characters. Exit 2 on a rejected URL, header, queue
name or option, a missing argument or a file that cannot be read; 1 when the
request was not stored; 3 when it is not known whether it was (a `pendra
run` took it and gave no answer within two minutes): adding it again may
deliver it twice.

Each add is stored at most once: it carries a name of its own (a UUID in the
header "Pendra-Add", the tool's own, never sent). When the connection to a
`pendra run` closes before its answer (the run died or stopped), add sends
it again to the next owner of the file, which stores it only when that name
is not stored already.
)TEXT";

// RunCommand overwrites a field of RunOptions only when its option is given, so the defaults named
// in this text have to equal the initial values of RunOptions. The ranges are not in the text: a
// value out of range gets the message of ParseCount, which names both bounds.
constexpr char kRunUsage[] = R"TEXT(Usage: pendra [--db FILE] run [options]

Delivers every queue of the database until stopped: oldest request first in
each queue, one at a time per queue, queues in parallel. A transport error or
a time-out is a failed attempt; otherwise the HTTP status decides (see add
--accept). As curl's --retry does, a transport error, a time-out and the
statuses 408, 429, 500, 502, 503 and 504 are retried: the queue waits a delay
drawn at random up to the retry delay, doubled after each failure in a row up
to --retry-max-delay, and at least the seconds of the answer's Retry-After
(seconds or an HTTP date, capped by --retry-max-delay). Any other status the
request does not accept parks the request at once: it stays in the database
and is never sent; its queue then holds, sending nothing after it, until
requeue or rm, or with `pendra skip QUEUE` goes on with the next request (see
pendra parked, requeue, rm, skip, hold).

  --threads N            delivering threads (default 4)
  --batch N              requests each queue reads into memory at once (16)
  --retry-delay SECONDS  the first pause of a queue after a failed attempt (30)
  --retry-max-delay SECONDS  the most that pause doubles to (600)
  --retry-all-errors     retries every failed attempt, parking none for its
                         status
  --max-attempts N       parks a request after N failed attempts (no limit)
  --max-age DURATION     parks a request that fails once older than DURATION
                         (90s, 10m, 2h, 1d; no limit)
  --connect-timeout S    the bound on connecting (10, fractions allowed)
  --max-time S           the bound on a whole exchange (60)
  --until-drained        exits once nothing deliverable is left: 0 when every
                         queue is empty, 3 when requests are parked (each is
                         listed: parked QUEUE ID URL after N attempts, last
                         OUTCOME), or wait behind a parked one in a queue
                         that holds
  --log-query            logs the values of each URL's query (hidden as ***
                         otherwise, as user information always is)
  --verbose              accepted as by the other commands; the run's own
                         failures always print the library's details
  --db FILE              the database (see pendra --help)

On a terminal it shows one progress line (delivered, waiting, queues
retrying, the last outcome); otherwise it prints one line per attempt:
  TIME QUEUE METHOD URL STATUS-or-"failed (REASON)" SECONDS
where the URL shows user information as *** and, without --log-query, each
query value as ***.
While it runs, add, list, count and drop on the same file go through it.

SIGINT or SIGTERM stops it: exchanges under way finish or time out, their
outcomes are recorded, nothing is lost, no new exchange starts (a request
not tried counts no attempt), and it exits 128+signal (130, 143).
A second SIGINT or SIGTERM stops it at once: the exchanges still under way
are cut, their requests stay stored and the next run sends them again (at
least once, with the same Idempotency-Key).
A database file removed or replaced while it runs stops it with exit 1 (a
service manager starts it again on the file now at that path).
A queue is never tried more often than every 100 ms: --retry-delay 0 tries
a failing queue again after 100 ms.
As a service: the systemd user unit pendra.service, installed in the
package's data folder (share/pendra/), runs `pendra run`.
)TEXT";

// Inspect accepts --json for list, show and parked only, and these three texts are the ones that
// mention it. Another command that gains JSON output has to be added to that check as well.
constexpr char kListUsage[] = R"TEXT(Usage: pendra [--db FILE] list [--json]

Prints each queue as NAME<TAB>PENDING, the number of its requests still to
deliver. A queue with parked requests, a failing head or a row it cannot
read gets more columns:
  NAME PENDING "parked N" "head attempts N, last OUTCOME" "next in Ss"
  "oldest Ss" MODE ["held by ID, last OUTCOME"] ["stopped: REASON"]
where MODE is hold or skip (a skipping queue always gets these columns),
"held by" names the parked request a holding queue waits at (see pendra
hold), OUTCOME is the status of the head's last attempt or "failed (REASON)",
and "next in Ss" reads "next at the next run" when no run is live (nothing
is scheduled then; the next run tries the head as it starts) and "next in -"
when nothing is left to send. With --json: one array of {"queue", "pending",
"parked", "headId", "headAttempts", "headLast", "nextAttemptMs",
"oldestAgeMs", "stopped", "mode", "held"}, nextAttemptMs null when no attempt
is scheduled, mode "hold" or "skip", held null or {"id", "status", "detail"}
(see the README).
)TEXT";
constexpr char kCountUsage[] = "Usage: pendra [--db FILE] count QUEUE\n\nPrints the number of undelivered requests "
                               "of QUEUE (0 for an unknown queue).\n";
constexpr char kDropUsage[] = "Usage: pendra [--db FILE] drop QUEUE\n\nDeletes every undelivered request of QUEUE "
                              "(an exchange under way completes).\n";

constexpr char kShowUsage[] = R"TEXT(Usage: pendra [--db FILE] show QUEUE [--json]

Prints the requests of QUEUE in their order, one line each:
  ID STATE METHOD URL "age Ss" "body BYTES" "attempts N" "last OUTCOME"
  ["holds the queue"]
STATE is pending or parked; the parked request a holding queue waits at (see
pendra hold) ends with "holds the queue"; METHOD is the one it is sent with (PATCH and
any other method as well: add -X), or "?" (JSON null) when what is stored
makes none; the URL shows user information as *** and its query values as
***; OUTCOME is the last attempt's status, "failed (REASON)" or "-". No
header value is printed. ID is the library's id of the request, which rm and
requeue take, as they take the Idempotency-Key add printed. With --json: one
array of {"queue", "id", "state", "method", "url", "ageMs", "bodySize",
"attempts", "last", "mode", "holding"}, mode the queue's ("hold" or "skip").
)TEXT";
constexpr char kParkedUsage[] = R"TEXT(Usage: pendra [--db FILE] parked [QUEUE] [--json]

Prints the parked requests of QUEUE, or of every queue (then each line
begins with QUEUE), as show does. A parked request failed in a way retrying
cannot mend (see pendra run --help); it stays in the database and is never
sent until requeue or rm; meanwhile its queue holds (sends nothing after it)
or, after pendra skip, goes on without it.
)TEXT";
constexpr char kRmUsage[] = R"TEXT(Usage: pendra [--db FILE] rm QUEUE ID

Deletes one request of QUEUE, pending or parked; ID as show prints it, or
the Idempotency-Key add printed (refused when several requests carry it). When
it is being sent, that exchange completes and it is never sent again.
Exits 1 when QUEUE holds no such request.
)TEXT";
// ID and --all exclude each other: with --all, Inspect wants exactly one argument, so "requeue
// orders 7 --all" ends with exit 2 and changes nothing.
constexpr char kRequeueUsage[] = R"TEXT(Usage: pendra [--db FILE] requeue QUEUE ID|--all

Puts a parked request of QUEUE (ID as show prints it, or the Idempotency-Key
add printed), or with --all every
parked one, back in its place in the queue's order; a live run then
delivers it. Exits 1 when ID names no parked
request of QUEUE.
)TEXT";
constexpr char kSkipUsage[] = R"TEXT(Usage: pendra [--db FILE] skip QUEUE

Makes QUEUE go on past its parked requests: they stay in the database,
never sent until requeue, while the requests behind them are delivered. For
a queue whose requests do not depend on each other. The mode is stored in
the database (also for a queue that holds no request yet) and every run
obeys it; with a live run it takes effect there. pendra hold undoes it.
)TEXT";
constexpr char kHoldUsage[] = R"TEXT(Usage: pendra [--db FILE] hold QUEUE

Makes QUEUE wait at its earliest parked request, the default of every new
queue: nothing stored after it is sent until requeue puts it back (it is
then sent first) or rm removes it. pendra list and show tell which request
holds a queue, and why. The mode is stored in the database (also for a queue
that holds no request yet) and every run obeys it.
)TEXT";
constexpr char kRetryUsage[] = R"TEXT(Usage: pendra [--db FILE] retry [QUEUE]

Ends the retry delay of QUEUE, or of every queue: a live run tries the head
now. Without a live run there is nothing to wait for and it does nothing.
)TEXT";

// The help of a command; null for an unknown one.
const char* CommandUsage(const std::string& verb) {
    // Main turns the null result into an error for "help NAME", while Inspect hands the text
    // straight to Options and relies on it not being null. A new command therefore needs a line
    // here, one in Main's choice of verbs and, if Inspect serves it, a row in the shapes table.
    // "help" itself has no text here, so "pendra help help" is refused.
    if (verb == "add") return kAddUsage;
    if (verb == "run") return kRunUsage;
    if (verb == "list") return kListUsage;
    if (verb == "count") return kCountUsage;
    if (verb == "drop") return kDropUsage;
    if (verb == "show") return kShowUsage;
    if (verb == "parked") return kParkedUsage;
    if (verb == "rm") return kRmUsage;
    if (verb == "requeue") return kRequeueUsage;
    if (verb == "retry") return kRetryUsage;
    if (verb == "skip") return kSkipUsage;
    if (verb == "hold") return kHoldUsage;
    return nullptr;
}

// 1073741824 bytes; a body of exactly this size passes. Add compares it with the joined body,
// since several data options together can exceed it when none does alone. The braces make the
// shift happen in size_t rather than int.
constexpr size_t kBodyLimit = size_t{1} << 30;

// A usage error: one line on stderr, exit 2.
[[noreturn]] void Usage(const std::string& message) {
    // std::exit does not destroy the caller's local objects, so this is meant for the time before
    // a database is opened: in Add, RunCommand and Inspect the checks that end here come before
    // Dispatch or Run. Being noreturn, it can end a branch that would otherwise need a return
    // value.
    std::fprintf(stderr, "pendra: %s\n", message.c_str());
    std::exit(kExitUsage);
}

// Chooses the path by precedence, PENDRA_DB, then XDG_STATE_HOME, then HOME, and creates the
// folder for the last two. It touches the disk, so OpenFiles calls it only when no path was given.
std::string DefaultDatabase() {
    // A variable that is set but empty counts as unset. A path from PENDRA_DB is returned as it
    // is, before the loop below, so this function creates no folder for it.
    if (const char* path = std::getenv("PENDRA_DB"); path != nullptr && *path != '\0') return path;
    std::string folder;
    // Only an absolute path is taken. A relative one would name a different database from each
    // working folder, so it is passed over in favour of HOME, as the XDG base directory rules ask.
    if (const char* state = std::getenv("XDG_STATE_HOME"); state != nullptr && *state == '/') {
        folder = state;
    } else if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') {
        folder = std::string(home) + "/.local/state";
    } else {
        Usage("no database: give --db FILE, or set PENDRA_DB or HOME");
    }
    folder += "/pendra";
    // Creates the folder one level at a time, because mkdir makes only the last component of a
    // path. For /home/u/.local/state/pendra the prefixes are /home, /home/u, /home/u/.local and so
    // on, and at == size() gives the whole path. Starting at 1 skips the leading slash, whose
    // prefix would be empty.
    for (size_t at = 1; at <= folder.size(); ++at) {
        if (at != folder.size() && folder[at] != '/') continue;
        const std::string prefix = folder.substr(0, at);
        // EEXIST is the normal case for the upper levels and also covers another pendra process
        // creating the same folder at the same moment. Mode 0700 applies to the folders made here;
        // existing ones keep their mode.
        if (mkdir(prefix.c_str(), 0700) != 0 && errno != EEXIST) {
            std::fprintf(stderr, "pendra: cannot create %s: %s\n", prefix.c_str(), std::strerror(errno));
            std::exit(kExitFailure);
        }
    }
    return folder + "/requests.db";
}

// The database's folders are trusted as they are (--trust-folder).
bool trustFolder = false;

// The database the options name; its first manager creates it, in WAL.
DatabaseFiles OpenFiles(const std::string& database) {
    // With --db the environment is not read and no default folder is created.
    const std::string path = database.empty() ? DefaultDatabase() : database;
    DatabaseFiles files(path);
    // The flag has to be final by now: Main parses --trust-folder before it calls the command that
    // gets here.
    files.trustFolder = trustFolder;
    return files;
}

// Add uses this twice, for the Idempotency-Key and for the name of the add, so two calls must give
// different values. Failure to get random bytes ends the process rather than giving a value that
// could repeat.
std::string NewUuid() {
    unsigned char bytes[16];
    size_t filled = 0;
    while (filled < sizeof bytes) {
        // getrandom may be interrupted by a signal or return fewer bytes than asked, so the loop
        // goes on from the bytes already filled. EINTR leaves `filled` unchanged and simply tries
        // again.
        const ssize_t n = getrandom(bytes + filled, sizeof bytes - filled, 0);
        if (n < 0 && errno != EINTR) {
            std::fprintf(stderr, "pendra: no random bytes: %s\n", std::strerror(errno));
            std::exit(kExitFailure);
        }
        if (n > 0) filled += static_cast<size_t>(n);
    }
    // The mask keeps the low four bits and sets the high four to 4: a random 0xB7 becomes 0x47, so
    // the third group of the text starts with 4. Below, 0xF3 becomes 0x33 and then 0xB3, so the
    // fourth group starts with 8, 9, a or b.
    bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | 0x40);  // version 4
    bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80);  // RFC 4122 variant
    // 32 hexadecimal digits, 4 hyphens and the closing NUL.
    char text[37];
    std::snprintf(text, sizeof text, "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", bytes[0],
                  bytes[1], bytes[2], bytes[3], bytes[4], bytes[5], bytes[6], bytes[7], bytes[8], bytes[9], bytes[10],
                  bytes[11], bytes[12], bytes[13], bytes[14], bytes[15]);
    return text;
}

// Returns the bytes unchanged, NULs and line ends included; the caller strips what it must, as -d
// @FILE does. "-" means standard input, so a file of that name has to be given as ./-. A failure
// exits with 2 while nothing is stored yet.
std::string ReadBody(const std::string& source) {
    std::string bytes;
    if (source == "-") {
        bytes.assign(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
        if (std::cin.bad()) Usage("cannot read standard input");
        return bytes;
    }
    std::ifstream file(source, std::ios::binary);
    if (!file) Usage("cannot read " + source + ": " + std::strerror(errno));
    // Stream buffer iterators copy raw bytes; formatted reading with >> would skip white space. An
    // empty file gives an empty string, which is a valid body.
    bytes.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
    if (file.bad()) Usage("cannot read " + source);
    return bytes;
}

// `option` is used only in the message. `most` is a uint32_t, so a value that passes the range
// check fits the cast at the end.
uint32_t ParseCount(const char* option, const char* text, uint32_t least, uint32_t most) {
    char* end = nullptr;
    // strtoull reports overflow through errno and leaves it alone on success, so an old value has
    // to be cleared first.
    errno = 0;
    const unsigned long long value = std::strtoull(text, &end, 10);
    // An empty text is tested by itself because its end pointer also rests on a NUL, as after a
    // good number. A leading minus is refused because strtoull accepts it and wraps the value
    // round. "5x" fails on *end, and "0" fails on `least` for options such as --threads.
    if (*text == '\0' || *text == '-' || *end != '\0' || errno != 0 || value < least || value > most) {
        Usage(std::string(option) + " wants a whole number from " + std::to_string(least) + " to " +
              std::to_string(most) + ", not '" + text + "'");
    }
    return static_cast<uint32_t>(value);
}

// Reads seconds with a fraction and gives whole milliseconds: "1.5" becomes 1500. The result is at
// least 1, which matters because 0 in Transfer means that the run's own bound applies.
long ParseMillis(const char* option, const char* text) {
    char* end = nullptr;
    const double seconds = std::strtod(text, &end);
    // !(seconds > 0) also refuses NaN, which "seconds <= 0" would let through. The upper bound is
    // 30 days, 2592000 seconds; it refuses infinity too, before the conversion to long.
    if (*text == '\0' || *end != '\0' || !(seconds > 0) || seconds > 86400 * 30) {
        Usage(std::string(option) + " wants a number of seconds above 0, not '" + text + "'");
    }
    // Rounding up keeps a tiny bound from becoming 0: "0.0001" is 0.1 ms and gives 1.
    return static_cast<long>(std::ceil(seconds * 1000));
}

// A whole number with a unit: 90s, 10m, 2h, 1d (a bare number is seconds).
uint64_t ParseDuration(const char* option, const char* text) {
    char* end = nullptr;
    errno = 0;
    // Stops at the first character that is not a digit, so for "10m" the value is 10 and `end`
    // points at "m", which is then looked up as the unit.
    const unsigned long long value = std::strtoull(text, &end, 10);
    static const std::map<std::string, uint64_t> units = {{"", 1000}, {"s", 1000}, {"m", 60000}, {"h", 3600000},
                                                          {"d", 86400000}};
    // The whole remainder has to match a unit: "10min" and "10 m" find none and are refused, and a
    // bare number finds the empty unit.
    const auto unit = units.find(end == nullptr ? "" : end);
    // The order matters: unit->second may be read only after the test for units.end(). The limit
    // is 3650 days, and dividing it by the unit, rather than multiplying the value, keeps the
    // check from overflowing. For days the quotient is 3650, so "3651d" is refused; "2h" gives 2 *
    // 3600000 = 7200000.
    if (*text == '\0' || *text == '-' || end == text || errno != 0 || unit == units.end() || value == 0 ||
        value > 3650ull * 86400000 / unit->second) {
        Usage(std::string(option) + " wants a duration such as 90s, 10m, 2h or 1d, not '" + text + "'");
    }
    return value * unit->second;
}

std::vector<int32_t> ParseStatuses(const char* text) {
    std::vector<int32_t> statuses;
    // An invalid list ends the process here, so Add never has to deal with a partly filled one.
    if (!ParseStatusList(text, statuses)) {
        Usage(std::string("--accept wants statuses from 100 to 999 such as 200,201,204, not '") + text + "'");
    }
    return statuses;
}

// http or https, as libcurl reads it, with `queries` added to its query
// ('&' between them); the URL is stored as libcurl writes it.
std::string CheckUrl(const std::string& url, const std::vector<std::string>& queries) {
    std::string stored;
    const bool ok = NormalizeUrl(url, queries, stored);
    // The two messages tell whether the URL was refused by itself or together with query data,
    // since with -G or --url-query the added text may be the cause.
    if (!ok && queries.empty()) Usage("the URL '" + url + "' is not an http:// or https:// URL");
    if (!ok) Usage("the URL '" + url + "' with the query given is not an http:// or https:// URL");
    return stored;
}

// One parsed -H option. An empty value has two meanings that only `omitted` tells apart: 'Accept;'
// is a header sent empty, 'Accept:' is no header at all and a request that libcurl add none.
struct HeaderOption {
    std::string name;
    std::string value;
    bool omitted = false;  // 'Name:': libcurl must not send its own
};

// Splits at the first colon, so "X-Time: 10:30" has the value "10:30". The semicolon form is
// looked at only when there is no colon. A result that is returned has passed each check below, so
// Headers does not check again.
HeaderOption ParseHeader(const std::string& text) {
    const size_t colon = text.find(':');
    HeaderOption header;
    if (colon != std::string::npos) {
        header.name = text.substr(0, colon);
        // Both ends are trimmed of spaces and tabs only. For "X-A:  b c " the value is "b c"; when
        // nothing but blanks follows the colon, `first` is npos and the value stays empty, which
        // makes the header omitted.
        const size_t first = text.find_first_not_of(" \t", colon + 1);
        const size_t last = text.find_last_not_of(" \t");
        if (first != std::string::npos && last >= first) header.value = text.substr(first, last - first + 1);
        header.omitted = header.value.empty();
    } else if (!text.empty() && text.back() == ';') {
        // `omitted` stays false here, so the header is stored with an empty value. A lone ";"
        // gives an empty name, which IsToken refuses.
        header.name = text.substr(0, text.size() - 1);
    } else {
        Usage("the header '" + text + "' is not 'Name: value', 'Name;' or 'Name:'");
    }
    const std::string& name = header.name;
    // Checked first, so that the messages further down name a header that is known to be a token.
    if (!IsToken(name)) Usage("the header name '" + name + "' is not an HTTP token");
    if (!IsFieldValue(header.value)) Usage("the value of header " + name + " holds CR or LF");
    if (!IsUtf8(header.value)) Usage("the value of header " + name + " is not UTF-8");
    // These four names carry the tool's own data from add to run, which reads and strips them. One
    // given by hand would be taken for an instruction or lost before sending. SameName makes
    // "pendra-method" refused as well.
    if (SameName(name, methodHeader)) Usage(std::string("the header ") + methodHeader + " is the tool's own; use -X");
    if (SameName(name, kAddNameHeader)) Usage(std::string("the header ") + kAddNameHeader + " is the tool's own");
    if (SameName(name, acceptHeader)) {
        Usage(std::string("the header ") + acceptHeader + " is the tool's own; use --accept");
    }
    if (SameName(name, transferHeader)) {
        Usage(std::string("the header ") + transferHeader + " is the tool's own; use curl's options");
    }
    return header;
}

// The value an option such as -A gives a header.
std::string HeaderValue(const char* option, const char* value) {
    // For header values that do not come through ParseHeader (-A, -e, -b): the same two checks,
    // with the option named in the message instead of the header.
    if (!IsFieldValue(value)) Usage(std::string("the value of ") + option + " holds CR or LF");
    if (!IsUtf8(value)) Usage(std::string("the value of ") + option + " is not UTF-8");
    return value;
}

// The headers of a request as the library stores them: one entry per name,
// compared as HTTP does, and the names libcurl must not add itself.
class Headers {
public:
    // Merges a repeated name into the entry already there, so the order and the spelling of the
    // first one stay: 'X-A: 1' and then 'x-a: 2' give "X-A: 1, 2".
    void Add(const HeaderOption& header) {
        if (header.omitted) {
            // A header that already has a value keeps it, and Has looks in `omitted` too, so a
            // name is listed there once however often it is given.
            if (!Has(header.name)) omitted.push_back(header.name);
            return;
        }
        auto it =
            std::find_if(entries.begin(), entries.end(), [&](const auto& e) { return SameName(e.first, header.name); });
        if (it == entries.end()) {
            entries.emplace_back(header.name, header.value);
        } else if (SameName(header.name, "Set-Cookie")) {
            // A cookie's attributes can hold commas, as in an Expires date, so a joined list could
            // not be split again.
            Usage("the header Set-Cookie can be given once: its values cannot be joined");
        } else if (it->second.empty()) {
            // An empty value contributes nothing to a join: it is replaced by a later one, and an
            // empty later one is ignored, so no stray ", " appears at either end.
            it->second = header.value;
        } else if (!header.value.empty()) {
            it->second += (SameName(header.name, "Cookie") ? "; " : ", ") + header.value;
        }
    }
    // Adds the header unless -H gave it or took it away.
    void AddDefault(const std::string& name, const std::string& value) {
        // Does nothing when the name is present, so the call has to come after all -H options were
        // read. Add therefore makes its AddDefault calls after the option loop.
        if (!Has(name)) entries.emplace_back(name, value);
    }
    // True for a name in either list. That is what lets 'User-Agent:' suppress the tool's own
    // default as well as libcurl's.
    bool Has(const std::string& name) const {
        const auto same = [&](const std::string& other) { return SameName(other, name); };
        return std::any_of(entries.begin(), entries.end(), [&](const auto& e) { return same(e.first); }) ||
               std::any_of(omitted.begin(), omitted.end(), same);
    }

    // In the order they were first given. Add moves this vector into the command, so nothing may
    // be added through this class after that.
    std::vector<std::pair<std::string, std::string>> entries;
    // Copied into Transfer::omit, which takes the names to the moment of sending.
    std::vector<std::string> omitted;
};

// `path` from the current folder, as `pendra run` reads it from any folder.
std::string AbsolutePath(const char* path) {
    std::error_code error;
    // The error_code overload reports a failure without throwing. An empty path gets its own test
    // below, because it names no file and would otherwise depend on how absolute treats it.
    const std::filesystem::path absolute = std::filesystem::absolute(path, error);
    if (error || *path == '\0') Usage(std::string("cannot find the file '") + path + "' from this folder");
    // Removes "." and ".." by text alone: from /home/u, "../ca.pem" becomes /home/ca.pem. Links
    // are not resolved and the file need not exist yet, as it is read only when the request is
    // sent.
    return absolute.lexically_normal().string();
}

// curl's --data-urlencode and --url-query: CONTENT, =CONTENT, NAME=CONTENT,
// @FILE or NAME@FILE, the content percent-encoded with spaces as '+'.
std::string UrlEncoded(const std::string& text) {
    // The first of the two marks decides the form: "a=b@c" is the name a with the content "b@c",
    // while "a@b=c" reads the file "b=c" under the name a. Without a mark the whole text is
    // content.
    const size_t mark = text.find_first_of("=@");
    std::string name = mark == std::string::npos ? "" : text.substr(0, mark);
    std::string content = mark == std::string::npos ? text : text.substr(mark + 1);
    // `content` holds the file's name up to here and its bytes from here on. "@-" works too,
    // through ReadBody.
    if (mark != std::string::npos && text[mark] == '@') content = ReadBody(content);
    const std::string escaped = EscapeForUrl(content);
    std::string encoded;
    for (const char* p = escaped.c_str(); *p != '\0'; ++p) {
        // The comparison is made on the escaped text, where a percent sign starts an escape, so
        // %20 here is a space of the content. "x=a b" escapes to "a%20b" and ends as "x=a+b".
        if (std::strncmp(p, "%20", 3) == 0) {
            encoded += '+';
            // Together with the loop's own ++p this steps over the three characters of the escape.
            p += 2;
        } else {
            encoded += *p;
        }
    }
    // The name goes in as typed, unencoded, as curl does. For "=CONTENT" the name is empty and no
    // "=" is written, which is how content that holds "=" or "@" itself can be given.
    return name.empty() ? encoded : name + "=" + encoded;
}

// getopt_long over argv[0..argc), argv[0] being the command's name, which
// `name` gives for messages ("" at the top level).
struct Options {
    // Wraps getopt_long, whose state is global (optind, optarg, optopt), so only one Options can
    // be scanning at a time. Main finishes with its own before a command makes the next, and that
    // one may use Main's optind only as the offset already taken from it.
    Options(int argc, char** argv, const char* shortOptions, const option* longOptions, const char* usage,
            std::string name)
        : argc(argc),
          argv(argv),
          shortOptions(shortOptions),
          longOptions(longOptions),
          usage(usage),
          help(name.empty() ? "pendra --help" : "pendra " + name + " --help") {
        // Zero, and not 1, makes glibc drop what it remembers of the previous scan. This is needed
        // because Main scans argv first and the command then scans a part of it.
        optind = 0;  // a fresh scan, with GNU permutation
        // Keeps getopt_long from printing its own messages; Next reports errors through Usage in
        // the tool's wording.
        opterr = 0;
    }
    // The next option, or -1 after the last one.
    int Next() {
        // getopt_long sets the index for a long option only. Without the reset, Name would give
        // the previous long option's name for a short one.
        longIndex = -1;
        const int c = getopt_long(argc, argv, shortOptions, longOptions, &longIndex);
        // Help is handled for every command in this one place and ends the process at once, so
        // options after it are not checked.
        if (c == 'h') {
            std::fputs(usage, stdout);
            std::exit(kExitOk);
        }
        // ':' means a missing value; it is returned instead of '?' because the option strings
        // begin with ':' (after '+' at the top level).
        if (c == '?' || c == ':') {
            Usage((c == ':' ? "missing value of " : "unknown option ") + Given() + "; see " + help);
        }
        return c;
    }
    // The option getopt_long found in error, as the user wrote it.
    std::string Given() const {
        // The last element scanned. It is right for a long option, which fills its element, but
        // not for a letter inside a group such as -Lkz, where optind may not have moved on yet;
        // there optopt gives the letter.
        const char* element = argv[optind - 1];
        const bool shortLetter = optopt > 0 && optopt < 128 && optopt != ':';
        // Separates a long option that shares a letter's code from the letter itself. "--silent=1"
        // is refused with optopt 's' and an element that begins with "--", so the text up to "="
        // is shown: "--silent". An unknown -z is not in the string and is shown as "-z".
        const bool alsoShort = shortLetter && std::strchr(shortOptions, optopt) != nullptr;
        // A long option's error sets optopt to its value, or to 0.
        if (!shortLetter || (alsoShort && std::strncmp(element, "--", 2) == 0)) {
            return std::string(element).substr(0, std::string(element).find('='));
        }
        return std::string("-") + static_cast<char>(optopt);
    }
    // The option just returned, as named in messages.
    std::string Name(int c) const {
        // Gives the full name even when the user shortened it, as getopt_long accepts any
        // unambiguous beginning of a long option.
        if (longIndex >= 0) return std::string("--") + longOptions[longIndex].name;
        return std::string("-") + static_cast<char>(c);
    }
    // Valid only once Next has returned -1: by then getopt_long has moved the arguments that are
    // not options to the end, and optind is the first of them. So options may stand before,
    // between or after QUEUE and URL.
    std::vector<std::string> Rest() const { return {argv + optind, argv + argc}; }

    int argc;
    char** argv;
    const char* shortOptions;
    const option* longOptions;
    const char* usage;
    const std::string help;
    int longIndex = -1;
};

// Codes for options that have no letter. They start at 1000, above any character, so a code cannot
// be confused with a letter, and Given tells the two apart by the limit of 128.
enum {
    kDb = 1000,
    kTrustFolder,
    kDataRaw,
    kDataBinary,
    kDataUrlencode,
    kJson,
    kUrlQuery,
    kCaCert,
    kCompressed,
    kIgnored,
    kAccept,
    kNoKey,
    kThreads,
    kBatch,
    kRetryDelay,
    kConnectTimeout,
    kMaxTime,
    kUntilDrained,
    kLogQuery,
    kVerbose,
    kAll,
    kRetryMaxDelay,
    kRetryAllErrors,
    kMaxAttempts,
    kMaxAge,
    // Shared by options of curl that have no letter here. Add has no case for it, so they reach
    // the default branch, which still names the right one through longIndex.
    kRefused
};

// Prints the details of a failure, indented lines under its sentence, with --verbose only.
bool verbose = false;

// Writes the output first and flushes it, so that on a shared terminal it appears before the error
// text. fwrite with a length is used so that a NUL in the text does not cut it short.
void Print(const Outcome& outcome) {
    std::fwrite(outcome.out.data(), 1, outcome.out.size(), stdout);
    std::fflush(stdout);
    std::string err;
    for (size_t at = 0; at < outcome.err.size();) {
        // Finds the end of the line, newline included. For a last line without one, find gives
        // npos, min picks size() - 1, and adding 1 makes `end` the size. The loop does not run on
        // an empty text, so size() - 1 cannot wrap.
        const size_t end = std::min(outcome.err.find('\n', at), outcome.err.size() - 1) + 1;
        // Details are recognised by their two leading spaces alone, so a sentence meant for
        // everyone must not begin that way.
        if (verbose || outcome.err.compare(at, 2, "  ") != 0) err.append(outcome.err, at, end - at);
        at = end;
    }
    std::fwrite(err.data(), 1, err.size(), stderr);
}

// Reads the options, checks them, builds one Command and hands it to Dispatch. Everything the user
// can get wrong is found before OpenFiles, so a refused command line neither creates the default
// folder nor stores a request. `database` comes in with the value given before the command, and a
// --db after it replaces that.
int Add(int argc, char** argv, std::string& database) {
    // The refused options are listed because getopt_long accepts shortened names: without its own
    // entry, --head would be taken for --header and swallow the next argument. An exact match wins
    // over a shortened one. Whether each takes a value is stated as in curl.
    static const option longOptions[] = {{"request", required_argument, nullptr, 'X'},
                                         {"header", required_argument, nullptr, 'H'},
                                         {"data", required_argument, nullptr, 'd'},
                                         {"data-ascii", required_argument, nullptr, 'd'},
                                         {"data-raw", required_argument, nullptr, kDataRaw},
                                         {"data-binary", required_argument, nullptr, kDataBinary},
                                         {"data-urlencode", required_argument, nullptr, kDataUrlencode},
                                         {"json", required_argument, nullptr, kJson},
                                         {"get", no_argument, nullptr, 'G'},
                                         {"url-query", required_argument, nullptr, kUrlQuery},
                                         {"user", required_argument, nullptr, 'u'},
                                         {"user-agent", required_argument, nullptr, 'A'},
                                         {"referer", required_argument, nullptr, 'e'},
                                         {"cookie", required_argument, nullptr, 'b'},
                                         {"location", no_argument, nullptr, 'L'},
                                         {"insecure", no_argument, nullptr, 'k'},
                                         {"cacert", required_argument, nullptr, kCaCert},
                                         {"compressed", no_argument, nullptr, kCompressed},
                                         {"max-time", required_argument, nullptr, 'm'},
                                         {"connect-timeout", required_argument, nullptr, kConnectTimeout},
                                         {"silent", no_argument, nullptr, 's'},
                                         {"show-error", no_argument, nullptr, 'S'},
                                         {"fail", no_argument, nullptr, 'f'},
                                         {"fail-with-body", no_argument, nullptr, kIgnored},
                                         {"globoff", no_argument, nullptr, 'g'},
                                         {"accept", required_argument, nullptr, kAccept},
                                         {"no-idempotency-key", no_argument, nullptr, kNoKey},
                                         {"verbose", no_argument, nullptr, 'v'},
                                         {"db", required_argument, nullptr, kDb},
                                         {"help", no_argument, nullptr, 'h'},
                                         // curl's, and not the tool's: refused, never misread.
                                         {"form", required_argument, nullptr, 'F'},
                                         {"form-string", required_argument, nullptr, kRefused},
                                         {"output", required_argument, nullptr, 'o'},
                                         {"remote-name", no_argument, nullptr, 'O'},
                                         {"write-out", required_argument, nullptr, 'w'},
                                         {"upload-file", required_argument, nullptr, 'T'},
                                         {"proxy", required_argument, nullptr, 'x'},
                                         {"cookie-jar", required_argument, nullptr, 'c'},
                                         {"dump-header", required_argument, nullptr, 'D'},
                                         {"include", no_argument, nullptr, 'i'},
                                         {"head", no_argument, nullptr, 'I'},
                                         {"range", required_argument, nullptr, 'r'},
                                         {"config", required_argument, nullptr, 'K'},
                                         {"cert", required_argument, nullptr, 'E'},
                                         {"key", required_argument, nullptr, kRefused},
                                         {"netrc", no_argument, nullptr, 'n'},
                                         {"retry", required_argument, nullptr, kRefused},
                                         {"max-redirs", required_argument, nullptr, kRefused},
                                         {"location-trusted", no_argument, nullptr, kRefused},
                                         {"oauth2-bearer", required_argument, nullptr, kRefused},
                                         {"resolve", required_argument, nullptr, kRefused},
                                         {"unix-socket", required_argument, nullptr, kRefused},
                                         {"http2", no_argument, nullptr, kRefused},
                                         {"http1.1", no_argument, nullptr, kRefused},
                                         {"digest", no_argument, nullptr, kRefused},
                                         {"anyauth", no_argument, nullptr, kRefused},
                                         {nullptr, 0, nullptr, 0}};
    // A colon after a letter means that it takes a value. The letters have to agree with the codes
    // in the table above, the refused ones included, so that -F or -o gets the message of the
    // default branch and not "unknown option".
    Options options(argc, argv, ":X:H:d:Gu:A:e:b:Lkm:sSfgvhF:o:Ow:T:x:c:D:iIr:K:E:n", longOptions, kAddUsage, "add");
    Command command;
    command.verb = "add";
    Headers headers;
    Transfer transfer;
    std::string method;
    // One data option, kept apart until all are read, because whether "&" goes before a piece
    // depends on its own kind and on what was joined before it.
    struct Data {
        std::string bytes;
        bool json;
    };
    std::vector<Data> data;
    std::vector<std::string> queries;
    std::optional<std::string> userAgent, referer;
    std::string cookies;
    bool get = false;
    bool json = false;
    bool noKey = false;
    for (int c = options.Next(); c != -1; c = options.Next()) {
        switch (c) {
            case 'X': method = optarg; break;
            case 'H':
                headers.Add(ParseHeader(optarg));
                break;
            case 'd':
                // Only a leading @ names a file; --data-raw exists for a body that starts with
                // one.
                if (*optarg == '@') {
                    std::string text = ReadBody(optarg + 1);
                    // Line ends are removed from file content only. Text given directly with -d
                    // keeps them.
                    std::erase_if(text, [](char byte) { return byte == '\r' || byte == '\n'; });
                    data.push_back({std::move(text), false});
                } else {
                    data.push_back({optarg, false});
                }
                break;
            case kDataRaw:
                data.push_back({optarg, false});
                break;
            case kDataBinary:
                data.push_back({*optarg == '@' ? ReadBody(optarg + 1) : std::string(optarg), false});
                break;
            case kDataUrlencode:
                data.push_back({UrlEncoded(optarg), false});
                break;
            case kJson:
                data.push_back({*optarg == '@' ? ReadBody(optarg + 1) : std::string(optarg), true});
                json = true;
                break;
            case 'G':
                get = true;
                break;
            case kUrlQuery:
                // The part after '+' is taken unencoded, for a query that is encoded already.
                queries.push_back(*optarg == '+' ? std::string(optarg + 1) : UrlEncoded(optarg));
                break;
            case 'u':
                // curl would prompt for the missing password; an add in a script has nobody to
                // answer. "name:" is accepted and means an empty password.
                if (std::strchr(optarg, ':') == nullptr) Usage("-u wants USER:PASSWORD (pendra cannot ask for it)");
                transfer.user = optarg;
                break;
            case 'A':
                userAgent = HeaderValue("-A", optarg);
                break;
            case 'e':
                if (std::strstr(optarg, ";auto") != nullptr) Usage("-e with ;auto is not supported by pendra add");
                referer = HeaderValue("-e", optarg);
                break;
            case 'b':
                // curl takes a -b value without "=" for the name of a cookie file, so it cannot be
                // sent as it stands.
                if (std::strchr(optarg, '=') == nullptr) {
                    Usage("-b wants NAME=VALUE: reading cookies from a file is not supported");
                }
                // Joined with ";" as curl joins them: -b a=1 -b b=2 gives "a=1;b=2". A Cookie
                // header from -H is put before this later on.
                cookies += (cookies.empty() ? "" : ";") + HeaderValue("-b", optarg);
                break;
            case 'L':
                transfer.location = true;
                break;
            case 'k':
                transfer.insecure = true;
                break;
            case kCaCert:
                transfer.caCert = AbsolutePath(optarg);
                break;
            case kCompressed:
                transfer.compressed = true;
                break;
            case 'm':
                transfer.maxTimeMs = ParseMillis("-m", optarg);
                break;
            case kConnectTimeout:
                transfer.connectTimeoutMs = ParseMillis("--connect-timeout", optarg);
                break;
            case 's':
            case 'S':
            case 'f':
            case 'g':
            case kIgnored:
                break;
            case 'v':
                verbose = true;
                break;
            case kAccept: command.accept = ParseStatuses(optarg); break;
            case kNoKey: noKey = true; break;
            case kDb: database = optarg; break;
            default:
                // Reached by the options the table lists only to refuse them; an unknown option
                // has already ended the process in Next.
                Usage(options.Name(c) + " is not supported by pendra add; see pendra add --help");
        }
    }
    const std::vector<std::string> rest = options.Rest();
    if (rest.size() != 2) Usage("add wants QUEUE and URL; see pendra add --help");
    command.queue = rest[0];
    if (command.queue.empty()) Usage("the queue name is empty");
    // Comes before IsPrintable, which expects its text to be UTF-8.
    if (!IsUtf8(command.queue)) Usage("the queue name is not UTF-8");
    if (!IsPrintable(command.queue)) Usage("the queue name holds a control character");
    std::string joined;
    // "&" goes before a piece unless nothing has been joined yet or the piece is JSON. -d a=1 -d
    // b=2 gives "a=1&b=2", while two --json pieces are joined directly, so one JSON text can be
    // given in parts.
    for (const Data& piece : data) joined += (joined.empty() || piece.json ? "" : "&") + piece.bytes;
    // With -G the data becomes one more query item, after those of --url-query whatever the order
    // on the command line. It has to be added before CheckUrl builds the URL.
    if (get && !data.empty()) queries.push_back(joined);
    // Asks whether a data option was given, not whether it holds bytes: -d '' is a body of zero
    // length and makes the request a POST, while no data at all makes it a GET.
    const bool hasBody = !get && !data.empty();
    if (hasBody) command.body = std::move(joined);
    command.url = CheckUrl(rest[1], queries);
    if (command.body.size() > kBodyLimit) Usage("the body is larger than 1 GiB");
    // An explicit -X wins over both defaults, so -X PUT with --json stays a PUT and -X POST with
    // -G stays a POST.
    if (method.empty()) method = hasBody ? "POST" : "GET";
    if (!IsToken(method)) Usage("the method '" + method + "' is not an HTTP token");
    // Set only for the three methods that normally carry a body, and only when no data option was
    // given. -X POST -d '' therefore leaves it false.
    transfer.noBody = !hasBody && (method == "POST" || method == "PUT" || method == "PATCH");

    // An option given with an empty value adds no header. Since -H values are already in
    // `headers`, AddDefault lets them win over -A and -e.
    for (const auto& [name, value] : {std::pair{"User-Agent", userAgent}, std::pair{"Referer", referer}}) {
        if (value && !value->empty()) headers.AddDefault(name, *value);
    }
    // Tests whether -A was given at all: with -A '' the optional holds an empty string, so the
    // default is not added either.
    if (!userAgent) headers.AddDefault("User-Agent", "pendra/" PENDRA_TOOL_VERSION);
    // Uses Add and not AddDefault, so the cookies are joined to a Cookie header from -H: 'Cookie:
    // c=3' with -b a=1 gives "c=3; a=1".
    if (!cookies.empty()) headers.Add({"Cookie", cookies});
    // With -G the JSON text is in the query and there is no body to describe, so neither header is
    // added.
    if (json && hasBody) {
        headers.AddDefault("Content-Type", "application/json");
        headers.AddDefault("Accept", "application/json");
    }
    // Has to precede the comparison and FormatTransfer below, or the omitted names would not be
    // stored.
    transfer.omit = headers.omitted;
    command.headers = std::move(headers.entries);
    const MethodForm form = FormOfMethod(method);
    command.type = form.type;
    // For PATCH, for example, the type is the one GET has, and this header alone tells run what to
    // send.
    if (form.needsMethodHeader) command.headers.emplace_back(methodHeader, method);
    if (command.accept) command.headers.emplace_back(acceptHeader, FormatStatusList(*command.accept));
    // A request that uses none of these options gets no such header. The comparison covers all
    // members, so a new one in Transfer is included without a change here, though FormatTransfer
    // has to write it.
    if (transfer != Transfer()) command.headers.emplace_back(transferHeader, FormatTransfer(transfer));
    // Takes over a key given with -H, so that command.key and the header agree. The name is
    // compared without regard to case.
    for (const auto& [name, value] : command.headers) {
        if (SameName(name, "Idempotency-Key")) command.key = value;
    }
    // A key from -H is kept even with --no-idempotency-key, which only stops a new one from being
    // made.
    if (command.key.empty() && !noKey) {
        command.key = NewUuid();
        command.headers.emplace_back("Idempotency-Key", command.key);
    }
    // Made once per run of the program and apart from the Idempotency-Key, which the user may
    // choose and repeat. It is what lets a resend to the next owner of the file be recognised as
    // this same add.
    command.addName = NewUuid();
    // Runs last because it needs the complete command, with the headers the tool added. It reports
    // through Print and returns, instead of calling Usage, but the exit code is the same 2.
    if (std::string why; !CheckRequestSize(command, &why)) {
        const Outcome refused = Failure(kExitUsage, why + "; nothing was stored");
        Print(refused);
        return refused.exitCode;
    }
    // From here on the result is in the Outcome: its texts are printed and its code becomes the
    // exit code of the process.
    const Outcome outcome = Dispatch(OpenFiles(database), command);
    Print(outcome);
    return outcome.exitCode;
}

// Fills a RunOptions from the command line and passes it to Run, whose result is the exit code.
// Each number is checked as its option is read, so the first bad one ends the program before a
// database path is even chosen.
int RunCommand(int argc, char** argv, std::string& database) {
    static const option longOptions[] = {{"threads", required_argument, nullptr, kThreads},
                                         {"batch", required_argument, nullptr, kBatch},
                                         {"retry-delay", required_argument, nullptr, kRetryDelay},
                                         {"connect-timeout", required_argument, nullptr, kConnectTimeout},
                                         {"max-time", required_argument, nullptr, kMaxTime},
                                         {"until-drained", no_argument, nullptr, kUntilDrained},
                                         {"retry-max-delay", required_argument, nullptr, kRetryMaxDelay},
                                         {"retry-all-errors", no_argument, nullptr, kRetryAllErrors},
                                         {"max-attempts", required_argument, nullptr, kMaxAttempts},
                                         {"max-age", required_argument, nullptr, kMaxAge},
                                         {"log-query", no_argument, nullptr, kLogQuery},
                                         {"verbose", no_argument, nullptr, kVerbose},
                                         {"db", required_argument, nullptr, kDb},
                                         {"help", no_argument, nullptr, 'h'},
                                         {nullptr, 0, nullptr, 0}};
    Options options(argc, argv, ":h", longOptions, kRunUsage, "run");
    RunOptions run;
    for (int c = options.Next(); c != -1; c = options.Next()) {
        switch (c) {
            case kThreads: run.threads = ParseCount("--threads", optarg, 1, 256); break;
            case kBatch: run.batch = ParseCount("--batch", optarg, 1, 100000); break;
            // Zero is allowed here, unlike for --threads and --batch, where it would leave nothing
            // to work with.
            case kRetryDelay: run.retryDelay = ParseCount("--retry-delay", optarg, 0, 4294967); break;
            case kConnectTimeout: run.limits.connectTimeoutMs = ParseMillis("--connect-timeout", optarg); break;
            case kMaxTime: run.limits.maxTimeMs = ParseMillis("--max-time", optarg); break;
            case kUntilDrained: run.untilDrained = true; break;
            case kRetryMaxDelay: run.retryMaxDelay = ParseCount("--retry-max-delay", optarg, 0, 4294967); break;
            case kRetryAllErrors: run.retryAllErrors = true; break;
            case kMaxAttempts: run.maxAttempts = ParseCount("--max-attempts", optarg, 1, 4294967295u); break;
            case kMaxAge: run.maxAgeMs = ParseDuration("--max-age", optarg); break;
            case kLogQuery:
                run.limits.logQuery = true;
                break;
            case kVerbose:
                verbose = true;
                break;
            case kDb: database = optarg; break;
        }
    }
    // Catches a queue name given by mistake: run delivers all queues and has no way to choose one.
    if (!options.Rest().empty()) Usage("run takes no argument '" + options.Rest()[0] + "'");
    return Run(OpenFiles(database), run);
}

// list, count, drop, show, parked, rm, requeue, retry, skip and hold.
int Inspect(int argc, char** argv, std::string& database) {
    static const option longOptions[] = {{"db", required_argument, nullptr, kDb},
                                         {"verbose", no_argument, nullptr, kVerbose},
                                         {"json", no_argument, nullptr, kJson},
                                         {"all", no_argument, nullptr, kAll},
                                         {"help", no_argument, nullptr, 'h'},
                                         {nullptr, 0, nullptr, 0}};
    Command command;
    // The commands share one option table, and the verb decides afterwards which options and
    // arguments are allowed. argv[0] is the verb because Main passes argv from that element on.
    command.verb = argv[0];
    const std::string& verb = command.verb;
    Options options(argc, argv, ":h", longOptions, CommandUsage(verb), verb);
    bool all = false;
    for (int c = options.Next(); c != -1; c = options.Next()) {
        if (c == kDb) database = optarg;
        if (c == kVerbose) verbose = true;
        if (c == kJson) command.json = true;
        if (c == kAll) all = true;
    }
    // The shared table accepts --json and --all for any of the commands, so the wrong combinations
    // are refused here instead of being ignored.
    if (command.json && verb != "list" && verb != "show" && verb != "parked") Usage(verb + " takes no --json");
    if (all && verb != "requeue") Usage(verb + " takes no --all");
    // The arguments each command takes: QUEUE, then an ID.
    struct Shape {
        // Both bounds are inclusive; `wants` is the wording for the message.
        size_t least, most;
        const char* wants;
    };
    // The row for requeue depends on `all`, so the table must be built after the option loop.
    // Being static, it keeps the value of the first call, which is enough because Main calls
    // Inspect at most once in a process.
    static const std::map<std::string, Shape> shapes = {
        {"list", {0, 0, "no argument"}}, {"count", {1, 1, "QUEUE"}},
        {"drop", {1, 1, "QUEUE"}},       {"show", {1, 1, "QUEUE"}},
        {"parked", {0, 1, "[QUEUE]"}},   {"retry", {0, 1, "[QUEUE]"}},
        {"rm", {2, 2, "QUEUE ID"}},      {"requeue", {all ? 1u : 2u, all ? 1u : 2u, "QUEUE ID|--all"}},
        {"skip", {1, 1, "QUEUE"}},       {"hold", {1, 1, "QUEUE"}}};
    // at() throws for a verb without a row, so each verb that Main sends here needs one.
    const Shape& shape = shapes.at(verb);
    const std::vector<std::string> rest = options.Rest();
    // "list orders" has one argument where at most 0 are allowed and prints "list takes no
    // argument"; "rm orders" has one where 2 are needed and prints "rm wants QUEUE ID".
    if (rest.size() < shape.least || rest.size() > shape.most) {
        Usage(verb + (shape.most == 0 ? std::string(" takes ") : std::string(" wants ")) + shape.wants + "; see pendra " +
              verb + " --help");
    }
    // An argument that was not given leaves its member as constructed, so parked and retry without
    // a name go to Dispatch with no queue set, and requeue --all with no id.
    if (!rest.empty()) command.queue = rest[0];
    if (rest.size() > 1) command.id = rest[1];
    const Outcome outcome = Dispatch(OpenFiles(database), command);
    Print(outcome);
    return outcome.exitCode;
}

// Scans the options before the command, then lets the command scan the rest with its own table.
// `database` is shared by reference between the two scans, while --trust-folder is known only to
// the first.
int Main(int argc, char** argv) {
    // With the signal ignored, writing to a socket or pipe whose reader has gone fails with EPIPE,
    // which can be reported, instead of killing the process in the middle of its work.
    signal(SIGPIPE, SIG_IGN);
    static const option longOptions[] = {{"db", required_argument, nullptr, kDb},
                                         {"verbose", no_argument, nullptr, kVerbose},
                                         {"trust-folder", no_argument, nullptr, kTrustFolder},
                                         {"help", no_argument, nullptr, 'h'},
                                         {"version", no_argument, nullptr, 'V'},
                                         {nullptr, 0, nullptr, 0}};
    // "+": the options before the command only.
    Options options(argc, argv, "+:hV", longOptions, kUsage, "");
    std::string database;
    for (int c = options.Next(); c != -1; c = options.Next()) {
        if (c == kDb) database = optarg;
        if (c == kVerbose) verbose = true;
        if (c == kTrustFolder) trustFolder = true;
        if (c == 'V') {
            // Printed at once, in the middle of the scan, so what follows -V on the command line
            // is not looked at.
            std::printf("pendra %s (libpendra %s)\n", PENDRA_TOOL_VERSION, Printable(PNVersionString()).c_str());
            return kExitOk;
        }
    }
    // optind is the first element that is not an option; when it has reached argc there is no
    // command.
    if (optind >= argc) Usage("no command; see pendra --help");
    const std::string verb = argv[optind];
    // The command's own argv starts at the verb, which takes the place of the program's name:
    // getopt_long skips element 0. In "pendra --db f add q u" the verb is at index 3 and
    // commandArgc is 3.
    char** commandArgv = argv + optind;
    const int commandArgc = argc - optind;
    if (verb == "add") return Add(commandArgc, commandArgv, database);
    if (verb == "run") return RunCommand(commandArgc, commandArgv, database);
    if (verb == "list" || verb == "count" || verb == "drop" || verb == "show" || verb == "parked" || verb == "rm" ||
        verb == "requeue" || verb == "retry" || verb == "skip" || verb == "hold") {
        return Inspect(commandArgc, commandArgv, database);
    }
    if (verb == "help") {
        // The count includes the word "help" itself, so 2 means that one command was named.
        if (commandArgc > 2) Usage("help takes one COMMAND at most; see pendra --help");
        const char* usage = commandArgc == 2 ? CommandUsage(commandArgv[1]) : kUsage;
        if (usage == nullptr) Usage(std::string("unknown command '") + commandArgv[1] + "'; see pendra --help");
        std::fputs(usage, stdout);
        return kExitOk;
    }
    // Does not return, which is why the function can end here without a value.
    Usage("unknown command '" + verb + "'; see pendra --help");
}

}  // namespace
}  // namespace PendraTool

int main(int argc, char** argv) { return PendraTool::Main(argc, argv); }
