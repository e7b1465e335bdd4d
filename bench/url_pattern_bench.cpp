// Throughput of MatchesUrlPattern, beside std::regex on the URLs it survives.
// Built beside the suite by scripts/bench.sh; run from the repository root:
//
//   ./build/bench/bench/url_pattern_bench
#include <chrono>
#include <cstdio>
#include <regex>
#include <string>

#include "http/pendra/url_pattern.h"

namespace {

// Calls `match` on one URL `rounds` times and prints the mean cost. `rounds` must be above zero,
// as it divides the time.
template <typename Match>
void Measure(const char* what, const std::string& url, int rounds, Match match) {
    // Printing the sum keeps the results in use, so the calls cannot be dropped as dead code; it
    // should be either 0 or `rounds`.
    int accepted = 0;
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < rounds; ++i) accepted += match(url) ? 1 : 0;
    const std::chrono::duration<double, std::nano> spent = std::chrono::steady_clock::now() - start;
    // Bytes per nanosecond times 1000 is MB/s: 48 bytes in 96 ns is 0.5, so 500 MB/s.
    std::printf("%-10s %9zu bytes  %12.1f ns/call  %8.1f MB/s  (%d accepted)\n", what, url.size(),
                spent.count() / rounds, url.size() * rounds / spent.count() * 1e3, accepted);
}

}  // namespace

int main() {
    // Compiled once, outside the timing.
    const std::regex pattern(Pendra::urlPattern, std::regex_constants::ECMAScript);
    const auto scan = [](const std::string& url) { return Pendra::MatchesUrlPattern(url); };
    const auto regex = [&pattern](const std::string& url) { return std::regex_match(url, pattern); };

    const std::string typical = "https://user@example.com:8443/api/v1/items?id=42";
    const std::string rejected = "/" + std::string(200, 'a');
    Measure("scan", typical, 1000000, scan);
    Measure("regex", typical, 100000, regex);
    Measure("scan", rejected, 1000000, scan);
    Measure("regex", rejected, 1000, regex);
    // The 1 MiB URLs go to the scan alone.
    Measure("scan", "https://example.com/" + std::string(1 << 20, 'a'), 100, scan);
    Measure("scan", "/" + std::string(1 << 20, 'a'), 100, scan);
}
