#include "http/pendra/url_pattern.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <cstdint>
#include <random>
// g++ 12 under the sanitizers warns falsely about std::function inside the
// regex compiler.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <regex>
#pragma GCC diagnostic pop
#include <string>
#include <string_view>

namespace {

// The reference: the expression as std::regex reads it, compiled once per
// test process.
const std::regex& ReferencePattern() {
    static const std::regex pattern(Pendra::urlPattern, std::regex_constants::ECMAScript);
    return pattern;
}

std::string Printable(std::string_view bytes) {
    static constexpr char hex[] = "0123456789abcdef";
    std::string text = "\"";
    for (const char c : bytes) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte >= 0x20 && byte < 0x7f && c != '"' && c != '\\') {
            text += c;
        } else {
            text += "\\x";
            text += hex[byte >> 4];
            text += hex[byte & 0xf];
        }
    }
    return text + "\"";
}

// Compares the matcher with std::regex over many URLs and reports the first
// disagreement with the count of all of them.
class Comparison {
public:
    void Check(const std::string& url) {
        ++checked;
        const bool expected = std::regex_match(url, match, ReferencePattern());
        accepted += expected;
        if (Pendra::MatchesUrlPattern(url) == expected) return;
        if (mismatches++ == 0) firstMismatch = Printable(url) + (expected ? " should match" : " should not match");
    }

    // Every string `prefix` + t, where t is any string over `alphabet` of at
    // most `maxTail` bytes.
    void CheckAllTails(std::string prefix, std::string_view alphabet, size_t maxTail) {
        Check(prefix);
        if (maxTail == 0) return;
        prefix.push_back('\0');
        for (const char c : alphabet) {
            prefix.back() = c;
            CheckAllTails(prefix, alphabet, maxTail - 1);
        }
    }

    // Both answers must occur, or the comparison proves little.
    void ExpectAgreement() const {
        EXPECT_EQ(mismatches, 0u) << "first of " << mismatches << " disagreements: " << firstMismatch;
        EXPECT_GT(accepted, 0u);
        EXPECT_LT(accepted, checked);
    }

private:
    std::smatch match;
    size_t checked = 0;
    size_t accepted = 0;
    size_t mismatches = 0;
    std::string firstMismatch;
};

using namespace std::string_literals;

#if defined(__SANITIZE_THREAD__)
// ThreadSanitizer slows std::regex down threefold and has nothing to find in
// single-threaded matching, so its builds compare fewer strings.
constexpr size_t reduction = 1;
#else
constexpr size_t reduction = 0;
#endif

// The bytes that steer the expression: its separators, scheme letters, a
// digit, and the line breaks the dot does not match.
const std::string coreAlphabet = "/:@hps1\r\n";
// Adds a byte of no special meaning, NUL and bytes from 0x80, which std::regex
// sees as negative chars.
const std::string wideAlphabet = coreAlphabet + "."s + '\0' + '\x80' + '\xff';

struct UrlCase {
    const char* what;
    std::string url;
    bool matches;
};

TEST(UrlPattern, DecidesTypicalAndBoundaryUrls) {
    const UrlCase cases[] = {
        {"empty", "", false},
        {"slash without at-sign", "/x", false},
        {"colon without at-sign", ":x", false},
        {"slash, at-sign, nothing after", "/@", false},
        {"at-sign followed by a slash", "/@/x", false},
        {"at-sign followed by a colon", ":a@:80", false},
        {"slash, at-sign, host", "/@h", true},
        {"colon, user, at-sign, host", ":user@host", true},
        {"host only", "example.com", true},
        {"host and port", "example.com:8080", true},
        {"user before an at-sign", "user:secret@example.com/path", true},
        {"https with all parts", "https://user@example.com:443/a/b?q=1#f", true},
        {"http", "http://example.com", true},
        {"other scheme", "ftp://example.com/file", true},
        {"no scheme, path", "example.com/index.html", true},
        {"one byte", "h", true},
        {"scheme alone", "http://", true},
        {"line break inside the host", "http://a\nb/c", true},
        {"line break inside the host after https", "https://a\rb", true},
        {"line break after a path slash", "http://a/b\nc", false},
        {"line break after another scheme", "ftp://a\nb", false},
        {"line break in the host after user info", "/u@a\rb", true},
        {"line break before the at-sign", "/u\n@a", false},
        {"line break only", "\n", true},
        {"NUL and high bytes as host", "\0\x80\xff"s, true},
    };
    for (const UrlCase& c : cases) {
        EXPECT_EQ(Pendra::MatchesUrlPattern(c.url), c.matches) << c.what << ": " << Printable(c.url);
        // The table itself must agree with the expression.
        EXPECT_EQ(std::regex_match(c.url, ReferencePattern()), c.matches) << c.what << ": " << Printable(c.url);
    }
}

// Each first byte is a test of its own so that the work spreads over test
// processes. Together they cover every string of at most six bytes over the
// core alphabet and of at most five over the wide one (one less of each under
// ThreadSanitizer).
std::string ByteName(const testing::TestParamInfo<char>& info) {
    return "Byte" + std::to_string(static_cast<unsigned char>(info.param));
}

