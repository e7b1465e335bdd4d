// The decoders of the stored "headers" and "allowedStatus" texts: arbitrary
// text must decode without harm, decoded maps and lists must survive being
// encoded and decoded again, and the status reader must agree with a
// reference written from the documented rule.
#include <fuzzer/FuzzedDataProvider.h>

#include <cctype>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/error.h"
#include "fuzz_check.h"
#include "http/pendra/sqlite_storage.h"
#include "strings/utf8.h"

namespace {

bool AllUtf8(const std::map<std::string, std::string>& headers) {
    for (const auto& [name, value] : headers) {
        if (!Fuzz::IsPlainUtf8(name) || !Fuzz::IsPlainUtf8(value)) return false;
    }
    return true;
}

// Each piece between commas read as strtol reads a decimal: blanks, a sign,
// digits, anything after them ignored; no digits or outside 32 bits fails.
std::optional<std::vector<int32_t>> ReferenceStatuses(const std::string& text) {
    std::vector<int32_t> statuses;
    if (text.empty()) return statuses;
    size_t at = 0;
    for (;;) {
        size_t p = at;
        while (p < text.size() && std::isspace(static_cast<unsigned char>(text[p])) != 0 && text[p] != ',') ++p;
        bool negative = false;
        if (p < text.size() && (text[p] == '+' || text[p] == '-')) negative = text[p++] == '-';
        int64_t value = 0;
        size_t digits = 0;
        for (; p < text.size() && text[p] >= '0' && text[p] <= '9'; ++p, ++digits) {
            if (value <= int64_t{1} << 32) value = value * 10 + (text[p] - '0');
        }
        if (negative) value = -value;
        if (digits == 0 || value < INT32_MIN || value > INT32_MAX) return std::nullopt;
        statuses.push_back(static_cast<int32_t>(value));
        const size_t comma = text.find(',', at);
        if (comma == std::string::npos) return statuses;
        at = comma + 1;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text = Fuzz::Text(data, size);

    // Headers: any text gives some map; a map of UTF-8 texts comes back whole.
    const std::map<std::string, std::string> headers = Pendra::DecodeHeaders(text);
    if (AllUtf8(headers)) {
        Fuzz::Require(Pendra::DecodeHeaders(Pendra::EncodeHeaders(headers)) == headers,
                      "decoded headers do not survive encoding");
    }
    FuzzedDataProvider input(data, size);
    std::map<std::string, std::string> built;
    for (size_t n = input.ConsumeIntegralInRange<size_t>(0, 6); n > 0; --n) {
        const std::string name = input.ConsumeRandomLengthString(24);
        built[name] = input.ConsumeRandomLengthString(48);
    }
    if (AllUtf8(built)) {
        Fuzz::Require(Pendra::DecodeHeaders(Pendra::EncodeHeaders(built)) == built, "headers do not survive the store");
    }

    // Statuses: the reader against the reference, and lists written and read.
    const std::optional<std::vector<int32_t>> expected = ReferenceStatuses(text);
    try {
        const std::vector<int32_t> statuses = Pendra::DecodeAllowedStatus(text);
        Fuzz::Require(expected.has_value() && statuses == *expected, "statuses differ from the reference");
        Fuzz::Require(Pendra::DecodeAllowedStatus(Pendra::EncodeAllowedStatus(statuses)) == statuses,
                      "decoded statuses do not survive encoding");
    } catch (const Common::Error& error) {
        Fuzz::Require(!expected.has_value(), "a readable status list was refused");
        Fuzz::Require(error.GetCode() == 0x2B90006, "statuses refused with another code");
    }
    std::vector<int32_t> list;
    while (input.remaining_bytes() >= sizeof(int32_t) && list.size() < 16) list.push_back(input.ConsumeIntegral<int32_t>());
    Fuzz::Require(Pendra::DecodeAllowedStatus(Pendra::EncodeAllowedStatus(list)) == list, "statuses do not survive the store");
    return 0;
}
