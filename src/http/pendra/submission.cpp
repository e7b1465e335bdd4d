#include "http/pendra/submission.h"

#include <cstring>
#include <string>

#include "common/guid.h"
#include "common/time/datetime_impl.h"
#include "http/pendra/request.h"
#include "http/pendra/request_bounds.h"
#include "http/pendra/url_pattern.h"
#include "strings/utf8.h"

namespace Pendra {
namespace {

// What the arguments lack for a request to be built from them: a header
// entry without name or value, body bytes or statuses announced without a
// pointer to them. Such calls give the missing-argument code, nothing stored.
bool Incomplete(const PNHeaderList* headers, const PNBody* body, const PNStatusList* allowedStatus) {
    if (headers != nullptr && headers->items != nullptr) {
        for (uint32_t i = 0; i < headers->count; ++i) {
            if (headers->items[i].name == nullptr || headers->items[i].value == nullptr) return true;
        }
    }
    if (body != nullptr && body->data == nullptr && body->size != 0) return true;
    if (allowedStatus != nullptr && allowedStatus->items == nullptr && allowedStatus->count != 0) return true;
    return false;
}

// Measured on the caller's arguments before anything is copied: a request
// beyond the bounds costs no more than the bounds to refuse.
bool WithinBounds(const char* url, const PNHeaderList* headers) {
    size_t headerCount = 0;
    size_t headerBytes = 0;
    if (headers != nullptr && headers->items != nullptr) {
        headerCount = headers->count;
        for (uint32_t i = 0;
             i < headers->count && headerCount <= PN_MOST_HEADERS && headerBytes <= PN_MOST_HEADER_BYTES; ++i) {
            headerBytes += strnlen(headers->items[i].name, PN_MOST_HEADER_BYTES + 1) +
                           strnlen(headers->items[i].value, PN_MOST_HEADER_BYTES + 1);
        }
    }
    return !BoundsBreach(strnlen(url, PN_MOST_URL_BYTES + 1), headerCount, headerBytes);
}

Request BuildRequest(const char* queue, int32_t type, const char* url, const PNHeaderList* headers,
                     const PNBody* body, const PNStatusList* allowedStatus) {
    Request request;
    Common::NewGuid(request.id, 0);
    request.queue = Strings::ToUtf16(queue);
    request.type = type;
    request.url = Strings::ToUtf16(url);
    if (body != nullptr && body->size != 0) {
        const auto* bytes = static_cast<const uint8_t*>(body->data);
        request.body.assign(bytes, bytes + body->size);
    }
    if (allowedStatus == nullptr) {
        request.allowedStatus = {200, 201, 204};
    } else if (allowedStatus->count != 0) {
        request.allowedStatus.assign(allowedStatus->items, allowedStatus->items + allowedStatus->count);
    }
    request.creationTime = Common::DateTime::Now();
    if (headers != nullptr && headers->items != nullptr) {
        for (uint32_t i = 0; i < headers->count; ++i) {
            request.headers[headers->items[i].name] = headers->items[i].value;  // a later entry wins
        }
    }
    return request;
}

}  // namespace

int32_t SubmitRequest(PNManager& manager, const char* queue, int32_t type, const char* url,
                      const PNHeaderList* headers, const PNBody* body, const PNStatusList* allowedStatus) noexcept {
    try {
        if (!MatchesUrlPattern(url)) return PN_ERROR_BAD_URL;
        if (Incomplete(headers, body, allowedStatus)) return PN_ERROR_MISSING_ARGUMENT;
        if (!WithinBounds(url, headers)) return PN_ERROR_QUEUE_REQUEST;
        // Headers the store would give back changed are refused by the store,
        // before it writes.
        manager.QueueRequest(BuildRequest(queue, type, url, headers, body, allowedStatus));
        return PN_OK;
    } catch (...) {
        // Not taken: the store kept nothing of it, unless the disk failed
        // while the write was completed or undone (the header says so).
        return PN_ERROR_QUEUE_REQUEST;
    }
}

}  // namespace Pendra
