// The tool's libcurl module, "pendra-curl.so": every part of the tool that
// uses libcurl (`run`'s delivery, and the URL functions of curl_url.h), in a
// shared module of its own, so that the `pendra` program does not load
// libcurl and its libraries for the commands that only store, count, list
// or drop. The program loads the module on first use, from the folder
// PENDRA_TOOL_MODULE_DIR relative to the program's own (lib/pendra beside
// bin/ once installed, whatever the prefix), and finds the one entry point
// below. Module and program come from one build: the entry point hands its
// table out only to a program of the same version.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace PendraTool {

struct DatabaseFiles;
struct RunOptions;

struct CurlModule {
    int (*run)(const DatabaseFiles& files, const RunOptions& options);
    bool (*normalizeUrl)(const std::string& url, const std::vector<std::string>& queries, std::string& stored);
    std::string (*escapeForUrl)(std::string_view text);
    std::string (*urlForLog)(const char* url, bool showQuery);
};

// The entry point's name and type.
inline constexpr char kCurlModuleEntry[] = "PendraToolCurlModule";
using CurlModuleEntry = const CurlModule* (*)(const char* version);

}  // namespace PendraTool
