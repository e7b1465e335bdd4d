/*
 * Exercises the message catalog from the first lookup to unload: which texts a language yields,
 * when a file is refused in favour of the built-in English, and what stays readable after a
 * switch. The state involved belongs to the whole process: the LC_ALL variable, the resource
 * service's file source and the current catalog. A changed language or source reaches a catalog
 * already in use through a notification sent afterwards. The fixture resets both after each of its
 * tests so that the next one does not inherit them.
 */
#include "common/catalog.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <latch>
#include <map>
#include <memory>
#include <thread>
#include <vector>

#include "common/error.h"
#include "platform/resource_api.h"

namespace {

// This test program carries the same catalog package as libpendra.so, so the
// service finds the language files through it.
constexpr char16_t kGerman167[] = u"Öffnen der Datenbank „{0}“ fehlgeschlagen.";
constexpr char16_t kFrench167[] = u"Échec de l'ouverture de la base de données « {0} ».";
constexpr char16_t kEnglish166[] = u"The SQLite database is not connected.";

// Copies the bytes instead of casting the pointer, so the address needs no alignment and no
// aliasing rule is broken.
uint32_t Word(const uint8_t* at) {
    uint32_t value;
    std::memcpy(&value, at, 4);
    return value;
}

// Makes `locale` the process's language and lets the catalog hear of it.
void UseLanguage(const char* locale) {
    // LC_ALL overrides LANG and the other LC_ variables, so the locale of the user running the
    // tests has no influence. It must be set before the notification, which carries no language
    // itself.
    setenv("LC_ALL", locale, 1);
    Common::GetCatalogText(0);  // subscribes on first use
    ResourceApi::NotifyLanguageChanged();
}

std::u16string Text(uint32_t entry) { return Common::GetCatalogText(entry); }

class Catalog : public testing::Test {
protected:
    void TearDown() override {
        // The source goes first because UseLanguage can trigger a load. A source left by
        // FirstLookupLeavesErrnoAsItWas refers to a local variable that no longer exists by now.
        ResourceApi::SetFileSource({});
        UseLanguage("C");
    }

    // The German catalog file as the service hands it out.
    static std::vector<uint8_t> GermanFile() {
        // No notification follows, so the current catalog stays as it is; the file is read
        // straight from the service. LC_ALL remains German until TearDown, and
        // DamagedFilesAreRejectedForTheBuiltInCatalog loads under it.
        setenv("LC_ALL", "de_DE.UTF-8", 1);
        uint32_t size = 0;
        std::unique_ptr<uint8_t[]> block(
            ResourceApi::LoadFile(Common::GetResourceModule(), "pendra.msg", nullptr, &size));
        // ASSERT_NE cannot be used in a function that returns a value. The empty vector returned
        // on failure stops the caller at its own size check.
        EXPECT_NE(block, nullptr);
        return block ? std::vector<uint8_t>(block.get(), block.get() + size) : std::vector<uint8_t>();
    }

