// The place that raises an error: file, bare function name and line, plus a
// 64-bit identifier made of a per-file constant and the line.
#pragma once

#include <cstdint>

namespace Common {

struct ErrorSite {
    uint64_t siteId;
    const char* file;
    const char* function;
    uint32_t line;
};

// FNV-1a of the file path. The build maps __FILE__ to the path relative to
// the repository, so the constant is the same on every machine.
constexpr uint64_t FileConstant(const char* file) {
    uint64_t hash = 0xCBF29CE484222325ull;
    for (; *file != '\0'; ++file) {
        hash = (hash ^ static_cast<unsigned char>(*file)) * 0x100000001B3ull;
    }
    return hash;
}

constexpr ErrorSite MakeSite(const char* file, const char* function, uint32_t line) {
    return ErrorSite{FileConstant(file) + line, file, function, line};
}

}  // namespace Common

// The site of the current line, named after the enclosing function.
#define PN_SITE (::Common::MakeSite(__FILE__, __func__, __LINE__))
// The same with a fixed line number, for places whose line is part of the
// error's identity.
#define PN_SITE_AT(line) (::Common::MakeSite(__FILE__, __func__, (line)))
