/*
 * Carries out one command on a queue manager and turns the result into text, and packs commands
 * and their outcomes into bytes for a socket. Execute picks a function by verb; that function
 * calls the library and returns an Outcome with the output, the error text and the exit code.
 * Encode and Decode mirror each other over length-prefixed fields, and share kTextFields so that
 * both sides agree on the names. A new verb has to be added to Execute and to kVerbs, and a new
 * field to both Encode and Decode, or the receiving side refuses the message.
 */
#include "command.h"

#include <json/json.h>

#include <chrono>
#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <set>

#include <strings.h>

#include "http_rules.h"

namespace PendraTool {

namespace {

// A sentence, and the library's code on an indented line that the tool
// prints with --verbose only.
Outcome LibraryFailure(const std::string& sentence, const char* function, int32_t rc) {
    return Failure(kExitFailure, sentence + "\n  " + function + " returned " + std::to_string(rc));
}

Outcome Add(PNManager* manager, const Command& command) {
    std::vector<PNHeader> headers;
    headers.reserve(command.headers.size());
    // Each PNHeader points into the command's own strings. The pair is bound by reference for that
    // reason: a copy would die at the end of its turn and leave the pointers dangling.
    for (const auto& [name, value] : command.headers) headers.push_back({name.c_str(), value.c_str()});
    if (!command.addName.empty()) headers.push_back({kAddNameHeader, command.addName.c_str()});
    const PNHeaderList headerList = {headers.empty() ? nullptr : headers.data(), static_cast<uint32_t>(headers.size())};
    const PNBody body = {command.body.data(), static_cast<uint32_t>(command.body.size())};
    PNStatusList statusList = {nullptr, 0};
    // No accept passes a null pointer to the library, while an accept that is present but empty
    // passes a list with count 0. The two cases stay distinct here and in the wire form.
    if (command.accept) statusList = {command.accept->data(), static_cast<uint32_t>(command.accept->size())};
    const int32_t rc = PNQueueRequest(manager, command.queue.c_str(), command.type, command.url.c_str(), &headerList,
                                      &body, command.accept ? &statusList : nullptr);
    // A rejected URL is the caller's mistake and exits with kExitUsage; other failures of the
    // library exit with kExitFailure and name its code.
    if (rc == PN_ERROR_BAD_URL) {
        return Failure(kExitUsage, "the library rejects the URL '" + UrlForLog(command.url.c_str(), true) + "'");
    }
    if (rc != PN_OK) return LibraryFailure("the request was not stored in the database", "PNQueueRequest", rc);
    Outcome outcome;
    // The printed key can later stand in for the request's id, because RequestId also looks for it
    // among the stored Idempotency-Key headers.
    if (!command.key.empty()) outcome.out = command.key + "\n";
    return outcome;
}

std::string Json(const Json::Value& document) {
    Json::StreamWriterBuilder builder;
    builder["indentation"] = "  ";
    return Json::writeString(builder, document) + "\n";
}

// A last outcome as the run's lines show it: the status, or "failed (why)".
std::string LastOutcome(int32_t status, const char* detail) {
    // Status 0 gives "-", -1 with an empty detail gives "failed (transport)", and 503 gives "503"
    // whatever the detail says. The detail is dereferenced for negative statuses, so it must not
    // be null then.
    if (status == 0) return "-";
    if (status < 0) return "failed (" + (*detail != '\0' ? Printable(detail) : std::string("transport")) + ")";
    return std::to_string(status);
}

Json::Value LastJson(int32_t status, int64_t time, const char* detail) {
    // Status 0 makes the whole value null. A negative status keeps the object but has a null
    // status and failed set to true, so a reader never sees the negative number.
    if (status == 0) return Json::nullValue;
    Json::Value last;
    last["status"] = status < 0 ? Json::Value(Json::nullValue) : Json::Value(status);
    last["failed"] = status < 0;
    last["detail"] = detail;
    last["time"] = Json::Int64{time};
    return last;
}

// The method of a stored type, as FormOfMethod stores it.
std::string MethodOfType(int32_t type) {
    static const char* const kMethods[] = {"GET", "POST", "PUT", "DELETE"};
    // A type outside 0 to 3 must not index the table; 7, for instance, comes out as "type 7".
    return type >= 0 && type < 4 ? kMethods[type] : "type " + std::to_string(type);
}

// The value of the header `wanted` among a request's stored headers (the
// last of its spellings, as the sender takes it); empty when absent or when
// the text is not a JSON object. No other value is looked at.
std::string StoredHeader(const char* headersText, const char* wanted) {
    Json::Value headers;
    std::string errors;
    const std::unique_ptr<Json::CharReader> reader(Json::CharReaderBuilder().newCharReader());
    const char* end = headersText + std::strlen(headersText);
    if (!reader->parse(headersText, end, &headers, &errors) || !headers.isObject()) return "";
    std::string value;
    for (const std::string& name : headers.getMemberNames()) {
        // Each match overwrites the one before, so the last in the order of getMemberNames wins. A
        // member whose value is not a string is passed over.
        if (SameName(name, wanted) && headers[name].isString()) value = headers[name].asString();
    }
    return value;
}

bool HasHeaders(const PNRequestInfo& info) {
    // The size is looked at first: when the structure ends before the headers member, reading that
    // member would go past its end.
    return info.size >= offsetof(PNRequestInfo, headers) + sizeof info.headers && info.headers != nullptr;
}

// The method the run sends the request with; empty when the stored type and
// method header make none (each attempt then fails, saying why).
std::string MethodOfRequest(const PNRequestInfo& info) {
    const std::string header = HasHeaders(info) ? StoredHeader(info.headers, methodHeader) : "";
    // Without a method header the stored number decides alone, so type 2 shows as PUT.
    if (header.empty()) return MethodOfType(info.type);
    // With a header, the type picks the code that MethodOfCode weighs together with it. The reason
    // in why is dropped here; Requests shows an empty method as "?" or as null in JSON.
    const int32_t code = info.type == 1 ? PN_METHOD_TYPE1
                         : info.type == 2 ? PN_METHOD_TYPE2
                         : info.type == 3 ? PN_METHOD_TYPE3
                                          : PN_METHOD_DEFAULT;
    std::string why;
    return MethodOfCode(code, header, &why);
}

int64_t NowMillis() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Rounds up, so a wait that is not over never shows as 0s: 1 and 1000 give "1s", 1001 gives "2s",
// and 0 gives "0s". A negative value means there is none and gives "-".
std::string Seconds(int64_t millis) { return millis < 0 ? "-" : std::to_string((millis + 999) / 1000) + "s"; }

// When the head is tried next. With requests pending and none scheduled, no
// run is live: the next run tries the head as it starts.
std::string NextAttempt(const PNQueueState& state) {
    // With nothing pending and nothing scheduled the text falls through to "next in -".
    if (state.nextAttemptMs < 0 && state.pending > 0) return "next at the next run";
    return "next in " + Seconds(state.nextAttemptMs);
}

// The queues a command names: the one given, or every queue of the file.
bool Queues(PNManager* manager, const std::string& queue, std::vector<std::string>& names, Outcome& failure) {
    if (!queue.empty()) {
        // A queue named by the user is taken as it is, without asking whether it exists; the
        // library calls that follow decide that.
        names = {queue};
        return true;
    }
    PNQueueList* list = nullptr;
    const int32_t rc = PNListQueues(manager, &list);
    if (rc != PN_OK) {
        failure = LibraryFailure("cannot read the queues from the database", "PNListQueues", rc);
        return false;
    }
    // The names are copied into strings before PNQueuesFree ends the list they belong to.
    for (uint32_t i = 0; i < list->count; ++i) names.emplace_back(list->names[i]);
    PNQueuesFree(list);
    return true;
}

bool Skips(const PNQueueState& state) { return state.mode == PN_QUEUE_SKIP; }

// The request that holds a queue and why, for a person: "held by ID, last
// OUTCOME".
std::string HeldText(const PNQueueState& state) {
    std::string text =
        std::string("held by ") + Printable(state.heldId) + ", last " + LastOutcome(state.heldStatus, state.heldDetail);
    // A positive status gets its detail appended, as in "last 409 conflict". For a negative one
    // LastOutcome has already put the detail in the parentheses, and adding it here would show it
    // twice.
    if (state.heldStatus > 0 && state.heldDetail[0] != '\0') text += " " + Printable(state.heldDetail);
    return text;
}

Json::Value HeldJson(const PNQueueState& state) {
    if (state.held == 0) return Json::nullValue;
    Json::Value held;
    held["id"] = state.heldId;
    // Zero becomes null, but a negative status keeps its number here, unlike in LastJson.
    held["status"] = state.heldStatus == 0 ? Json::Value(Json::nullValue) : Json::Value(state.heldStatus);
    held["detail"] = state.heldDetail;
    return held;
}

bool ReadState(PNManager* manager, const std::string& name, PNQueueState& state, Outcome& failure) {
    // Clearing keeps the values of an earlier queue out of this one. The size is set afterwards
    // because clearing resets it too.
    state = PNQueueState{};
    state.size = sizeof state;
    if (const int32_t rc = PNGetQueueState(manager, name.c_str(), &state); rc != PN_OK) {
        failure = LibraryFailure("cannot read the state of queue " + Printable(name), "PNGetQueueState", rc);
        return false;
    }
    return true;
}

Outcome List(PNManager* manager, bool json) {
    std::vector<std::string> names;
    Outcome outcome;
    if (!Queues(manager, "", names, outcome)) return outcome;
    // Starts as an array so that a file without queues prints an empty array rather than null.
    Json::Value document(Json::arrayValue);
    for (const std::string& name : names) {
        PNQueueState state;
        // On failure ReadState replaces the whole outcome, so the lines built for earlier queues
        // are dropped and the user gets the error alone.
        if (!ReadState(manager, name, state, outcome)) return outcome;
        if (json) {
            Json::Value queue;
            queue["queue"] = name;
            queue["pending"] = state.pending;
            queue["parked"] = state.parked;
            queue["headId"] = state.headId[0] != '\0' ? Json::Value(state.headId) : Json::Value(Json::nullValue);
            queue["headAttempts"] = state.headAttempts;
            queue["headLast"] = LastJson(state.headLastStatus, state.headLastTime, state.headLastDetail);
            // null: none is scheduled (nothing to send, or no live run).
            queue["nextAttemptMs"] =
                state.nextAttemptMs < 0 ? Json::Value(Json::nullValue) : Json::Value(Json::Int64{state.nextAttemptMs});
            queue["oldestAgeMs"] = Json::Int64{state.oldestAgeMs};
            queue["stopped"] = state.stopped != 0 ? Json::Value(state.stoppedReason) : Json::Value(Json::nullValue);
            queue["mode"] = Skips(state) ? "skip" : "hold";
            queue["held"] = HeldJson(state);
            document.append(queue);
            continue;
        }
        // NAME<TAB>PENDING as ever; then what a person needs about a queue
        // that is not simply flowing.
        outcome.out += Printable(name) + "\t" + std::to_string(state.pending);
        // A queue with 3 pending requests and nothing parked, tried, stopped or skipping prints
        // just its name, a tab and 3. One condition that holds is enough to add all the columns
        // below, so their positions stay fixed up to the mode.
        if (state.parked > 0 || state.headAttempts > 0 || state.stopped != 0 || Skips(state)) {
            outcome.out += "\tparked " + std::to_string(state.parked) + "\thead attempts " +
                           std::to_string(state.headAttempts) + ", last " +
                           LastOutcome(state.headLastStatus, state.headLastDetail) + "\t" + NextAttempt(state) +
                           "\toldest " + Seconds(state.oldestAgeMs) + "\t" + (Skips(state) ? "skip" : "hold");
            if (state.held != 0) outcome.out += "\t" + HeldText(state);
            if (state.stopped != 0) outcome.out += "\tstopped: " + Printable(state.stoppedReason);
        }
        outcome.out += "\n";
    }
    if (json) outcome.out = Json(document);
    return outcome;
}

// The requests of one queue in its order, all or the parked ones only.
Outcome Requests(PNManager* manager, const std::string& queue, bool parkedOnly, bool json) {
    std::vector<std::string> names;
    Outcome outcome;
    if (!Queues(manager, queue, names, outcome)) return outcome;
    Json::Value document(Json::arrayValue);
    const int64_t now = NowMillis();
    for (const std::string& name : names) {
        // The state is read once per queue, before its pages, to tell which request holds the
        // queue and in which mode it is.
        PNQueueState state;
        if (!ReadState(manager, name, state, outcome)) return outcome;
        constexpr uint32_t kPage = 1000;
        // Reads until a page comes back short: 2300 requests take pages of 1000, 1000 and 300,
        // while exactly 2000 take a third, empty page to find the end.
        for (uint32_t offset = 0;; offset += kPage) {
            PNRequestList* raw = nullptr;
            if (const int32_t rc = PNListRequests(manager, name.c_str(), offset, kPage, &raw); rc != PN_OK) {
                return LibraryFailure("cannot read the requests of queue " + Printable(name), "PNListRequests", rc);
            }
            // Owns the page from here on, so that it is freed at the end of each turn, including
            // the break.
            const std::unique_ptr<PNRequestList, int32_t (*)(PNRequestList*)> page(raw, PNRequestsFree);
            for (uint32_t i = 0; i < page->count; ++i) {
                const PNRequestInfo& info = *page->items[i];
                const bool parked = info.state == PN_REQUEST_PARKED;
                // The filter runs after the page is fetched, so page->count still counts all its
                // requests and the test for the last page holds when few or none of them are
                // parked.
                if (parkedOnly && !parked) continue;
                const std::string method = MethodOfRequest(info);
                // A creation time of 0 or less is unknown and gives -1, shown as "-" in the text.
                // A time ahead of the clock gives 0: with now at 10000 and creation at 12000 the
                // difference of -2000 is raised to 0.
                const int64_t age = info.creationTime > 0 ? std::max<int64_t>(0, now - info.creationTime) : -1;
                const std::string url = UrlForLog(info.url, false);
                // Ids are compared without regard to letter case, as in RequestId.
                const bool holding = state.held != 0 && strcasecmp(state.heldId, info.id) == 0;
                const std::string shownUrl = Printable(url);
                if (json) {
                    Json::Value request;
                    // The JSON takes the texts as they are because its writer escapes control
                    // characters; the line of text below passes them through Printable instead.
                    request["queue"] = name;
                    request["id"] = info.id;
                    request["state"] = parked ? "parked" : "pending";
                    request["method"] = method.empty() ? Json::Value(Json::nullValue) : Json::Value(method);
                    request["url"] = url;
                    request["ageMs"] = Json::Int64{age};
                    request["bodySize"] = Json::UInt64{info.bodySize};
                    request["attempts"] = info.attempts;
                    request["last"] = LastJson(info.lastStatus, info.lastTime, info.lastDetail);
                    request["mode"] = Skips(state) ? "skip" : "hold";
                    request["holding"] = holding;
                    document.append(request);
                    continue;
                }
                // The queue's name leads the line only when no queue was named, since the lines of
                // several queues are then mixed in one output.
                outcome.out += (queue.empty() ? Printable(name) + "\t" : "") + Printable(info.id) + "\t" +
                               (parked ? "parked" : "pending") + "\t" + (method.empty() ? "?" : Printable(method)) +
                               "\t" + shownUrl + "\tage " + Seconds(age) + "\tbody " + std::to_string(info.bodySize) +
                               "\tattempts " + std::to_string(info.attempts) + "\tlast " +
                               LastOutcome(info.lastStatus, info.lastDetail) + (holding ? "\tholds the queue" : "") +
                               "\n";
            }
            if (page->count < kPage) break;
        }
    }
    if (json) outcome.out = Json(document);
    return outcome;
}

// The library's id of the request of `queue` that `given` names: its id, or
// the Idempotency-Key add printed for it when no request has that id. False
// with the outcome set when the key is ambiguous or the listing fails; an
// unknown text is given back as it is, for the library to refuse.
bool RequestId(PNManager* manager, const std::string& queue, const std::string& given, bool parkedOnly,
               std::string& id, Outcome& outcome) {
    // Starts out as the given text, which is therefore what the caller passes on when nothing
    // matches.
    id = given;
    std::vector<std::string> byKey;
    constexpr uint32_t kPage = 1000;
    for (uint32_t offset = 0;; offset += kPage) {
        PNRequestList* raw = nullptr;
        if (const int32_t rc = PNListRequests(manager, queue.c_str(), offset, kPage, &raw); rc != PN_OK) {
            // An unknown queue is not reported here. The caller's own library call meets the same
            // queue and words the error for its verb.
            if (rc == PN_ERROR_NOT_FOUND) return true;
            outcome = LibraryFailure("cannot read the requests of queue " + Printable(queue), "PNListRequests", rc);
            return false;
        }
        const std::unique_ptr<PNRequestList, int32_t (*)(PNRequestList*)> page(raw, PNRequestsFree);
        for (uint32_t i = 0; i < page->count; ++i) {
            const PNRequestInfo& info = *page->items[i];
            // An id match wins over key matches, even over those collected from earlier pages, so
            // byKey is judged only after the last page.
            if (strcasecmp(info.id, given.c_str()) == 0) return true;
            // Limits the key matches, not the id match above: a key shared by one pending and one
            // parked request is unambiguous for requeue, but not for rm.
            if (parkedOnly && info.state != PN_REQUEST_PARKED) continue;
            if (HasHeaders(info) && StoredHeader(info.headers, "Idempotency-Key") == given) byKey.emplace_back(info.id);
        }
        if (page->count < kPage) break;
    }
    // Acting on one of several matches would be a guess, so nothing is chosen and the user is sent
    // to the ids.
    if (byKey.size() > 1) {
        outcome = Failure(kExitFailure, std::to_string(byKey.size()) + " requests of queue " + Printable(queue) +
                                            " carry the Idempotency-Key " + Printable(given) +
                                            "; name one by the id show prints");
        return false;
    }
    if (byKey.size() == 1) id = byKey.front();
    return true;
}

Outcome Remove(PNManager* manager, const Command& command) {
    std::string id;
    Outcome outcome;
    if (!RequestId(manager, command.queue, command.id, false, id, outcome)) return outcome;
    const int32_t rc = PNRemoveRequest(manager, command.queue.c_str(), id.c_str());
    if (rc == PN_ERROR_NOT_FOUND) {
        // Names the text the user typed, not the id it was resolved to.
        return Failure(kExitFailure,
                       "queue " + Printable(command.queue) + " holds no request " + Printable(command.id));
    }
    if (rc != PN_OK) return LibraryFailure("cannot remove the request", "PNRemoveRequest", rc);
    return {};
}

Outcome Requeue(PNManager* manager, const Command& command) {
    std::string id;
    Outcome outcome;
    // An empty id skips the lookup, and null goes to the library in place of an id. With an id,
    // key matches are limited to parked requests.
    if (!command.id.empty() && !RequestId(manager, command.queue, command.id, true, id, outcome)) return outcome;
    const int32_t rc = PNRequeueRequest(manager, command.queue.c_str(), id.empty() ? nullptr : id.c_str());
    if (rc == PN_ERROR_NOT_FOUND) {
        return Failure(kExitFailure,
                       "queue " + Printable(command.queue) + " holds no parked request " + Printable(command.id));
    }
    if (rc != PN_OK) return LibraryFailure("cannot requeue", "PNRequeueRequest", rc);
    return {};
}

Outcome RetryNow(PNManager* manager, const std::string& queue) {
    std::vector<std::string> names;
    Outcome outcome;
    if (!Queues(manager, queue, names, outcome)) return outcome;
    for (const std::string& name : names) {
        // Stops at the first queue that fails. Queues earlier in the list have been retried by
        // then and stay so.
        if (const int32_t rc = PNRetryQueue(manager, name.c_str()); rc != PN_OK) {
            return LibraryFailure("cannot retry queue " + Printable(name), "PNRetryQueue", rc);
        }
    }
    return outcome;
}

Outcome Count(PNManager* manager, const std::string& queue) {
    int32_t size = 0;
    const int32_t rc = PNGetQueueSize(manager, queue.c_str(), &size);
    if (rc != PN_OK) return LibraryFailure("cannot count the queue in the database", "PNGetQueueSize", rc);
    Outcome outcome;
    outcome.out = std::to_string(size) + "\n";
    return outcome;
}

Outcome SetMode(PNManager* manager, const std::string& queue, int32_t mode) {
    const int32_t rc = PNSetQueueMode(manager, queue.c_str(), mode);
    if (rc != PN_OK) return LibraryFailure("cannot set the mode of queue " + queue, "PNSetQueueMode", rc);
    return {};
}

Outcome Drop(PNManager* manager, const std::string& queue) {
    const int32_t rc = PNCleanupQueue(manager, queue.c_str());
    if (rc != PN_OK) return LibraryFailure("cannot drop the queue from the database", "PNCleanupQueue", rc);
    return {};
}

// The wire form: a sequence of fields, each a 32-bit length (host order:
// both ends run on one machine) and its bytes.
class Writer {
public:
    Writer& Put(std::string_view field) {
        // The length has to fit in 32 bits. The text "add" takes 7 bytes, 4 for the length and 3
        // for itself, and an empty field takes 4.
        const auto size = static_cast<uint32_t>(field.size());
        bytes.append(reinterpret_cast<const char*>(&size), sizeof size);
        bytes.append(field);
        return *this;
    }
    // Numbers travel as decimal text, so the two ends need not agree on the width of a type;
    // ParseField checks the range when reading.
    Writer& Put(int64_t number) { return Put(std::to_string(number)); }
    std::string bytes;
};

class Reader {
public:
    explicit Reader(std::string_view bytes) : rest(bytes) {}