    static void Serve(std::vector<uint8_t> bytes) {
        // The lambda keeps its own copy of the bytes and ignores the file name, so each load gets
        // the same contents until another source is set.
        ResourceApi::SetFileSource([bytes](const char*) { return std::optional<std::vector<uint8_t>>(bytes); });
        ResourceApi::NotifyLanguageChanged();
    }
};

TEST_F(Catalog, BuiltInCatalogHasTheLayoutAndTheEnglishTexts) {
    const std::map<uint32_t, std::u16string> expected = {
        {31, u"channel"},
        {32, u"trace level"},
        {33, u"critical error"},
        {34, u"debug"},
        {35, u"error"},
        {36, u"information"},
        {37, u"warning"},
        {38, u"Event"},
        {84, u"Failed to convert string '{0}' to GUID."},
        {85, u"Failed to convert text from UTF-16 to UTF-8."},
        {86, u"Failed to convert text from UTF-8 to UTF-16."},
        {162, u"Failed to convert the text from UCS-2 to UTF-8."},
        {163, u"Failed to convert the text from UTF-8 to UCS-2."},
        {164, u"Failed to convert the value of column '{0}' to a string."},
        {165, u"Failed to deserialize information about the error."},
        {166, kEnglish166},
        {167, u"Failed to open database '{0}'."},
        {168, u"The default SQLite VFS object is not valid."},
        {169, u"The SQL statement is empty."},
        {170, u"Failed to compile SQL statement '{0}'."},
        {171, u"The field index is out of range."},
        {172, u"The end of the query result has been reached."},
        {173, u"A SQLite library error. Code: '{0}/{1}/{2}'; Message: '{3}'."},
    };
    const uint8_t* catalog = Common::GetBuiltInCatalog();
    ASSERT_EQ(Word(catalog + 4), 187u);
    // Texts follow the 187 words back to back, in entry order; the catalog
    // ends with the last text's 0 unit.
    size_t next = 4 * 187;
    for (uint32_t i = 0; i < Common::kCatalogEntryCount; ++i) {
        // An entry word is an offset counted from the word itself, not from the start of the
        // catalog. Entry 0 sits at byte 8 and its text at 4 * 187 = 748, so the word holds 740.
        const size_t slot = 8 + 4 * i;
        ASSERT_EQ(slot + Word(catalog + slot), next) << "entry " << i;
        const auto* text = reinterpret_cast<const char16_t*>(catalog + next);
        const auto found = expected.find(i);
        // Entries that are not in the map must be empty texts. They still take up their 0 unit, so
        // they move the next offset on by 2 bytes.
        EXPECT_EQ(std::u16string(text), found == expected.end() ? u"" : found->second) << "entry " << i;
        next += 2 * (std::char_traits<char16_t>::length(text) + 1);
    }
    EXPECT_EQ(Word(catalog), next);
    // The catalog's range is half open: its last byte belongs to it, the byte at its total size
    // does not.
    EXPECT_TRUE(Common::IsInCurrentCatalog(catalog + next - 1));
    EXPECT_FALSE(Common::IsInCurrentCatalog(catalog + next));
}

TEST_F(Catalog, LanguagesWithoutAFileGetTheBuiltInEnglish) {
    for (const char* locale : {"C", "POSIX", "en_US.UTF-8", "xx_YY.UTF-8"}) {
        UseLanguage(locale);
        EXPECT_EQ(Text(Common::kMsgNotConnected), kEnglish166) << locale;
        // The text alone could also come from a loaded English file; only the equal address proves
        // that the built-in catalog is in use.
        EXPECT_EQ(Common::GetCurrentCatalog(), Common::GetBuiltInCatalog()) << locale;
    }
}

TEST_F(Catalog, GermanFileGivesTheGermanTexts) {
    UseLanguage("de_DE.UTF-8");
    const char16_t* text = Common::GetCatalogText(Common::kMsgOpenDatabase);
    EXPECT_EQ(std::u16string(text), kGerman167);
    EXPECT_NE(Common::GetCurrentCatalog(), Common::GetBuiltInCatalog());
    EXPECT_TRUE(Common::IsInCurrentCatalog(text));
}

TEST_F(Catalog, DamagedFilesAreRejectedForTheBuiltInCatalog) {
    const std::vector<uint8_t> german = GermanFile();
    // Guards the edits below, which reach up to byte 680 for the word of entry 167, and the read
    // of that word.
    ASSERT_GE(german.size(), 4 * 187u);
    auto withWord = [&german](size_t at, uint32_t value) {
        std::vector<uint8_t> bytes = german;
        std::memcpy(bytes.data() + at, &value, 4);
        return bytes;
    };
    std::vector<uint8_t> longer = german;
    longer.push_back(0);
    std::vector<uint8_t> unterminated = german;
    // Turns the final 0 unit into a nonzero one without changing the length, so the size checks
    // still pass and only the check for the terminator can refuse the file.
    unterminated[unterminated.size() - 2] = 'x';
    const uint32_t size = static_cast<uint32_t>(german.size());
    // Each case breaks one rule of the layout. The word of entry 167 lies at 8 + 4 * 167 = 676, so
    // the value 0 makes it point at itself, ahead of the texts that begin at 748, while the value
    // size leads to 676 bytes past the end.
    const struct {
        const char* what;
        std::vector<uint8_t> bytes;
    } cases[] = {
        {"186 header words", withWord(4, 186)},
        {"total size one more than the file", withWord(0, size + 1)},
        {"total size one less than the file", withWord(0, size - 1)},
        {"a byte beyond the total size", longer},
        {"shorter than the two header words", std::vector<uint8_t>(german.begin(), german.begin() + 7)},
        {"an entry pointing past the end", withWord(8 + 4 * 167, size)},
        {"an entry pointing into the header", withWord(8 + 4 * 167, 0)},
        {"an entry at an odd byte", withWord(8 + 4 * 167, Word(german.data() + 8 + 4 * 167) + 1)},
        {"a last text without its 0 unit", unterminated},
    };
    for (const auto& c : cases) {
        // Loading the valid file before every damaged one makes German current. Without it the
        // catalog would still be the built-in one from the previous case, and a refusal that kept
        // the old catalog would go unnoticed.
        Serve(german);
        ASSERT_EQ(Text(Common::kMsgOpenDatabase), kGerman167) << "the valid file first";
        Serve(c.bytes);
        EXPECT_EQ(Common::GetCurrentCatalog(), Common::GetBuiltInCatalog()) << c.what;
        EXPECT_EQ(Text(Common::kMsgNotConnected), kEnglish166) << c.what;
    }
    ResourceApi::SetFileSource([](const char*) { return std::nullopt; });
    ResourceApi::NotifyLanguageChanged();
    EXPECT_EQ(Common::GetCurrentCatalog(), Common::GetBuiltInCatalog()) << "no file at all";
}

TEST_F(Catalog, EmptyRootFileRestoresEnglishAfterAnotherLanguage) {
    UseLanguage("de_DE.UTF-8");
    ASSERT_EQ(Text(Common::kMsgOpenDatabase), kGerman167);
    UseLanguage("C");  // the service hands out the 0-byte root file
    EXPECT_EQ(Common::GetCurrentCatalog(), Common::GetBuiltInCatalog());
    EXPECT_EQ(Text(Common::kMsgNotConnected), kEnglish166);
}

// A record made from a catalog text stores only the address, so the German block has to stay in
// memory after French becomes current. Releasing it at the switch would leave the error with a
// dangling message.
TEST_F(Catalog, ErrorBuiltUnderGermanKeepsItsTextAfterASwitchToFrench) {
    UseLanguage("de_DE.UTF-8");
    const Common::Error german(0x1B90005, Common::GetCatalogText(Common::kMsgOpenDatabase), PN_SITE);
    ASSERT_EQ(german.GetRecord()->size, Common::kErrorHeaderSize) << "kept by address";

    UseLanguage("fr_FR.UTF-8");
    EXPECT_EQ(Text(Common::kMsgOpenDatabase), kFrench167);
    EXPECT_FALSE(Common::IsInCurrentCatalog(Common::RecordMessage(german.GetRecord())));
    EXPECT_EQ(german.GetMessage(), kGerman167);
    // A German text handed over after the switch lies outside the current
    // catalog, so it is copied.
    const Common::Error copied(0x1B90005, static_cast<const char16_t*>(Common::RecordMessage(german.GetRecord())),
                               PN_SITE);
    EXPECT_GT(copied.GetRecord()->size, Common::kErrorHeaderSize);
    EXPECT_EQ(copied.GetMessage(), kGerman167);
}

TEST_F(Catalog, FirstLookupLeavesErrnoAsItWas) {
    int serviceCalls = 0;
    // A service that clobbers errno on its way, as file access does.
    ResourceApi::SetFileSource([&serviceCalls](const char*) {
        ++serviceCalls;
        errno = ENOENT;
        return std::nullopt;
    });
    // EDOM differs from the ENOENT set by the source, so an errno that leaks out of the lookup is
    // visible. It is set after SetFileSource and checked directly after the lookup so that no
    // other call can disturb it.
    errno = EDOM;
    const char16_t* text = Common::GetCatalogText(Common::kMsgNotConnected);
    EXPECT_EQ(errno, EDOM);
    EXPECT_EQ(std::u16string(text), kEnglish166);
    if (serviceCalls == 0) GTEST_SKIP() << "the catalog was already in use in this process";
}

TEST_F(Catalog, ConcurrentFirstCallersShareOneModule) {
    std::vector<ResourceApi::ModuleHandle*> seen(8, nullptr);
    // All eight threads wait here until the last one arrives, which makes their calls overlap as
    // far as possible. Each writes only its own slot, and the slots are read after the joins, so
    // they need no lock.
    std::latch start(static_cast<std::ptrdiff_t>(seen.size()));
    std::vector<std::thread> threads;
    for (auto& slot : seen) {
        threads.emplace_back([&slot, &start] {
            start.arrive_and_wait();
            slot = Common::GetResourceModule();
        });
    }
    for (auto& t : threads) t.join();
    ASSERT_NE(seen[0], nullptr);
    for (auto* module : seen) EXPECT_EQ(module, seen[0]);
    // Equal pointers are not enough: a second module opened by a competing thread and then
    // forgotten would show only in this count.
    EXPECT_EQ(ResourceApi::OpenModuleCount(), 1);
}

TEST(CatalogPath, AppendPathComponents) {
    // Components are applied one at a time: ".." drops the last one and does nothing at the root,
    // "." and empty ones are skipped, and a path with a leading slash replaces the base. For
    // "/a/b" and "../../../c" the first two steps reach "/", the third stays there and c gives
    // "/c".
    const struct {
        const char* base;
        const char* path;
        const char* result;
    } cases[] = {
        {"/usr/lib", "../x/./y//z", "/usr/x/y/z"},
        {"/", "a", "/a"},
        {"/", "..", "/"},
        {"/usr", "..", "/"},
        {"/usr/lib", "/opt/./p/", "/opt/p"},
        {"/usr/lib", "", "/usr/lib"},
        {"/a/b", "../../../c", "/c"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Common::AppendPathComponents(c.base, c.path), c.result) << c.base << " + " << c.path;
    }
}

TEST(CatalogPath, ModulePathIsTheAbsolutePathOfThisFile) {
    // Linked statically here, the library's file is the test program.
    const std::string path = Common::GetModulePath();
    ASSERT_FALSE(path.empty());
    EXPECT_EQ(path[0], '/');
    // Compares the files themselves, not the spelling, so a path that runs through a symbolic link
    // passes too.
    EXPECT_TRUE(std::filesystem::equivalent(path, "/proc/self/exe")) << path;
}

TEST(CatalogPath, NonAsciiBytesWidenIntoThePrivateRange) {
    // Bytes from 0x80 up become 0xF800 plus the byte, and lower ones keep their value. UTF-8 is
    // not decoded: the two bytes C3 A9 give two units, F8C3 and F8A9.
    EXPECT_EQ(Common::WidenModulePath("/lib/caf\xC3\xA9\x7F\x80\xFF"), u"/lib/caf\uF8C3\uF8A9\x7F\uF880\uF8FF");
}

// Unload steps run in reverse order of registration: this check, registered
// before the first lookup, runs after all of them.
void CheckEverythingReleased() {
    const bool released = ResourceApi::SubscriberCount() == 0 && ResourceApi::OpenModuleCount() == 0 &&
                          Common::GetCurrentCatalog() == Common::GetBuiltInCatalog();
    // Calling exit again from an exit handler is undefined, so _Exit ends the process at once and
    // carries the verdict in its status.
    std::_Exit(released ? 0 : 3);
}

TEST(CatalogUnload, WithdrawsTheSubscriptionAndReleasesCatalogsAndTheModule) {
    // In a process where another test had already looked up a text, the unload steps would be
    // registered before the check and would run after it, so the check would find everything still
    // held.
    GTEST_FLAG_SET(death_test_style, "threadsafe");  // a fresh process, whatever ran before
    // The child's status names the stage: 2 means German never became active with one module and
    // one subscriber, 3 means something was still held at exit, and 0 means all was released.
    EXPECT_EXIT(
        {
            std::atexit(CheckEverythingReleased);
            UseLanguage("de_DE.UTF-8");
            if (Text(Common::kMsgOpenDatabase) != kGerman167 || ResourceApi::OpenModuleCount() != 1 ||
                ResourceApi::SubscriberCount() != 1) {
                std::_Exit(2);
            }
            std::exit(0);
        },
        testing::ExitedWithCode(0), "");
}

}  // namespace
