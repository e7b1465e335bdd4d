/*
 * Checks ResourceApi against the running test executable, which carries the packed catalogs
 * itself. Most tests set the locale variables, open the executable as a module and load a file
 * from it, so the language chosen shows in the text that comes back. The catalogs are then read as
 * raw bytes through small helpers that know their layout. The last test leaves modules aside and
 * follows the delivery of language events to subscribed functions.
 */
#include "platform/resource_api.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/catalog.h"
#include "support/temp_path.h"

namespace {

// The build packs the catalog package into this test program as it does into
// libpendra.so.
std::string ThisProgram() { return std::filesystem::read_symlink("/proc/self/exe").string(); }

// Lets unique_ptr close the handle at the end of a scope, also when an ASSERT leaves the test
// early. It is not called for a null handle, so a failed open closes nothing.
struct CloseModule {
    void operator()(ResourceApi::ModuleHandle* module) const { ResourceApi::CloseModule(module); }
};
using Module = std::unique_ptr<ResourceApi::ModuleHandle, CloseModule>;

Module Open(const std::string& path) { return Module(ResourceApi::OpenModule(Common::WidenModulePath(path).c_str())); }

// Keeps two outcomes apart: nullopt when LoadFile returns null, and an empty vector when it
// returns a block of size 0. The size starts at a nonzero value, so a file reads as empty only if
// LoadFile has written the 0. The block is owned here and released with delete[].
std::optional<std::vector<uint8_t>> Load(ResourceApi::ModuleHandle* module, const char* name) {
    uint32_t size = 12345;
    std::unique_ptr<uint8_t[]> block(ResourceApi::LoadFile(module, name, nullptr, &size));
    if (!block) return std::nullopt;
    return std::vector<uint8_t>(block.get(), block.get() + size);
}

// Copies the bytes because a catalog's data need not be aligned for a uint32_t.
uint32_t Word(const uint8_t* at) {
    uint32_t value;
    std::memcpy(&value, at, 4);
    return value;
}

// Slots of four bytes follow an 8-byte header, so entry 167 has its slot at 8 + 4 * 167 = 676. The
// slot holds the distance in bytes from itself, not from the start of the catalog, to a
// zero-terminated UTF-16 text. Nothing is bounds-checked here: callers check the size of a loaded
// file first.
std::u16string EntryText(const std::vector<uint8_t>& catalog, uint32_t entry) {
    const uint8_t* slot = catalog.data() + 8 + 4 * entry;
    return reinterpret_cast<const char16_t*>(slot + Word(slot));
}

// Puts the locale variables back after each test, since the environment belongs to the whole
// process. Values are saved in the order of kVariables, and TearDown pairs them by index.
class ResourceApiTest : public testing::Test {
protected:
    void SetUp() override {
        for (const char* name : kVariables) {
            const char* value = std::getenv(name);
            // Copied, because a later setenv may invalidate the pointer from getenv; nullopt
            // records a variable that was unset, as distinct from one set to an empty string.
            saved.emplace_back(value ? std::optional<std::string>(value) : std::nullopt);
        }
    }
    void TearDown() override {
        for (size_t i = 0; i < saved.size(); ++i) SetVariable(kVariables[i], saved[i] ? saved[i]->c_str() : nullptr);
    }

    static void SetVariable(const char* name, const char* value) {
        if (value != nullptr) {
            setenv(name, value, 1);
        } else {
            unsetenv(name);
        }
    }
    // A null argument unsets its variable, while "" sets it to an empty value; the language test
    // needs both.
    static void SetLanguage(const char* all, const char* messages, const char* lang) {
        SetVariable("LC_ALL", all);
        SetVariable("LC_MESSAGES", messages);
        SetVariable("LANG", lang);
    }

