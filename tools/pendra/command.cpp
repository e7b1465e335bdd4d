#include "command.h"

#include <cstdlib>
#include <cstring>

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
    for (const auto& [name, value] : command.headers) headers.push_back({name.c_str(), value.c_str()});
    if (!command.addName.empty()) headers.push_back({kAddNameHeader, command.addName.c_str()});
    const PNHeaderList headerList = {headers.empty() ? nullptr : headers.data(), static_cast<uint32_t>(headers.size())};
    const PNBody body = {command.body.data(), static_cast<uint32_t>(command.body.size())};
    PNStatusList statusList = {nullptr, 0};
    if (command.accept) statusList = {command.accept->data(), static_cast<uint32_t>(command.accept->size())};
    const int32_t rc = PNQueueRequest(manager, command.queue.c_str(), command.type, command.url.c_str(), &headerList,
                                      &body, command.accept ? &statusList : nullptr);
    if (rc == PN_ERROR_BAD_URL) {
        return Failure(kExitUsage, "the library rejects the URL '" + UrlForLog(command.url.c_str(), true) + "'");
    }
    if (rc != PN_OK) return LibraryFailure("the request was not stored in the database", "PNQueueRequest", rc);
    Outcome outcome;
    if (!command.key.empty()) outcome.out = command.key + "\n";
    return outcome;
}

Outcome List(PNManager* manager) {
    PNQueueList* list = nullptr;
    const int32_t rc = PNListQueues(manager, &list);
    if (rc != PN_OK) return LibraryFailure("cannot read the queues from the database", "PNListQueues", rc);
    Outcome outcome;
    for (uint32_t i = 0; i < list->count; ++i) {
        int32_t size = 0;
        if (PNGetQueueSize(manager, list->names[i], &size) != PN_OK) {
            outcome = Failure(kExitFailure, std::string("cannot count queue ") + list->names[i]);
            break;
        }
        outcome.out += std::string(list->names[i]) + "\t" + std::to_string(size) + "\n";
    }
    PNQueuesFree(list);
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
        const auto size = static_cast<uint32_t>(field.size());
        bytes.append(reinterpret_cast<const char*>(&size), sizeof size);
        bytes.append(field);
        return *this;
    }
    Writer& Put(int64_t number) { return Put(std::to_string(number)); }
    std::string bytes;
};

class Reader {
public:
    explicit Reader(std::string_view bytes) : rest(bytes) {}

    bool Get(std::string& field) {
        uint32_t size = 0;
        if (rest.size() < sizeof size) return false;
        std::memcpy(&size, rest.data(), sizeof size);
        rest.remove_prefix(sizeof size);
        if (rest.size() < size) return false;
        field.assign(rest.substr(0, size));
        rest.remove_prefix(size);
        return true;
    }
    template <typename Number>
    bool Get(Number& number) {
        std::string text;
        if (!Get(text) || text.empty()) return false;
        char* end = nullptr;
        const long long value = std::strtoll(text.c_str(), &end, 10);
        number = static_cast<Number>(value);
        return *end == '\0' && static_cast<long long>(number) == value;
    }
    bool Done() const { return rest.empty(); }

private:
    std::string_view rest;
};

}  // namespace

Outcome Failure(int exitCode, std::string message) {
    Outcome outcome;
    outcome.exitCode = exitCode;
    outcome.err = "pendra: " + std::move(message) + "\n";
    return outcome;
}

Outcome Execute(PNManager* manager, const Command& command) {
    if (command.verb == "add") return Add(manager, command);
    if (command.verb == "list") return List(manager);
    if (command.verb == "count") return Count(manager, command.queue);
    if (command.verb == "drop") return Drop(manager, command.queue);
    return Failure(kExitUsage, "unknown command '" + command.verb + "'");
}

std::string Encode(const Command& command) {
    Writer writer;
    writer.Put(command.verb).Put(command.queue).Put(int64_t{command.type}).Put(command.url).Put(command.body);
    writer.Put(command.key).Put(command.addName).Put(int64_t{command.retry});
    writer.Put(static_cast<int64_t>(command.headers.size()));
    for (const auto& [name, value] : command.headers) writer.Put(name).Put(value);
    writer.Put(command.accept ? static_cast<int64_t>(command.accept->size()) : int64_t{-1});
    if (command.accept) {
        for (const int32_t status : *command.accept) writer.Put(int64_t{status});
    }
    return writer.bytes;
}

bool Decode(std::string_view bytes, Command& command) {
    Reader reader(bytes);
    uint32_t headerCount = 0;
    if (!reader.Get(command.verb) || !reader.Get(command.queue) || !reader.Get(command.type) ||
        !reader.Get(command.url) || !reader.Get(command.body) || !reader.Get(command.key) ||
        !reader.Get(command.addName) || !reader.Get(command.retry) || !reader.Get(headerCount)) {
        return false;
    }
    command.headers.clear();
    for (uint32_t i = 0; i < headerCount; ++i) {
        std::string name, value;
        if (!reader.Get(name) || !reader.Get(value)) return false;
        command.headers.emplace_back(std::move(name), std::move(value));
    }
    int64_t acceptCount = 0;
    if (!reader.Get(acceptCount) || acceptCount < -1) return false;
    command.accept.reset();
    if (acceptCount >= 0) command.accept.emplace();
    for (int64_t i = 0; i < acceptCount; ++i) {
        int32_t status = 0;
        if (!reader.Get(status)) return false;
        command.accept->push_back(status);
    }
    return reader.Done();
}

std::string Encode(const Outcome& outcome) {
    Writer writer;
    writer.Put(int64_t{outcome.exitCode}).Put(outcome.out).Put(outcome.err);
    return writer.bytes;
}

bool Decode(std::string_view bytes, Outcome& outcome) {
    Reader reader(bytes);
    return reader.Get(outcome.exitCode) && reader.Get(outcome.out) && reader.Get(outcome.err) && reader.Done();
}

}  // namespace PendraTool
