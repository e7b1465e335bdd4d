// What the fuzz targets share: a check that stops the run so that libFuzzer
// keeps the input, the input as text, and a scratch folder per process.
#pragma once

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "strings/utf8.h"

namespace Fuzz {

// Aborts with `what` when `condition` fails; libFuzzer saves the input.
inline void Require(bool condition, const char* what) {
    if (condition) return;
    std::fprintf(stderr, "check failed: %s\n", what);
    std::abort();
}

inline std::string Text(const uint8_t* data, size_t size) {
    return std::string(reinterpret_cast<const char*>(data), size);
}

// Well-formed UTF-8 without a zero byte or an encoded surrogate: the texts
// that JSON (jsoncpp) carries unchanged.
inline bool IsPlainUtf8(const std::string& text) {
    std::u16string wide;
    if (!Strings::Utf8ToUtf16(wide, text.data(), text.size()) || text.find('\0') != std::string::npos) return false;
    // The conversion takes encoded surrogates (ED A0..BF) as well formed.
    for (size_t i = 0; i + 1 < text.size(); ++i) {
        if (static_cast<unsigned char>(text[i]) == 0xED && static_cast<unsigned char>(text[i + 1]) >= 0xA0) return false;
    }
    return true;
}

// A new folder for this process, on tmpfs when there is one (so that syncs
// cost nothing), else under TMPDIR or /tmp. Callers remove what they write
// there (at exit too, registered after the first call); the empty folder
// goes at exit.
inline const std::string& ScratchFolder() {
    static const std::string folder = [] {
        const char* base = ::access("/dev/shm", W_OK) == 0 ? "/dev/shm" : std::getenv("TMPDIR");
        std::string pattern = std::string(base != nullptr ? base : "/tmp") + "/pendra-fuzz-XXXXXX";
        Require(::mkdtemp(pattern.data()) != nullptr, "cannot make the scratch folder");
        return pattern;
    }();
    static const bool removedAtExit = std::atexit([] { ::rmdir(folder.c_str()); }) == 0;
    (void)removedAtExit;
    return folder;
}

}  // namespace Fuzz