class UrlPatternCoreStrings : public testing::TestWithParam<char> {};

TEST_P(UrlPatternCoreStrings, AgreeWithRegex) {
    Comparison comparison;
    comparison.CheckAllTails(std::string(1, GetParam()), coreAlphabet, 5 - reduction);
    comparison.ExpectAgreement();
}

INSTANTIATE_TEST_SUITE_P(All, UrlPatternCoreStrings, testing::ValuesIn(coreAlphabet), ByteName);

class UrlPatternWideStrings : public testing::TestWithParam<char> {};

TEST_P(UrlPatternWideStrings, AgreeWithRegex) {
    Comparison comparison;
    comparison.CheckAllTails(std::string(1, GetParam()), wideAlphabet, 4 - reduction);
    comparison.ExpectAgreement();
}

INSTANTIATE_TEST_SUITE_P(All, UrlPatternWideStrings, testing::ValuesIn(wideAlphabet), ByteName);

// The alphabets above cannot spell a scheme, so schemes and near misses are
// given as prefixes.
TEST(UrlPattern, AgreesWithRegexAfterSchemes) {
    Comparison comparison;
    for (const char* prefix : {"http://", "https://", "http:/", "https:", "httpx://", "ftp://"}) {
        comparison.CheckAllTails(prefix, coreAlphabet, 4 - reduction);
    }
    comparison.ExpectAgreement();
}

// Random strings built from the bytes and schemes above. Line breaks are
// rare or absent in most of them: a URL with many of them is almost always
// rejected early and would test little.
std::string RandomUrl(std::mt19937& random, size_t length) {
    static const std::string pieces[] = {"http://", "https://", "/", ":",  "@",  "h",   "p",
                                         "s",       "1",        ".", "\r", "\n", "\0"s, "\x80"};
    std::uniform_int_distribution<size_t> ordinaryPiece(0, 9);
    std::uniform_int_distribution<size_t> specialPiece(10, 13);
    const size_t oneIn = std::uniform_int_distribution<size_t>(1, 4)(random) == 1 ? 0 : (length / 2 + 2);
    std::string url;
    while (url.size() < length) {
        const bool special = oneIn != 0 && std::uniform_int_distribution<size_t>(0, oneIn - 1)(random) == 0;
        url += pieces[special ? specialPiece(random) : ordinaryPiece(random)];
    }
    return url;
}

// Seven bytes, the length the exhaustive tests stop short of.
TEST(UrlPattern, AgreesWithRegexOnRandomSevenByteStrings) {
    std::mt19937 random(7);
    std::uniform_int_distribution<size_t> byte(0, wideAlphabet.size() - 1);
    Comparison comparison;
    for (size_t i = 0; i < (120000 >> (2 * reduction)); ++i) {
        std::string url(7, '\0');
        for (char& c : url) c = wideAlphabet[byte(random)];
        comparison.Check(url);
    }
    comparison.ExpectAgreement();
}

// Longer ones, still short enough for std::regex's recursion (and its
// backtracking, quadratic on URLs without line breaks).
TEST(UrlPattern, AgreesWithRegexOnRandomLongStrings) {
    std::mt19937 random(256);
    std::uniform_int_distribution<size_t> length(8, 200);
    Comparison comparison;
    for (size_t i = 0; i < (1000 >> (2 * reduction)); ++i) comparison.Check(RandomUrl(random, length(random)));
    comparison.ExpectAgreement();
}

struct LongUrlJob {
    std::string url;
    bool matches = false;
};

void* MatchOnThread(void* argument) {
    auto* job = static_cast<LongUrlJob*>(argument);
    job->matches = Pendra::MatchesUrlPattern(job->url);
    return nullptr;
}

// Matches on a thread with a small stack: a matcher that recursed per byte
// would overflow it long before the end of a 1 MiB URL.
bool MatchOnSmallStack(const std::string& url) {
    constexpr size_t stackSize = 64 * 1024;
    LongUrlJob job{url};
    pthread_attr_t attributes;
    EXPECT_EQ(pthread_attr_init(&attributes), 0);
    EXPECT_EQ(pthread_attr_setstacksize(&attributes, stackSize), 0);
    pthread_t thread;
    const int created = pthread_create(&thread, &attributes, MatchOnThread, &job);
    pthread_attr_destroy(&attributes);
    EXPECT_EQ(created, 0);
    if (created != 0) return false;
    EXPECT_EQ(pthread_join(thread, nullptr), 0);
    return job.matches;
}

TEST(UrlPattern, MatchesMebibyteUrlsInConstantStack) {
    constexpr size_t mebibyte = 1024 * 1024;
    const std::string path(mebibyte, 'a');
    EXPECT_TRUE(MatchOnSmallStack("https://user@example.com:443/" + path));
    EXPECT_TRUE(MatchOnSmallStack("/" + path + "@h"));
    EXPECT_TRUE(MatchOnSmallStack("http://" + std::string(mebibyte, 'h') + "\n"));
    EXPECT_FALSE(MatchOnSmallStack("/" + path));
    EXPECT_FALSE(MatchOnSmallStack("/@/" + path + "\n"));
}

}  // namespace
