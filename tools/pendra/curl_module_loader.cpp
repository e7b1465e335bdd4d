// The `pendra` program's side of curl_url.h and of Run: each loads the
// tool's libcurl module on first use and calls into it, except a URL that
// libcurl would store as it is (plain_url.h), which is taken without it.
#include <dlfcn.h>
#include <limits.h>
#include <stdlib.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "command.h"
#include "curl_module.h"
#include "curl_url.h"
#include "http_rules.h"
#include "plain_url.h"
#include "run.h"

namespace PendraTool {
namespace {

// The folder of the running program, symbolic links resolved.
std::string ProgramFolder() {
    char path[PATH_MAX];
    if (realpath("/proc/self/exe", path) == nullptr) return ".";
    std::string folder = path;
    return folder.substr(0, folder.rfind('/'));
}

// The module, loaded once and kept until the process ends; a program that
// cannot load it says why and exits 1, as for any other broken install.
const CurlModule& Module() {
    static const CurlModule* const module = [] {
        const std::string path = ProgramFolder() + "/" PENDRA_TOOL_MODULE_DIR "/pendra-curl.so";
        void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        const CurlModule* table = nullptr;
        if (handle != nullptr) {
            const auto entry = reinterpret_cast<CurlModuleEntry>(dlsym(handle, kCurlModuleEntry));
            table = entry != nullptr ? entry(PENDRA_TOOL_VERSION) : nullptr;
            if (table == nullptr) {
                std::fprintf(stderr, "pendra: %s is not the libcurl module of pendra %s\n", path.c_str(),
                             PENDRA_TOOL_VERSION);
                std::exit(kExitFailure);
            }
        } else {
            std::fprintf(stderr, "pendra: cannot load the tool's libcurl module: %s\n", dlerror());
            std::exit(kExitFailure);
        }
        return table;
    }();
    return *module;
}

}  // namespace

bool NormalizeUrl(const std::string& url, const std::vector<std::string>& queries, std::string& stored) {
    if (queries.empty() && IsPlainUrl(url)) {
        stored = url;
        return true;
    }
    return Module().normalizeUrl(url, queries, stored);
}

std::string EscapeForUrl(std::string_view text) { return Module().escapeForUrl(text); }

std::string UrlForLog(const char* url, bool showQuery) { return Module().urlForLog(url, showQuery); }

int Run(const DatabaseFiles& files, const RunOptions& options) { return Module().run(files, options); }

}  // namespace PendraTool
