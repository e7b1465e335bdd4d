// Differential: MatchesUrlPattern against std::regex_match with the pattern
// text, on inputs short enough for std::regex's recursion; longer inputs
// still run through the scan.
#include <cstdint>
#include <regex>
#include <string>

#include "fuzz_check.h"
#include "http/pendra/url_pattern.h"

namespace {

// std::regex backtracks quadratically on this pattern and recurses per byte.
constexpr size_t kLongestCompared = 256;

const std::regex& Reference() {
    static const std::regex pattern(Pendra::urlPattern, std::regex_constants::ECMAScript);
    return pattern;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string url = Fuzz::Text(data, size);
    const bool matches = Pendra::MatchesUrlPattern(url);
    if (size <= kLongestCompared) {
        Fuzz::Require(matches == std::regex_match(url, Reference()), "the scan and std::regex disagree");
    }
    return 0;
}
