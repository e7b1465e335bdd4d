// A manager that cannot open its database hands out the error in the
// language of the process.
#include <gtest/gtest.h>

#include <cstdlib>

#include "common/catalog.h"
#include "common/serialized_error.h"
#include "platform/resource_api.h"
#include "pendra/pendra.h"
#include "strings/utf8.h"
#include "support/temp_path.h"

namespace {

int32_t Accept(void*, const PNHttpRequest*, const char*) { return 200; }

// Provokes a failed open of `path` under `locale` and returns the message parsed from the error
// record. LC_ALL stays changed for the rest of the process.
std::u16string OpenFailureMessage(const char* locale, const std::string& path) {
    setenv("LC_ALL", locale, 1);
    // Has to precede the notification, which would otherwise find no subscriber on the first call.
    Common::GetCatalogText(0);  // subscribes on first use
    ResourceApi::NotifyLanguageChanged();
    const PNManagerConfig config{1, 4, 1};
    PNManager* manager = nullptr;
    void* bytes = nullptr;
    uint32_t size = 0;
    EXPECT_EQ(PNManagerAlloc(&config, path.c_str(), Accept, nullptr, &manager, &bytes, &size), PN_ERROR_CREATE);
    // This text matches neither expected message, so a missing record fails the caller's
    // comparison instead of being parsed as null.
    if (bytes == nullptr) return u"<no error>";
    const Common::Error error = Common::ParseSerializedError(static_cast<const uint8_t*>(bytes), size);
    delete[] static_cast<uint8_t*>(bytes);
    EXPECT_EQ(error.GetCode(), 0x1B90002u);
    return error.GetMessage();
}

TEST(LocalizedError, TheOpenFailureSpeaksTheLanguageOfTheProcess) {
    // The missing parent directory makes the open fail, since SQLite creates a database file but
    // not its directory.
    const std::string path = TestSupport::TempDirectory() + "/no-such-directory/requests.db";
    const std::u16string widePath = Strings::ToUtf16(path);
    EXPECT_EQ(OpenFailureMessage("de_DE.UTF-8", path), u"Öffnen der Datenbank „" + widePath + u"“ fehlgeschlagen.");
    // The second locale in one process shows that the language follows a change and is not fixed
    // by the first lookup.
    EXPECT_EQ(OpenFailureMessage("C", path), u"Failed to open database '" + widePath + u"'.");
}

}  // namespace
