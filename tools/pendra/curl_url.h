// What the pendra tool asks of libcurl's URL functions. Declared once, made
// twice: curl_url.cpp calls libcurl (the delivering side: `run`, the
// tests), curl_module_loader.cpp is the `pendra` program's, which keeps
// libcurl out of its short commands and loads the tool's libcurl module
// only when one of these is needed (see curl_module.h).
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace PendraTool {

// `url` as libcurl reads it (a missing scheme guessed), with `queries`
// appended to its query ('&' between them), as libcurl writes it back;
// false when that is not an http:// or https:// URL.
bool NormalizeUrl(const std::string& url, const std::vector<std::string>& queries, std::string& stored);

// libcurl's percent-encoding of `text`, which leaves only letters, digits
// and "-._~".
std::string EscapeForUrl(std::string_view text);

}  // namespace PendraTool
