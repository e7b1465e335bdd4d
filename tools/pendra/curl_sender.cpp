#include "curl_sender.h"

#include <curl/curl.h>
#include <curl/header.h>
#include <strings.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string_view>
#include <vector>

#include "http_rules.h"

namespace PendraTool {

namespace {

// One easy handle per thread, reset between attempts so that nothing of one
// request leaks into the next, while its connection cache survives.
class EasyHandle {
public:
    EasyHandle() : handle(curl_easy_init()) {}
    ~EasyHandle() { curl_easy_cleanup(handle); }
    EasyHandle(const EasyHandle&) = delete;
    EasyHandle& operator=(const EasyHandle&) = delete;

    CURL* Fresh() {
        if (handle != nullptr) curl_easy_reset(handle);
        return handle;
    }

private:
    CURL* const handle;
};

class HeaderLines {
public:
    HeaderLines() = default;
    ~HeaderLines() { curl_slist_free_all(list); }
    HeaderLines(const HeaderLines&) = delete;
    HeaderLines& operator=(const HeaderLines&) = delete;

    // Appends at the kept tail: curl_slist_append walks the whole list on
    // each call, which makes n headers cost n^2. The list is libcurl's
    // public struct, freed by curl_slist_free_all with free().
    bool Add(const std::string& line) {
        auto* item = static_cast<curl_slist*>(std::malloc(sizeof(curl_slist)));
        char* data = strdup(line.c_str());
        if (item == nullptr || data == nullptr) {
            std::free(item);
            std::free(data);
            return false;
        }
        *item = curl_slist{data, nullptr};
        (tail == nullptr ? list : tail->next) = item;
        tail = item;
        return true;
    }
    curl_slist* get() const { return list; }

private:
    curl_slist* list = nullptr;
    curl_slist* tail = nullptr;
};

// An absolute http:// or https:// URL, the scheme in any case: libcurl
// would guess a scheme for anything else (a row another program wrote with
// the URL "12345" would go to http://12345/).
bool IsHttpUrl(std::string_view url) {
    for (const std::string_view scheme : {std::string_view("http://"), std::string_view("https://")}) {
        if (url.size() > scheme.size() && strncasecmp(url.data(), scheme.data(), scheme.size()) == 0) return true;
    }
    return false;
}

size_t Discard(char*, size_t size, size_t count, void*) { return size * count; }

// Retry-After as seconds from now: a number of seconds, or an HTTP date
// (a date past is now); -1 when it is neither.
int64_t RetryAfterSeconds(const char* value) {
    while (*value == ' ' || *value == '\t') ++value;
    if (*value >= '0' && *value <= '9') {
        char* end = nullptr;
        errno = 0;
        const long long seconds = std::strtoll(value, &end, 10);
        while (*end == ' ' || *end == '\t') ++end;
        return *end == '\0' && errno == 0 ? seconds : -1;
    }
    const time_t date = curl_getdate(value, nullptr);
    if (date == -1) return -1;
    return std::max<int64_t>(0, static_cast<int64_t>(date) - static_cast<int64_t>(std::time(nullptr)));
}

// Fills `lines` from the record, finds the method, the statuses that
// deliver it and how it is sent; false with attempt.failure set when the
// record cannot be sent as it stands.
bool Prepare(const PNHttpRequest& request, HeaderLines& lines, Attempt& attempt, std::vector<int32_t>& accept,
             Transfer& transfer) {
    std::string_view methodValue;
    accept.assign(std::begin(defaultAccept), std::end(defaultAccept));
    bool hasExpect = false;
    for (uint32_t i = 0; i < request.headers.count; ++i) {
        const std::string_view name = request.headers.items[i].name;
        const std::string_view value = request.headers.items[i].value;
        if (!IsToken(name)) {
            attempt.failure = "header name '" + std::string(name) + "' is not an HTTP token";
            return false;
        }
        if (!IsFieldValue(value)) {
            attempt.failure = "header " + std::string(name) + " holds CR or LF";
            return false;
        }
        if (SameName(name, methodHeader)) {
            methodValue = value;
            continue;
        }
        if (SameName(name, acceptHeader)) {
            if (!ParseStatusList(value, accept)) {
                attempt.failure = std::string("header ") + acceptHeader + " does not hold a list of statuses";
                return false;
            }
            continue;
        }
        if (SameName(name, transferHeader)) {
            if (!ParseTransfer(value, transfer, &attempt.failure)) return false;
            continue;
        }
        hasExpect = hasExpect || SameName(name, "Expect");
        // "Name;" is libcurl's spelling of a header with an empty value.
        const std::string line = value.empty() ? std::string(name) + ";" : std::string(name) + ": " + std::string(value);
        if (!lines.Add(line)) {
            attempt.failure = "out of memory";
            return false;
        }
    }
    // "Name:" keeps libcurl from adding a header of its own by that name.
    for (const std::string& name : transfer.omit) {
        hasExpect = hasExpect || SameName(name, "Expect");
        if (!lines.Add(name + ":")) {
            attempt.failure = "out of memory";
            return false;
        }
    }
    // A body waits for no "100 Continue": the receiver takes it or not.
    if (!hasExpect && !lines.Add("Expect:")) {
        attempt.failure = "out of memory";
        return false;
    }
    attempt.method = MethodOfCode(request.method, methodValue, &attempt.failure);
    return !attempt.method.empty();
}

}  // namespace

CurlGlobal::CurlGlobal() { curl_global_init(CURL_GLOBAL_DEFAULT); }
CurlGlobal::~CurlGlobal() { curl_global_cleanup(); }

Attempt CurlSender::Send(const PNHttpRequest& request) const {
    // The attempt's time bound covers its preparation too.
    const auto start = std::chrono::steady_clock::now();
    Attempt attempt;
    attempt.url = UrlForLog(request.url, limits.logQuery);
    if (!IsHttpUrl(request.url)) {
        attempt.failure = "the URL is not an absolute http:// or https:// URL";
        attempt.unsendable = true;
        return attempt;
    }
    HeaderLines lines;
    std::vector<int32_t> accept;
    Transfer transfer;
    if (!Prepare(request, lines, attempt, accept, transfer)) return attempt;
    const long maxTimeMs = transfer.maxTimeMs > 0 ? transfer.maxTimeMs : limits.maxTimeMs;
    long leftMs = 0;
    if (maxTimeMs > 0) {
        const auto spent =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
        leftMs = maxTimeMs - static_cast<long>(spent.count());
        if (leftMs <= 0) {
            attempt.failure = "the time allowed ran out while the request was prepared";
            attempt.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            return attempt;
        }
    }
    thread_local EasyHandle easy;
    CURL* const curl = easy.Fresh();
    if (curl == nullptr) {
        attempt.failure = "libcurl has no handle";
        return attempt;
    }
    char errorText[CURL_ERROR_SIZE] = "";
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errorText);
    curl_easy_setopt(curl, CURLOPT_URL, request.url);
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS,
                     transfer.connectTimeoutMs > 0 ? transfer.connectTimeoutMs : limits.connectTimeoutMs);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, leftMs);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, Discard);
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, lines.get());
    if (transfer.location) {
        // curl's own rules: at most 50 hops; after 301, 302 and 303 a POST
        // becomes a GET; credentials go to the first host only.
        curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
        curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 50L);
        curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    }
    if (transfer.insecure) {
        curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 0L);
        curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 0L);
    }
    if (!transfer.caCert.empty()) curl_easy_setopt(curl, CURLOPT_CAINFO, transfer.caCert.c_str());
    if (transfer.compressed) curl_easy_setopt(curl, CURLOPT_ACCEPT_ENCODING, "");
    if (!transfer.user.empty()) curl_easy_setopt(curl, CURLOPT_USERPWD, transfer.user.c_str());

    const std::string& method = attempt.method;
    const bool hasBody = request.body.size > 0;
    if (method == "HEAD") {
        curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
    } else if (hasBody || (!transfer.noBody && (method == "POST" || method == "PUT" || method == "PATCH"))) {
        // libcurl's POST mode sends the bytes as they are, with their length;
        // another method name goes on the request line.
        curl_easy_setopt(curl, CURLOPT_POST, 1L);
        curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size));
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, hasBody ? request.body.data : "");
        if (method != "POST") curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
    } else if (method != "GET") {
        curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
    }

    const CURLcode code = curl_easy_perform(curl);
    attempt.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    attempt.status = static_cast<int32_t>(status);
    curl_header* retryAfter = nullptr;
    if (code == CURLE_OK && curl_easy_header(curl, "Retry-After", 0, CURLH_HEADER, -1, &retryAfter) == CURLHE_OK) {
        attempt.retryAfterSeconds = RetryAfterSeconds(retryAfter->value);
    }
    if (code != CURLE_OK) attempt.failure = *errorText != '\0' ? errorText : curl_easy_strerror(code);
    attempt.accepted = attempt.failure.empty() && std::find(accept.begin(), accept.end(), attempt.status) != accept.end();
    return attempt;
}

}  // namespace PendraTool
