/*
 * Turns a request into one call of the host's send callback and judges the answer. Attempt builds
 * a C record of borrowed pointers, makes the call and returns the outcome as a value; Execute runs
 * Attempt and turns a refusal into an exception.
 */
#include "http/pendra/request_executor.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "common/error.h"
#include "http/pendra/request.h"
#include "strings/utf8.h"

namespace Pendra {

int32_t MethodFromType(int32_t type) noexcept {
    switch (type) {
        case 1: return PN_METHOD_TYPE1;
        case 2: return PN_METHOD_TYPE2;
        case 3: return PN_METHOD_TYPE3;
        default: return PN_METHOD_DEFAULT;
    }
}

DeliveryManager::RequestExecutor::Outcome DeliveryManager::RequestExecutor::Attempt(const Request& request) const {
    // Everything the record points at lives until the callback has returned.
    std::vector<PNHeader> headers;
    headers.reserve(request.headers.size());
    // The items point into the request's own map, not at copies, so the request must stay
    // unchanged until the call returns.
    for (const auto& [name, value] : request.headers) headers.push_back(PNHeader{name.c_str(), value.c_str()});
    const std::string url = Strings::ToUtf8(request.url);
    const std::string queueName = Strings::ToUtf8(request.queue);

    PNHttpRequest record{};
    record.method = MethodFromType(request.type);
    record.url = url.c_str();
    // An empty list goes out as a null pointer with count 0, not as whatever data() gives for an
    // empty vector.
    record.headers.items = headers.empty() ? nullptr : headers.data();
    record.headers.count = static_cast<uint32_t>(headers.size());
    record.body.data = request.body.empty() ? nullptr : request.body.data();
    record.body.size = static_cast<uint32_t>(request.body.size());

    Outcome outcome;
    if (sendEx != nullptr) {
        const std::string id = Common::GuidToString(request.id);
        PNSendOutcome reported{};
        reported.size = sizeof reported;
        outcome.status = sendEx(context, &record, queueName.c_str(), id.c_str(), &reported);
        outcome.action = reported.action;
        outcome.retryAfterMs = reported.retryAfterMs;
        // The callback may have left no NUL: the text ends with the array.
        outcome.detail.assign(reported.detail, strnlen(reported.detail, sizeof reported.detail - 1));
    } else {
        outcome.status = send(context, &record, queueName.c_str());
    }
    const auto& allowed = request.allowedStatus;
    // After the plain callback the action still has its default, so the status alone decides; an
    // empty allowed list accepts no status.
    outcome.accepted = outcome.action == PN_OUTCOME_STATUS &&
                       std::find(allowed.begin(), allowed.end(), outcome.status) != allowed.end();
    return outcome;
}

void DeliveryManager::RequestExecutor::Execute(const Request& request) const {
    const Outcome outcome = Attempt(request);
    if (outcome.accepted) return;
    // The status fills the low bits of the code: 503 (0x1F7) gives 0x2B901F7.
    Common::ThrowError(0x2B90000u | static_cast<uint32_t>(outcome.status), "Unexpected response received",
                       PN_SITE);
}

}  // namespace Pendra