    bool Get(std::string& field) {
        uint32_t size = 0;
        if (rest.size() < sizeof size) return false;
        // Copied rather than read through a cast pointer, because a field can begin at an address
        // that is not aligned for a 32-bit number.
        std::memcpy(&size, rest.data(), sizeof size);
        rest.remove_prefix(sizeof size);
        // A length of 10 with 6 bytes left is refused instead of read past the end. The length
        // itself has been consumed by then, so a Reader that returned false is not to be read
        // further.
        if (rest.size() < size) return false;
        field.assign(rest.substr(0, size));
        rest.remove_prefix(size);
        return true;
    }
    bool Done() const { return rest.empty(); }

private:
    std::string_view rest;
};

}  // namespace

bool RequestSize::Url(size_t bytes, std::string* why) const {
    // The limit itself is still allowed, as it is for the number and the bytes of headers below.
    if (bytes <= PN_MOST_URL_BYTES) return true;
    *why = "the URL of " + std::to_string(bytes) + " bytes is longer than the " + std::to_string(PN_MOST_URL_BYTES) +
           " the library takes";
    return false;
}

bool RequestSize::Header(size_t nameBytes, size_t valueBytes, std::string* why) {
    // The totals grow before they are checked and carry over between calls, so one RequestSize
    // serves one request and each header is passed once.
    ++headers;
    headerBytes += nameBytes + valueBytes;
    if (headers > PN_MOST_HEADERS) {
        *why = "the request has more than the " + std::to_string(PN_MOST_HEADERS) +
               " headers the library takes (the tool adds one of its own)";
        return false;
    }
    if (headerBytes > PN_MOST_HEADER_BYTES) {
        *why = "the request's headers hold more than the " + std::to_string(PN_MOST_HEADER_BYTES) +
               " bytes the library takes";
        return false;
    }
    return true;
}

// Applies the limits with the same class that Decode uses while reading, so a command that passes
// here is not refused there for its size.
bool CheckRequestSize(const Command& command, std::string* why) {
    RequestSize size;
    if (!size.Url(command.url.size(), why)) return false;
    for (const auto& [name, value] : command.headers) {
        if (!size.Header(name.size(), value.size(), why)) return false;
    }
    return true;
}

Outcome Failure(int exitCode, std::string message) {
    Outcome outcome;
    outcome.exitCode = exitCode;
    // Adds the program's name and the final newline, so callers pass a message without either.
    outcome.err = "pendra: " + std::move(message) + "\n";
    return outcome;
}

Outcome Execute(PNManager* manager, const Command& command) {
    if (command.verb == "add") return Add(manager, command);
    if (command.verb == "list") return List(manager, command.json);
    if (command.verb == "show") return Requests(manager, command.queue, false, command.json);
    if (command.verb == "parked") return Requests(manager, command.queue, true, command.json);
    if (command.verb == "rm") return Remove(manager, command);
    if (command.verb == "requeue") return Requeue(manager, command);
    if (command.verb == "retry") return RetryNow(manager, command.queue);
    if (command.verb == "count") return Count(manager, command.queue);
    if (command.verb == "drop") return Drop(manager, command.queue);
    if (command.verb == "skip") return SetMode(manager, command.queue, PN_QUEUE_SKIP);
    if (command.verb == "hold") return SetMode(manager, command.queue, PN_QUEUE_HOLD);
    return Failure(kExitUsage, "unknown command '" + Printable(command.verb) + "'");
}

namespace {

// The socket's format, from its first version on: a message begins with
// the magic field and the format's version, then holds NAME, VALUE pairs of
// fields. A field at its default is not sent, so that a field a later build
// adds reaches an earlier run only when it is used: a receiver reads a
// missing field as its default and refuses a field it does not know, by
// name. The messages of builds before versions began with the verb (a
// command) or the exit code (an answer).
constexpr char kCommandMagic[] = "pendra-command";
// Differs from the command's magic so that neither kind of message can be taken for the other.
constexpr char kAnswerMagic[] = "pendra-answer";
constexpr char kFormatVersion[] = "1";

// A run of a build that predates "skip" and "hold" refuses them by name.
const char* const kVerbs[] = {"add", "list",    "count", "drop", "show", "parked",
                              "rm",  "requeue", "retry", "skip", "hold"};

// The fields that carry a text of the command as it is.
const std::pair<const char*, std::string Command::*> kTextFields[] = {
    {"verb", &Command::verb}, {"queue", &Command::queue}, {"id", &Command::id},           {"url", &Command::url},
    {"body", &Command::body}, {"key", &Command::key},     {"addName", &Command::addName},
};

bool ParseNumber(const std::string& text, int64_t& number) {
    // An empty text needs its own test: strtoll would return 0 with end at the terminator, which
    // looks like success.
    if (text.empty()) return false;
    // Cleared first because strtoll sets errno on overflow but does not reset it on success. Text
    // left over after the digits, as in "12x", fails on end instead.
    errno = 0;
    char* end = nullptr;
    number = std::strtoll(text.c_str(), &end, 10);
    return *end == '\0' && errno == 0;
}

template <typename Number>
bool ParseField(const std::string& text, Number& number) {
    int64_t value = 0;
    if (!ParseNumber(text, value)) return false;
    number = static_cast<Number>(value);
    // Converting back catches what the narrower type cannot hold. For an int32_t, 4294967296 turns
    // into 0 and is refused; for a bool, 2 turns into true, which reads back as 1, and is refused
    // as well.
    return static_cast<int64_t>(number) == value;
}

std::string StatusesText(const std::vector<int32_t>& statuses) {
    std::string text;
    // The statuses 200 and 409 become "200,409", and an empty list becomes an empty text.
    for (const int32_t status : statuses) text += (text.empty() ? "" : ",") + std::to_string(status);
    return text;
}

bool ParseStatuses(std::string_view text, std::vector<int32_t>& statuses) {
    statuses.clear();
    while (!text.empty()) {
        // For "200,409" the comma is at 3: "200" is parsed and 4 characters are removed, then no
        // comma is found and "409" takes the rest. An empty text gives an empty list, an empty
        // item before a comma is refused, and a comma at the very end is accepted.
        const size_t comma = text.find(',');
        int32_t status = 0;
        if (!ParseField(std::string(text.substr(0, comma)), status)) return false;
        statuses.push_back(status);
        text.remove_prefix(comma == text.npos ? text.size() : comma + 1);
    }
    return true;
}

// Reads the magic and the version; the reason in *why when they are not
// this build's.
bool OpenMessage(Reader& reader, const char* magic, std::string* why, bool* legacy) {
    std::string field;
    // Tries the magic on a copy, so a message without it leaves the reader at its start.
    Reader probe = reader;
    // Sets legacy for a missing magic alone. A version that differs leaves it as the caller set
    // it, so callers start it at false and can tell an old format from one they must refuse.
    if (!probe.Get(field) || field != magic) {
        *legacy = true;
        *why = "its message carries no format version (it comes from a build of pendra older than the format's "
               "first version)";
        return false;
    }
    reader = probe;
    if (!reader.Get(field) || field != kFormatVersion) {
        *why = "its message is in version '" + Printable(field) +
               "' of the socket's format, which this build does not read "
               "(it reads version " +
               kFormatVersion + ")";
        return false;
    }
    return true;
}

bool UnknownField(const std::string& name, std::string* why) {
    *why = "its message holds the field '" + Printable(name) + "', which this build does not know";
    return false;
}

// Like UnknownField, returns false so that a caller with a bool result can return the call
// directly.
bool BadField(const std::string& name, std::string* why) {
    *why = "the field '" + Printable(name) + "' of its message does not hold what this build reads there";
    return false;
}

}  // namespace

std::string Encode(const Command& command) {
    Writer writer;
    writer.Put(kCommandMagic).Put(kFormatVersion);
    // Empty values are left out, and the receiver fills them in from a fresh Command. A list
    // command with json set is six fields: the magic, the version, "verb", "list", "json" and "1",
    // 52 bytes in all.
    const auto put = [&writer](std::string_view name, std::string_view value) {
        if (!value.empty()) writer.Put(name).Put(value);
    };
    for (const auto& [name, member] : kTextFields) put(name, command.*member);
    put("json", command.json ? "1" : "");
    put("type", command.type != 0 ? std::to_string(command.type) : "");
    put("retry", command.retry ? "1" : "");
    // The value of a header field is itself two length-prefixed fields, so no separator could
    // clash with a name or a value. The field repeats once per header, in the command's order.
    for (const auto& [name, value] : command.headers) writer.Put("header").Put(Writer().Put(name).Put(value).bytes);
    // Present, even empty, when the command names its statuses.
    if (command.accept) writer.Put("accept").Put(StatusesText(*command.accept));
    return writer.bytes;
}

Decoded Decode(std::string_view bytes, Command& command, std::string* why) {
    Reader reader(bytes);
    bool legacy = false;
    if (!OpenMessage(reader, kCommandMagic, why, &legacy)) return legacy ? Decoded::kLegacy : Decoded::kRefused;
    // Reset so that a field missing from the message reads as its default, not as a leftover of
    // the caller's. It comes after the opening, so a message refused there leaves the command
    // untouched.
    command = Command();
    std::set<std::string> seen;
    RequestSize size;
    while (!reader.Done()) {
        std::string name, value;
        if (!reader.Get(name) || !reader.Get(value)) {
            *why = "its message is cut short";
            return Decoded::kRefused;
        }
        // Only "header" may repeat; with another field twice it would be unclear which value
        // counts.
        if (name != "header" && !seen.insert(name).second) {
            *why = "its message holds the field '" + Printable(name) + "' twice";
            return Decoded::kRefused;
        }
        bool read = true;
        const auto text = std::find_if(std::begin(kTextFields), std::end(kTextFields),
                                       [&name](const auto& field) { return name == field.first; });
        // Checked before the value is moved into the command, since its size would be gone
        // afterwards.
        if (name == "url" && !size.Url(value.size(), why)) return Decoded::kRefused;
        if (text != std::end(kTextFields)) {
            command.*(text->second) = std::move(value);
        } else if (name == "json") {
            // The flags accept just the numbers 0 and 1, through the conversion back in
            // ParseField.
            read = ParseField(value, command.json);
        } else if (name == "type") {
            read = ParseField(value, command.type);
        } else if (name == "retry") {
            read = ParseField(value, command.retry);
        } else if (name == "header") {
            Reader header(value);
            std::string headerName, headerValue;
            // Done makes the inner message exactly two fields, so trailing bytes count as a bad
            // field.
            read = header.Get(headerName) && header.Get(headerValue) && header.Done();
            // Counted header by header, so a request over the limit is refused as soon as the
            // header that exceeds it is read.
            if (read && !size.Header(headerName.size(), headerValue.size(), why)) return Decoded::kRefused;
            if (read) command.headers.emplace_back(std::move(headerName), std::move(headerValue));
        } else if (name == "accept") {
            // Created before parsing, so that an empty value yields an empty list of statuses
            // instead of none named.
            command.accept.emplace();
            read = ParseStatuses(value, *command.accept);
        } else {
            UnknownField(name, why);
            return Decoded::kRefused;
        }
        if (!read) {
            BadField(name, why);
            return Decoded::kRefused;
        }
    }
    // Checked after the loop because fields may come in any order. A message without a verb leaves
    // it empty, which is not in the table, and is refused here too.
    if (std::find(std::begin(kVerbs), std::end(kVerbs), command.verb) == std::end(kVerbs)) {
        *why = "its command '" + Printable(command.verb) + "' is not one this build knows";
        return Decoded::kRefused;
    }
    return Decoded::kOk;
}

std::string Encode(const Outcome& outcome) {
    Writer writer;
    writer.Put(kAnswerMagic).Put(kFormatVersion);
    // Sent even when it is 0, since Decode refuses an answer that lacks it.
    writer.Put("exit").Put(int64_t{outcome.exitCode});
    if (!outcome.out.empty()) writer.Put("out").Put(outcome.out);
    if (!outcome.err.empty()) writer.Put("err").Put(outcome.err);
    if (outcome.refused) writer.Put("refused").Put("1");
    return writer.bytes;
}

std::string EncodeUnversioned(const Outcome& outcome) {
    Writer writer;
    // These fields are told apart by position alone, so empty ones are written too. The refused
    // flag has no place in this form and is not carried.
    writer.Put(int64_t{outcome.exitCode}).Put(outcome.out).Put(outcome.err);
    return writer.bytes;
}

bool Decode(std::string_view bytes, Outcome& outcome, bool* unversioned, std::string* why) {
    std::string ignored;
    // Lets a caller pass null for the reason while the code below writes through why without
    // testing it.
    if (why == nullptr) why = &ignored;
    Reader reader(bytes);
    bool legacy = false;
    outcome = Outcome();
    if (!OpenMessage(reader, kAnswerMagic, why, &legacy)) {
        // An answer in a different version ends here with its reason set; only one without the
        // magic is tried as the older form.
        if (!legacy) return false;
        // An answer of a build before versions: the exit code, out and err.
        Reader old(bytes);
        std::string code;
        // Reads from the start of the bytes again and requires exactly three fields, the first a
        // number. A failure can leave the outcome partly filled, so it is meaningful only when
        // true is returned.
        if (!old.Get(code) || !ParseField(code, outcome.exitCode) || !old.Get(outcome.out) || !old.Get(outcome.err) ||
            !old.Done()) {
            *why = "its answer cannot be read";
            return false;
        }
        if (unversioned != nullptr) *unversioned = true;
        return true;
    }
    bool hasExit = false;
    std::set<std::string> seen;
    while (!reader.Done()) {
        std::string name, value;
        if (!reader.Get(name) || !reader.Get(value)) {
            *why = "its answer is cut short";
            return false;
        }
        // No field of an answer may repeat, unlike the headers of a command.
        if (!seen.insert(name).second) {
            *why = "its answer holds the field '" + Printable(name) + "' twice";
            return false;
        }
        bool read = true;
        if (name == "exit") {
            // A bad number is caught by the test of read below, so after the loop hasExit is false
            // only when the field never came.
            read = hasExit = ParseField(value, outcome.exitCode);
        } else if (name == "out") {
            outcome.out = std::move(value);
        } else if (name == "err") {
            outcome.err = std::move(value);
        } else if (name == "refused") {
            read = ParseField(value, outcome.refused);
        } else {
            return UnknownField(name, why);
        }
        if (!read) return BadField(name, why);
    }
    // Without this test an answer lacking its exit code would pass with the default one of a fresh
    // Outcome.
    if (!hasExit) {
        *why = "its answer holds no exit code";
        return false;
    }
    // Written on success alone; after a failure the caller's value is unchanged.
    if (unversioned != nullptr) *unversioned = false;
    return true;
}

}  // namespace PendraTool
