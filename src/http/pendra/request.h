// Pendra::Request: the in-memory record of one HTTP request to deliver, in the
// one form every part of the engine passes around.
//
// A plain value: copies are deep and share nothing, so the record built at
// submission, the copy a queue holds and the copy a delivery task works on
// can each be destroyed on their own. Delivery state is not part of it.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <string>
#include <vector>

#include "common/guid.h"
#include "common/time/datetime_impl.h"

namespace Pendra {

struct Request {
    Common::Guid id{};     // new for every submission; the store's key, as GUID text
    std::u16string queue;  // the queue that delivers it
    int32_t type = 0;      // the host's request type, mapped to a method code
    std::u16string url;
    // UTF-8 names to UTF-8 values; std::string compares bytes unsigned, a
    // proper prefix first.
    std::map<std::string, std::string> headers;
    std::vector<uint8_t> body;
    std::vector<int32_t> allowedStatus;  // statuses that count as delivered, in the order given
    Common::DateTime creationTime;       // moment of submission, millisecond precision

    friend bool operator==(const Request&, const Request&) = default;
};

// The bytes a request holds in memory, beside its fixed parts: body, URL
// and headers. A queue's budget counts these.
inline size_t HeldBytes(const Request& request) {
    size_t bytes = request.body.size() + request.url.size() * sizeof(char16_t);
    for (const auto& [name, value] : request.headers) bytes += name.size() + value.size();
    return bytes;
}

// A batch read from the store, and a queue's memory: oldest first.
using RequestBatch = std::deque<Request>;

}  // namespace Pendra
