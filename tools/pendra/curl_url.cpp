/*
 * Reads, rewrites and masks URLs through libcurl's own parser, so that what is stored or logged
 * follows the rules libcurl applies when it sends. Parsed handles sit in smart pointers, and
 * strings that libcurl hands out go back through curl_free. The functions share no state and do
 * not call each other.
 */
#include "curl_url.h"

#include <curl/curl.h>

#include <cstring>
#include <memory>
#include <new>

#include "http_rules.h"

namespace PendraTool {

bool NormalizeUrl(const std::string& url, const std::vector<std::string>& queries, std::string& stored) {
    const std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> parsed(curl_url(), curl_url_cleanup);
    char* scheme = nullptr;
    char* full = nullptr;
    bool ok = parsed && curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), CURLU_GUESS_SCHEME) == CURLUE_OK &&
              curl_url_get(parsed.get(), CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
              (std::strcmp(scheme, "http") == 0 || std::strcmp(scheme, "https") == 0);
    for (const std::string& query : queries) {
        ok = ok && curl_url_set(parsed.get(), CURLUPART_QUERY, query.c_str(), CURLU_APPENDQUERY) == CURLUE_OK;
    }
    ok = ok && curl_url_get(parsed.get(), CURLUPART_URL, &full, 0) == CURLUE_OK;
    // A query added as it is may hold what no URL can (a space, say).
    ok = ok && (queries.empty() || curl_url_set(parsed.get(), CURLUPART_URL, full, 0) == CURLUE_OK);
    if (ok) stored = full;
    curl_free(full);
    curl_free(scheme);
    return ok;
}

std::string EscapeForUrl(std::string_view text) {
    const std::unique_ptr<char, decltype(&curl_free)> escaped(
        curl_easy_escape(nullptr, text.data(), static_cast<int>(text.size())), curl_free);
    // Null means libcurl could not build the string, and constructing a std::string from null
    // would be undefined.
    if (!escaped) throw std::bad_alloc();
    return escaped.get();
}

std::string UrlForLog(const char* url, bool showQuery) {
    const std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> parsed(curl_url(), curl_url_cleanup);
    // No scheme is guessed here, so "h/x" fails to parse. The fixed text is returned instead of
    // the input, which may hold a password.
    if (!parsed || curl_url_set(parsed.get(), CURLUPART_URL, url, CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
        return "(a URL that cannot be read)";
    }
    const auto part = [&parsed](CURLUPart which) {
        char* text = nullptr;
        std::string value;
        if (curl_url_get(parsed.get(), which, &text, 0) == CURLUE_OK && text != nullptr) value = text;
        curl_free(text);
        return value;
    };
    bool ok = true;
    if (!part(CURLUPART_USER).empty() || !part(CURLUPART_PASSWORD).empty() || !part(CURLUPART_OPTIONS).empty()) {
        ok = curl_url_set(parsed.get(), CURLUPART_PASSWORD, nullptr, 0) == CURLUE_OK &&
             curl_url_set(parsed.get(), CURLUPART_OPTIONS, nullptr, 0) == CURLUE_OK &&
             curl_url_set(parsed.get(), CURLUPART_USER, "***", 0) == CURLUE_OK;
    }
    if (!showQuery) {
        std::string query = part(CURLUPART_QUERY);
        if (!query.empty()) {
            std::string hidden;
            // An item without '=' is masked whole, since it may itself be the value; otherwise the
            // name stays readable.
            for (std::string_view rest = query; !rest.empty();) {
                const size_t amp = rest.find('&');
                const std::string_view item = rest.substr(0, amp);
                rest.remove_prefix(amp == rest.npos ? rest.size() : amp + 1);
                if (!hidden.empty()) hidden += '&';
                const size_t equals = item.find('=');
                hidden += equals == item.npos ? std::string("***") : std::string(item.substr(0, equals)) + "=***";
            }
            ok = ok && curl_url_set(parsed.get(), CURLUPART_QUERY, hidden.c_str(), 0) == CURLUE_OK;
        }
        if (!part(CURLUPART_FRAGMENT).empty()) {
            ok = ok && curl_url_set(parsed.get(), CURLUPART_FRAGMENT, "***", 0) == CURLUE_OK;
        }
    }
    // If any replacement failed, the handle may still hold a secret, so its URL is not used.
    const std::string shown = ok ? part(CURLUPART_URL) : std::string();
    return shown.empty() ? "(a URL that cannot be read)" : shown;
}

}  // namespace PendraTool
