/*
 * Pins down how an error value manages its reference-counted record: when copies share it, when a
 * change of reason clones it, and when it is freed. It also fixes the record's layout, in which a
 * message is either copied behind the header or kept as an address into the current catalog. Many
 * checks look at the raw record and its count, because the public getters would give the same
 * answers if sharing or copying went wrong.
 */
#include "common/error.h"

#include <gtest/gtest.h>

#include <cstring>
#include <thread>
#include <vector>

#include "common/catalog.h"

namespace {

using Common::Error;

// Takes the error by reference, since a copy made for the call would raise the count being read.
uint64_t Count(const Error& e) { return e.GetRecord()->count.load(); }

TEST(Error, CodeZeroIsTheEmptyErrorWhateverTheOtherArguments) {
    Error e(0, "message", PN_SITE);
    EXPECT_TRUE(e.IsEmpty());
    EXPECT_EQ(e.GetCode(), 0u);
    EXPECT_EQ(e.GetMessage(), u"");
    EXPECT_TRUE(Error(0, u"wide", PN_SITE).IsEmpty());
    EXPECT_TRUE(Common::EmptyError().IsEmpty());
}

TEST(Error, RecordsItsSite) {
    // The error must stay on the line directly below, because its site records the line on which
    // the macro is expanded.
    const uint32_t line = __LINE__ + 1;
    Error e(0x2B90003, "abc", PN_SITE);
    EXPECT_EQ(e.GetCode(), 0x2B90003u);
    EXPECT_STREQ(e.GetFile(), "tests/common/error_test.cpp");
    EXPECT_STREQ(e.GetFunction(), "TestBody");
    EXPECT_EQ(e.GetLine(), line);
    EXPECT_EQ(e.GetSiteId(), Common::FileConstant("tests/common/error_test.cpp") + line);
    EXPECT_EQ(Count(e), 1u);
}

TEST(Error, SitesOfOneFileShareTheConstant) {
    // The constant derived from the file name cancels out in the difference, which leaves 25 - 10
    // = 15.
    Error a(1, "a", PN_SITE_AT(10));
    Error b(1, "b", PN_SITE_AT(25));
    EXPECT_EQ(b.GetSiteId() - a.GetSiteId(), 15u);
}

TEST(Error, NarrowMessageIsCopiedBehindTheHeaderAndWidenedBytewise) {
    char text[] = "caf\xE9";
    Error e(7, text, PN_SITE);
    text[0] = 'X';  // the record holds its own copy
    EXPECT_EQ(e.GetRecord()->message, Common::kErrorHeaderSize);
    // Four characters and the terminating 0 make 5 bytes. The text stays narrow in the record and
    // is widened on reading, byte by byte, so E9 becomes U+00E9 without any decoding.
    EXPECT_EQ(e.GetRecord()->size, Common::kErrorHeaderSize + 5);
    EXPECT_EQ(e.GetMessage(), u"caf\u00E9");
    EXPECT_STREQ(e.GetFieldNames(), "$module");
    EXPECT_STREQ(e.GetNarrowText("$module"), Common::ModuleId);
    // An unknown name and a field of another type are not errors: the text getters answer null and
    // the number getter 0.
    EXPECT_EQ(e.GetNarrowText("other"), nullptr);
    EXPECT_EQ(e.GetWideText("$module"), nullptr);
    EXPECT_EQ(e.GetNumber("$module"), 0);
}

TEST(Error, CatalogTextIsKeptByAddressAndTheSameTextElsewhereIsCopied) {
    const char16_t* inCatalog = Common::GetCatalogText(Common::kMsgNotConnected);
    Error byAddress(1, inCatalog, PN_SITE);
    EXPECT_EQ(byAddress.GetRecord()->size, Common::kErrorHeaderSize);
    // The same field holds an address here and an offset from the start of the record when the
    // text is copied. Code that needs the text therefore has to tell the two apart, as
    // RecordMessage does.
    EXPECT_EQ(byAddress.GetRecord()->message, reinterpret_cast<uintptr_t>(inCatalog));
    EXPECT_EQ(byAddress.GetMessage(), u"The SQLite database is not connected.");

    const std::u16string copy = inCatalog;
    Error copied(1, copy.c_str(), PN_SITE);
    // The 37 units and their 0 take 2 * 38 = 76 bytes behind the header.
    EXPECT_EQ(copied.GetRecord()->size, Common::kErrorHeaderSize + 2 * (copy.size() + 1));
    EXPECT_EQ(copied.GetRecord()->message, Common::kErrorHeaderSize);
    EXPECT_EQ(copied.GetMessage(), copy);
}

TEST(Error, NullMessageMeansNoMessage) {
    // The cast chooses the narrow constructor; a bare nullptr would fit the narrow and the wide
    // one equally well.
    Error e(5, static_cast<const char*>(nullptr), PN_SITE);
    EXPECT_EQ(e.GetRecord()->size, Common::kErrorHeaderSize);
    EXPECT_EQ(e.GetRecord()->message, 0u);
    EXPECT_EQ(e.GetMessage(), u"");
}

TEST(Error, CopiesShareTheRecordAndReleaseIt) {
    Error a(9, "x", PN_SITE);
    {
        Error b = a;
        Error c;
        c = b;
        EXPECT_EQ(b.GetRecord(), a.GetRecord());
        EXPECT_EQ(Count(a), 3u);
        // A move hands over the reference held by c, so the count stays at 3 for a, b and moved.
        Error moved = std::move(c);
        EXPECT_TRUE(c.IsEmpty());
        EXPECT_EQ(Count(a), 3u);
    }
    EXPECT_EQ(Count(a), 1u);
    // With a count of 1, releasing the old record before taking the new reference would free the
    // very record that is being assigned.
    a = a;  // self-assignment keeps the record alive
    EXPECT_EQ(Count(a), 1u);
    EXPECT_EQ(a.GetMessage(), u"x");
}

TEST(Error, SetReasonInPlaceWhenTheOnlyOwner) {
    Error head(1, "head", PN_SITE);
    const Common::ErrorRecord* record = head.GetRecord();
    Common::SetReason(head, Error(2, "first", PN_SITE));
    Common::SetReason(head, Error(3, "second", PN_SITE));  // replaces and releases "first"
    // The unchanged address shows that a sole owner is modified in place, without a clone.
    EXPECT_EQ(head.GetRecord(), record);
    EXPECT_EQ(head.GetReason().GetCode(), 3u);
    EXPECT_TRUE(head.GetReason().GetReason().IsEmpty());
}

// Writing into the shared record would give the other holder a reason it never asked for. The
// changed error moves to a clone and gives up its share of the old record, so both counts end at
// 1.
TEST(Error, SetReasonOnASharedRecordLeavesTheOtherHolderUntouched) {
    Error original(1, "head", PN_SITE);
    Error other = original;
    Common::SetReason(original, Error(2, "cause", PN_SITE));
    EXPECT_NE(original.GetRecord(), other.GetRecord());
    EXPECT_EQ(original.GetMessage(), u"head");
    EXPECT_EQ(original.GetReason().GetCode(), 2u);
    EXPECT_TRUE(other.GetReason().IsEmpty());
    EXPECT_EQ(Count(other), 1u);
    EXPECT_EQ(Count(original), 1u);
}

TEST(Error, ReleaseFreesAChainDownToTheFirstSharedRecord) {
    Error cause(3, "cause", PN_SITE);
    {
        Error middle(2, "middle", PN_SITE);
        Common::SetReason(middle, cause);
        Error head(1, "head", PN_SITE);
        Common::SetReason(head, middle);
        // One reference belongs to the variable and one to the record of middle. At the end of the
        // block head goes first and drops its hold on middle; then middle is freed and releases
        // cause, which takes this count back to 1.
        EXPECT_EQ(Count(cause), 2u);
    }
    // head and middle are gone; cause keeps its own owner only.
    EXPECT_EQ(Count(cause), 1u);
}

TEST(Error, OutOfMemoryRecordIsStaticAndNeverFreed) {
    Error e = Error::FromRecord(Common::OutOfMemoryRecord());
    EXPECT_EQ(e.GetCode(), 0xFFF2u);
    EXPECT_EQ(e.GetMessage(), u"");
    EXPECT_EQ(e.GetFile(), nullptr);
    EXPECT_EQ(e.GetLine(), 0u);
    // Cloning fails, so a reason on a shared out-of-memory record is dropped.
    Common::SetReason(e, Error(2, "cause", PN_SITE));
    EXPECT_EQ(e.GetRecord(), Common::OutOfMemoryRecord());
    EXPECT_TRUE(e.GetReason().IsEmpty());
}

TEST(Error, IsThrownByValueAndCaughtByType) {
    try {
        Common::ThrowError(0x2B90005, "Invalid report interface provided", PN_SITE);
        FAIL() << "not thrown";
    } catch (const Error& e) {
        EXPECT_EQ(e.GetCode(), 0x2B90005u);
        EXPECT_EQ(e.GetMessage(), u"Invalid report interface provided");
    }
}

// Every round adds two references and drops two, 160000 of each over all threads. A single lost
// update would leave the count off 1 or free the record while it is in use.
TEST(Error, CopiesAcrossThreadsKeepTheCountExact) {
    Error shared(4, "shared", PN_SITE);
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&shared] {
            for (int i = 0; i < 10000; ++i) {
                Error copy = shared;
                Error again(copy);
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(Count(shared), 1u);
}

TEST(Error, ModuleIdNamesLibraryPlatformAndBuild) {
    // 15 is the length of the prefix, so the second check demands that something follows it.
    EXPECT_EQ(std::strncmp(Common::ModuleId, "pendra_linux64_", 15), 0);
    EXPECT_GT(std::strlen(Common::ModuleId), 15u);
}

}  // namespace
