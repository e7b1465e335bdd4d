// The URLs that `pendra add` stores without asking libcurl: those that
// libcurl's parser reads and writes back byte for byte, told apart without
// loading libcurl (about 40 shared libraries, 10 ms of every process).
// Anything else is left to libcurl; the tool tests hold this test to
// libcurl's answer.
#pragma once

#include <string_view>

namespace PendraTool {

// True when `url` has this form: "http://" or "https://"; a host name of
// lower-case letters, digits and '-' in dot-separated labels (one of which
// begins with a letter), or an IPv4 address in dotted decimal without
// leading zeros; an optional port from 1 to 65535 without leading zeros; a
// path that begins with '/' and holds no segment of dots only; an optional
// query that is not empty; no user information and no fragment; path and
// query only of letters, digits, "-._~!$&'()*+,;=:@/" ('?' too in the
// query) and "%XX". False for any other text, which may be a good URL all
// the same.
bool IsPlainUrl(std::string_view url);

}  // namespace PendraTool