    static constexpr const char* kVariables[] = {"LC_ALL", "LC_MESSAGES", "LANG"};
    std::vector<std::optional<std::string>> saved;
};

TEST_F(ResourceApiTest, OnlyAFileThatCarriesAPackageOpensAsAModule) {
    EXPECT_EQ(ResourceApi::OpenModule(nullptr), nullptr);
    EXPECT_EQ(Open("/nonexistent/libpendra.so"), nullptr);
    TestSupport::TempPath text("not-elf");
    // The temporary stream is closed at the end of this statement, so the text is in the file
    // before it is opened as a module.
    std::ofstream(text.str()) << "locales,pendra.msg";
    EXPECT_EQ(Open(text.str()), nullptr);
    if (std::filesystem::exists("/bin/true")) {
        EXPECT_EQ(Open("/bin/true"), nullptr) << "an ELF file without .zip";
    }

    SetLanguage("C", nullptr, nullptr);
    EXPECT_EQ(Load(nullptr, "pendra.msg"), std::nullopt);
    const Module module = Open(ThisProgram());
    ASSERT_NE(module, nullptr);
    EXPECT_EQ(Load(module.get(), "missing.msg"), std::nullopt);
    uint32_t size = 0;
    // Only its address matters: a non-null third argument makes LoadFile return null even for a
    // file that exists.
    int reserved = 0;
    EXPECT_EQ(ResourceApi::LoadFile(module.get(), "pendra.msg", &reserved, &size), nullptr);
    // The failed opens above must leave nothing counted; the one module is the handle still held
    // here.
    EXPECT_EQ(ResourceApi::OpenModuleCount(), 1);
}

TEST_F(ResourceApiTest, LanguageComesFromLcAllThenLcMessagesThenLang) {
    const Module module = Open(ThisProgram());
    ASSERT_NE(module, nullptr);
    const std::u16string root;  // the default language's file is empty
    // The rows show the order of the variables and the fallbacks. An empty variable is passed over
    // like an unset one, but "C" in LC_ALL hides a German LANG. The codeset and the modifier are
    // dropped, and a region without its own catalog gets the plain language: pt_PT gives pt, while
    // pt_BR has its own.
    const struct {
        const char* all;
        const char* messages;
        const char* lang;
        std::u16string entry167;
    } cases[] = {
        {nullptr, nullptr, "de_DE.UTF-8", u"Öffnen der Datenbank „{0}“ fehlgeschlagen."},
        {"", "", "de_DE.UTF-8", u"Öffnen der Datenbank „{0}“ fehlgeschlagen."},
        {nullptr, "fr_FR.UTF-8", "de_DE.UTF-8", u"Échec de l'ouverture de la base de données « {0} »."},
        {"pt_BR", "fr_FR", "de_DE", u"Falha ao abrir o banco de dados '{0}'."},
        {"pt_PT.UTF-8", nullptr, nullptr, u"Falha ao abrir a base de dados '{0}'."},
        {"zh_TW.UTF-8", nullptr, nullptr, u"無法開啟資料庫「{0}」。"},
        {"zh_CN.GB2312", nullptr, nullptr, u"无法打开数据库“{0}”。"},
        {"sr_RS@latin", nullptr, nullptr, u"Отварање базе података „{0}“ није успело."},
        {"C", nullptr, "de_DE.UTF-8", root},
        {"POSIX", nullptr, nullptr, root},
        {"en_GB.UTF-8", nullptr, nullptr, root},
        {"xx_YY", nullptr, nullptr, root},
        {nullptr, nullptr, nullptr, root},
    };
    for (const auto& c : cases) {
        SetLanguage(c.all, c.messages, c.lang);
        const std::string where =
            std::string(c.all ? c.all : "-") + "/" + (c.messages ? c.messages : "-") + "/" + (c.lang ? c.lang : "-");
        const auto file = Load(module.get(), "pendra.msg");
        ASSERT_TRUE(file.has_value()) << where;
        if (c.entry167.empty()) {
            EXPECT_TRUE(file->empty()) << where;
        } else {
            // 4 * 187 = 748 bytes, enough to hold the slot of entry 167, which ends at byte 680.
            ASSERT_GE(file->size(), 4 * 187u) << where;
            EXPECT_EQ(EntryText(*file, 167), c.entry167) << where;
        }
    }
}

// The placeholders "{n}" of a text, in order.
std::vector<std::u16string> Placeholders(const std::u16string& text) {
    std::vector<std::u16string> found;
    // The increment steps past the brace just handled, so the search moves on; a brace that is
    // never closed is skipped.
    for (size_t at = 0; (at = text.find(u'{', at)) != std::u16string::npos; ++at) {
        const size_t end = text.find(u'}', at);
        if (end != std::u16string::npos) found.push_back(text.substr(at, end - at + 1));
    }
    // Sorted because a translation may reorder its placeholders: "{1} {0}" and "{0} {1}" compare
    // equal. Repeats are kept, so one used twice must appear twice in both texts.
    std::sort(found.begin(), found.end());
    return found;
}

TEST_F(ResourceApiTest, EveryListedLanguageHasACompleteTranslatedCatalog) {
    const Module module = Open(ThisProgram());
    ASSERT_NE(module, nullptr);
    SetLanguage("C", nullptr, nullptr);
    const auto locales = Load(module.get(), "locales");
    ASSERT_TRUE(locales.has_value());
    const std::string tags(locales->begin(), locales->end());
    ASSERT_EQ(tags, "en,bn,bg,cs,da,de,es,fr,ko,id,it,hi,hu,ms,nl,ja,nb,pl,pt,pt_BR,ru,fi,sr,sv,th,tr,vi,zh,zh_TW");

    const uint8_t* english = Common::GetBuiltInCatalog();
    // A catalog's first word is its length in bytes, which is the only bound known for the
    // built-in one.
    const std::vector<uint8_t> builtIn(english, english + Word(english));
    const uint32_t shown[] = {84, 85, 164, 166, 167, 169, 170, 171, 172, 173};
    size_t start = tags.find(',') + 1;  // en is the built-in catalog
    int languages = 0;
    while (start < tags.size()) {
        // For the last tag find returns npos, which min turns into the end of the list; start then
        // lands one past the end and the loop stops.
        const size_t comma = std::min(tags.find(',', start), tags.size());
        const std::string tag = tags.substr(start, comma - start);
        start = comma + 1;
        ++languages;
        SetLanguage(tag.c_str(), nullptr, nullptr);
        const auto file = Load(module.get(), "pendra.msg");
        ASSERT_TRUE(file.has_value()) << tag;
        ASSERT_GE(file->size(), 4 * 187u) << tag;
        // The first header word must match the file's real length, and the second, checked next,
        // gives the number of entries.
        EXPECT_EQ(Word(file->data()), file->size()) << tag;
        EXPECT_EQ(Word(file->data() + 4), 187u) << tag;
        for (uint32_t entry : shown) {
            const std::u16string text = EntryText(*file, entry);
            EXPECT_NE(text, EntryText(builtIn, entry)) << tag << " entry " << entry << " is not translated";
            EXPECT_EQ(Placeholders(text), Placeholders(EntryText(builtIn, entry))) << tag << " entry " << entry;
        }
    }
    // The list has 29 tags, and en was skipped; a wrong split of the list would show here.
    EXPECT_EQ(languages, 28);
}

TEST_F(ResourceApiTest, WidenedNonAsciiPathBytesNameTheFile) {
    // The two escaped bytes are the UTF-8 form of U+00E9. The process id keeps runs at the same
    // time out of each other's directory.
    const std::string dir = TestSupport::TempDirectory() + "/caf\xC3\xA9-" + std::to_string(getpid());
    std::filesystem::create_directories(dir);
    const std::string link = dir + "/libpendra.so";
    // create_symlink fails if the name exists, as it may after a run that ended early.
    std::filesystem::remove(link);
    std::filesystem::create_symlink(ThisProgram(), link);

    const std::u16string widened = Common::WidenModulePath(link);
    // Each non-ASCII byte becomes one character of its own, 0xC3 as U+F8C3 and 0xA9 as U+F8A9, so
    // the exact bytes of the path can be recovered.
    EXPECT_NE(widened.find(u'\uF8C3'), std::u16string::npos);
    SetLanguage("de_DE.UTF-8", nullptr, nullptr);
    const Module module(ResourceApi::OpenModule(widened.c_str()));
    ASSERT_NE(module, nullptr);
    const auto file = Load(module.get(), "pendra.msg");
    ASSERT_TRUE(file.has_value());
    EXPECT_EQ(EntryText(*file, 167), u"Öffnen der Datenbank „{0}“ fehlgeschlagen.");

    // The same name spelt as characters reaches the same file.
    const std::u16string spelt =
        widened.substr(0, widened.find(u'\uF8C3')) + u"\u00E9" + widened.substr(widened.find(u'\uF8A9') + 1);
    // Here one U+00E9 stands in place of that pair, so it has to be encoded as UTF-8 to find the
    // directory.
    EXPECT_NE(Module(ResourceApi::OpenModule(spelt.c_str())), nullptr);
    std::filesystem::remove_all(dir);
}

std::atomic<int> gPlainCalls{0};
std::atomic<int> gSelfRemovingCalls{0};
void Plain() { ++gPlainCalls; }
// Leaves from inside its own delivery. As subscribing delivers at once, this already happens
// before SubscribeLanguageEvents returns.
void SelfRemoving() {
    ++gSelfRemovingCalls;
    ResourceApi::UnsubscribeLanguageEvents(SelfRemoving);
}

TEST_F(ResourceApiTest, SubscribersHearOnSubscriptionAndOnEveryChangeUntilTheyLeave) {
    // Counted relative to this value, so that subscribers already present do not matter.
    const int before = ResourceApi::SubscriberCount();
    ResourceApi::SubscribeLanguageEvents(Plain);
    EXPECT_EQ(gPlainCalls, 1) << "delivered before Subscribe returns";
    ResourceApi::SubscribeLanguageEvents(Plain);
    EXPECT_EQ(gPlainCalls, 2);
    // Subscribing the same function again delivers once more but adds no second entry.
    EXPECT_EQ(ResourceApi::SubscriberCount(), before + 1);
    ResourceApi::NotifyLanguageChanged();
    EXPECT_EQ(gPlainCalls, 3) << "one subscription, one delivery";

    ResourceApi::SubscribeLanguageEvents(SelfRemoving);
    EXPECT_EQ(gSelfRemovingCalls, 1);
    ResourceApi::NotifyLanguageChanged();
    // Still 1: the removal made during the first delivery held, and Plain alone hears this change.
    EXPECT_EQ(gSelfRemovingCalls, 1);
    EXPECT_EQ(gPlainCalls, 4);

    ResourceApi::UnsubscribeLanguageEvents(Plain);
    ResourceApi::NotifyLanguageChanged();
    EXPECT_EQ(gPlainCalls, 4);
    // Back at the starting count, which shows that both Plain and SelfRemoving are gone.
    EXPECT_EQ(ResourceApi::SubscriberCount(), before);
}

}  // namespace
