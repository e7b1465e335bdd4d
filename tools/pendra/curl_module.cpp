// The entry point of the tool's libcurl module (see curl_module.h).
#include "curl_module.h"

#include <cstring>

#include "curl_url.h"
#include "http_rules.h"
#include "run.h"

namespace {

const PendraTool::CurlModule kModule = {&PendraTool::Run, &PendraTool::NormalizeUrl, &PendraTool::EscapeForUrl,
                                        &PendraTool::UrlForLog};

}  // namespace

extern "C" __attribute__((visibility("default"))) const PendraTool::CurlModule* PendraToolCurlModule(
    const char* version) {
    return std::strcmp(version, PENDRA_TOOL_VERSION) == 0 ? &kModule : nullptr;
}
