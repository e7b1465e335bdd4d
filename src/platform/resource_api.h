// ResourceApi: the message-catalog service, in the small form this library
// needs on a machine that has no such service of its own.
//
// A module is a binary file (a library or a program) that carries a catalog
// package: a zip archive in its non-loaded section ".zip", holding a
// "locales" file (the language tags, comma-separated), one folder per tag
// with the language's files, and the default language's files at the root.
//
//   ResourceApi::ModuleHandle* module = ResourceApi::OpenModule(path);
//   uint32_t size = 0;
//   std::unique_ptr<uint8_t[]> block(ResourceApi::LoadFile(module, "pendra.msg", nullptr, &size));
//   ResourceApi::CloseModule(module);
//
// The language is the process's: the first non-empty one of LC_ALL,
// LC_MESSAGES and LANG, read at each LoadFile ("de_DE.UTF-8" gives de,
// "pt_BR" gives pt_BR; C, POSIX, en and tags the package does not list give
// the root files).
//
// All functions may be called from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

namespace ResourceApi {

struct ModuleHandle;

// Opens the module at `path`, UTF-16 as the library widens narrow paths: a
// unit 0xF880 to 0xF8FF stands for the byte of its low eight bits, any other
// unit is a character. Null for a null path, or when the file cannot be read
// or carries no catalog package.
ModuleHandle* OpenModule(const char16_t* path);

// The file `name` of the current language, as a block allocated with new[]
// that belongs to the caller, with its size in `*size`; null when the module
// is null or has no such file. A language without the file gets the root
// one. `reserved` must be null.
uint8_t* LoadFile(ModuleHandle* module, const char* name, void* reserved, uint32_t* size);

// Accepts null.
void CloseModule(ModuleHandle* module);

// `callback` is called once on the subscribing thread before Subscribe
// returns, and again on each language change. Deliveries never overlap, and
// Unsubscribe returns only after a delivery in progress has ended; a callback
// may unsubscribe itself. Subscribing a subscribed function adds no second
// subscription.
void SubscribeLanguageEvents(void (*callback)());
void UnsubscribeLanguageEvents(void (*callback)());

// For tests.
// Delivers a language event to every subscriber on the calling thread, as a
// change of the language variables would.
void NotifyLanguageChanged();
// While set, LoadFile answers from `source` (by file name, whatever the module
// and the language) instead of the module. An empty function restores the
// modules.
void SetFileSource(std::function<std::optional<std::vector<uint8_t>>(const char* name)> source);
// Modules open now, and functions subscribed now.
int OpenModuleCount();
int SubscriberCount();

}  // namespace ResourceApi
