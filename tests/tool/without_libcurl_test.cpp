// What `pendra add` does without loading libcurl, held to libcurl's own
// answers: the URLs it stores as they are are exactly URLs libcurl writes
// back unchanged (a table of near misses, and many URLs built from parts),
// and the values of its Pendra-Transfer header are encoded as libcurl
// encodes them.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "curl_url.h"
#include "http_rules.h"
#include "plain_url.h"

namespace {

// libcurl's form of the URL, or "(refused)".
std::string AsLibcurlWrites(const std::string& url) {
    std::string stored;
    return PendraTool::NormalizeUrl(url, {}, stored) ? stored : "(refused)";
}

TEST(PlainUrl, TakesOnlyWhatLibcurlLeavesAsItIs) {
    struct Case {
        const char* url;
        bool plain;
    };
    const Case cases[] = {
        {"http://127.0.0.1:9/", true},
        {"https://example.com/orders?id=7&x=%2F", true},
        {"http://a-b.example/p/a//b/..x/.y/!$&'()*+,;=:@-._~", true},
        {"http://localhost:65535/?a=b?c/d", true},
        {"http://xn--bcher-kva.example/%41", true},
        {"http://example.com", false},            // libcurl adds the '/'
        {"http://Example.com/", false},           // upper case
        {"HTTP://example.com/", false},
        {"http://example.com:0080/", false},      // libcurl writes 80
        {"http://example.com:65536/", false},     // refused
        {"http://example.com:0/", false},
        {"http://example.com:/", false},          // libcurl drops the ':'
        {"http://127.1/", false},                 // libcurl writes 127.0.0.1
        {"http://0x7f.0.0.1/", false},
        {"http://1.2.3/", false},
        {"http://010.0.0.1/", false},
        {"http://256.0.0.1/", false},
        {"http://a.b/x/../y", false},             // dot segments go
        {"http://a.b/x/./y", false},
        {"http://a.b/x/%2e%2E/y", false},
        {"http://a.b/..", false},
        {"http://a.b/p#frag", false},
        {"http://a.b/p?", false},                 // libcurl drops the '?'

        {"http://user:pw@a.b/", false},
        {"http://a.b/%zz", false},
        {"http://a.b/a b", false},
        {"http://a.b/[x]", false},
        {"http://[::1]:9/", false},
        {"ftp://a.b/", false},
        {"a.b/x", false},                         // libcurl guesses http://
        {"http://a..b/", false},
        {"http://a.b./", false},
        {"http://é.example/", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url);
        EXPECT_EQ(PendraTool::IsPlainUrl(c.url), c.plain);
        if (c.plain) {
            EXPECT_EQ(AsLibcurlWrites(c.url), c.url);
        }
    }
}

TEST(PlainUrl, EveryUrlTakenFromManyBuiltOfPartsIsOneLibcurlLeavesAsItIs) {
    const std::vector<std::string> schemes = {"http://", "https://", "Http://"};
    const std::vector<std::string> hosts = {"example.com", "a-1.b", "127.0.0.1", "10.0.0.255", "127.1", "1.2.3.4.5",
                                            "0x7f.1", "01.2.3.4", "host", "9host.example", "Host.example", "a..b"};
    const std::vector<std::string> ports = {"", ":1", ":80", ":65535", ":65536", ":080", ":0", ":"};
    const std::vector<std::string> pieces = {"a", "Z9", "-._~", "%41", "%e2%82%ac", ".", "..", "%2e", "%", "!$&'()*+",
                                             ",;=:@", " ", "?", "#", "[", "|", "%zz", "\\"};
    std::mt19937 random(20261225);
    const auto pick = [&random](const std::vector<std::string>& from) {
        return from[std::uniform_int_distribution<size_t>(0, from.size() - 1)(random)];
    };
    const auto some = [&](int most) { return std::uniform_int_distribution<int>(0, most)(random); };
    int taken = 0;
    for (int i = 0; i < 50000; ++i) {
        std::string url = pick(schemes) + pick(hosts) + pick(ports);
        for (int s = some(4); s > 0; --s) {
            url += '/';
            for (int p = some(2); p > 0; --p) url += pick(pieces);
        }
        if (some(1) == 1) {
            url += '?';
            for (int p = some(3); p > 0; --p) url += pick(pieces) + (some(1) == 1 ? "=" : "&");
        }
        if (!PendraTool::IsPlainUrl(url)) continue;
        ++taken;
        ASSERT_EQ(AsLibcurlWrites(url), url);
    }
    EXPECT_GT(taken, 1000);  // many of the URLs looked at are taken
}

TEST(TransferHeader, ValuesAreEncodedAsLibcurlEncodesAndReadBackWhole) {
    std::string every;
    for (int b = 1; b < 256; ++b) every += static_cast<char>(b);
    for (const std::string& user : {std::string("plain"), std::string("u s:p%w/\xc3\xa9"), every}) {
        SCOPED_TRACE(user);
        PendraTool::Transfer transfer;
        transfer.user = user;
        transfer.caCert = "/etc/ssl/" + user;
        const std::string text = PendraTool::FormatTransfer(transfer);
        EXPECT_EQ(text, "cacert=" + PendraTool::EscapeForUrl(transfer.caCert) + " user=" + PendraTool::EscapeForUrl(user));
        PendraTool::Transfer read;
        std::string why;
        ASSERT_TRUE(PendraTool::ParseTransfer(text, read, &why)) << why;
        EXPECT_EQ(read, transfer);
    }
    // A '%' that does not begin an escape reads as itself, as libcurl reads it.
    PendraTool::Transfer read;
    std::string why;
    ASSERT_TRUE(PendraTool::ParseTransfer("user=a%zz%4", read, &why)) << why;
    EXPECT_EQ(read.user, "a%zz%4");
}

}  // namespace
