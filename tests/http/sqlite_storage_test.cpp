// The request store on real files: the column text forms, the life of the
// status column, and rows left by other programs.
#include "http/pendra/sqlite_storage.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <functional>

#include "common/error.h"
#include "host_harness.h"
#include "http/pendra/request_bounds.h"
#include "strings/to_guid.h"
#include "strings/utf8.h"
#include "support/error_chain.h"

namespace {

using Pendra::Request;
using Pendra::SqliteStorage;
using TestHost::Database;

class ZoneGuard {
public:
    explicit ZoneGuard(const char* zone) {
        const char* old = std::getenv("TZ");
        if (old != nullptr) saved = old;
        hadZone = old != nullptr;
        setenv("TZ", zone, 1);
        tzset();
    }
    ~ZoneGuard() {
        if (hadZone) {
            setenv("TZ", saved.c_str(), 1);
        } else {
            unsetenv("TZ");
        }
        tzset();
    }

private:
    std::string saved;
    bool hadZone = false;
};

// What a request of Make weighs beside its body in a fetch's budget: its URL
// in UTF-16 and its headers text, "null\n".
constexpr uint64_t kMadeBesideBody = 2 * 22 + 5;

Request Make(const std::u16string& queue, int64_t secondsAfter2024 = 0, int32_t ms = 0) {
    Request r;
    Common::NewGuid(r.id, 0);
    r.queue = queue;
    r.type = 2;
    r.url = u"https://example.test/a";
    r.allowedStatus = {200, 201, 204};
    // 2024-05-06T12:03:27Z plus the offset, as a local value.
    r.creationTime = Common::DateTime(Common::DateTime::Kind::Local, 1714997007 + secondsAfter2024, ms * 1000000);
    return r;
}

// Every column of each row, quoted, for checking that rows stay as they are.
const std::string kWholeRow =
    "SELECT quote(id)||quote(queue)||quote(type)||quote(url)||quote(headers)||quote(body)||quote(allowedStatus)||"
    "quote(creationTime)||quote(status) FROM requests";

class Store : public ::testing::Test {
protected:
    ZoneGuard zone{"UTC0"};
    TestSupport::TempPath path{"store"};
    std::unique_ptr<SqliteStorage> store = std::make_unique<SqliteStorage>(Strings::ToUtf16(path.str()));
    Database file{path.str()};
};

TEST_F(Store, WritesTheColumnTextFormsOfTheWorkedExamples) {
    Request r = Make(u"q", 0, 125);
    r.headers = {{"X-Client", "7"}, {"Accept-Language", "en"}};
    r.allowedStatus = {200, 204};
    store->StoreRequest(r);
    EXPECT_EQ(file.Column("SELECT headers FROM requests"),
              std::vector<std::string>{"{\"Accept-Language\":\"en\",\"X-Client\":\"7\"}\n"});
    EXPECT_EQ(file.Column("SELECT length(headers) FROM requests"), std::vector<std::string>{"40"});
    EXPECT_EQ(file.Column("SELECT allowedStatus FROM requests"), std::vector<std::string>{"200,204"});
    EXPECT_EQ(file.Column("SELECT creationTime FROM requests"), std::vector<std::string>{"2024-05-06T12:03:27.125Z"});
    EXPECT_EQ(file.Column("SELECT id FROM requests"), std::vector<std::string>{Common::GuidToString(r.id)});
    EXPECT_EQ(file.Column("SELECT status FROM requests"), std::vector<std::string>{"0"});

    ZoneGuard ahead("XXX-2");
    Request local = Make(u"q2", 0, 125);
    store->StoreRequest(local);
    EXPECT_EQ(file.Column("SELECT creationTime FROM requests WHERE queue = 'q2'"),
              std::vector<std::string>{"2024-05-06T14:03:27.125+02:00"});
}

TEST_F(Store, ReadsBackWhatItWrote) {
    Request r = Make(u"q", 0, 125);
    r.headers = {{"X-Client", "7"}, {"Accept-Language", "en"}};
    r.body = {0, 1, 2, 255};
    Request empty = Make(u"q", 1);
    empty.allowedStatus = {};
    store->StoreRequest(r);
    store->StoreRequest(empty);
    Pendra::RequestBatch batch = store->FetchPending(u"q", 10);
    ASSERT_EQ(batch.size(), 2u);
    EXPECT_EQ(batch[0], r);
    EXPECT_EQ(batch[1], empty);
    EXPECT_EQ(file.Column("SELECT headers FROM requests WHERE allowedStatus = ''"), std::vector<std::string>{"null\n"});
    EXPECT_EQ(file.Column("SELECT typeof(body) FROM requests ORDER BY creationTime"),
              (std::vector<std::string>{"blob", "null"}));
}

TEST_F(Store, StoringTheSameIdAgainReplacesTheRowAndMakesItPending) {
    Request r = Make(u"q");
    store->StoreRequest(r);
    file.Exec("UPDATE requests SET status = 1");  // as an earlier build marked it
    r.url = u"https://example.test/second";
    store->StoreRequest(r);
    EXPECT_EQ(file.Column("SELECT url || ' ' || status FROM requests"),
              std::vector<std::string>{"https://example.test/second 0"});
}

// A fetch returns the rows after those held (fetched, or stored as taken),
// and writes nothing.
TEST_F(Store, FetchReturnsTheOldestPendingRowsAfterTheHeldOnesAndWritesNothing) {
    Request loaded = Make(u"q", 0);
    store->StoreRequest(loaded, true);
    std::vector<Request> pending;
    for (int i = 3; i >= 1; --i) pending.push_back(Make(u"q", i));  // each created before the one stored before it
    for (const Request& r : pending) store->StoreRequest(r);
    store->StoreRequest(Make(u"other", 0));
    const std::vector<std::string> before = file.Column(kWholeRow + " ORDER BY rowid");

    EXPECT_TRUE(store->FetchPending(u"q", 0).empty());

    // Oldest stored first, whatever their creation times say.
    Pendra::RequestBatch batch = store->FetchPending(u"q", 2);
    ASSERT_EQ(batch.size(), 2u);
    EXPECT_EQ(batch[0].id, pending[0].id);
    EXPECT_EQ(batch[1].id, pending[1].id);
    batch = store->FetchPending(u"q", UINT32_MAX);  // above INT32_MAX: no limit
    ASSERT_EQ(batch.size(), 1u);
    EXPECT_EQ(batch[0].id, pending[2].id);
    EXPECT_TRUE(store->FetchPending(u"q", 10).empty());
    EXPECT_EQ(file.Column(kWholeRow + " ORDER BY rowid"), before);

    // Once every held row is deleted, the queue is read from its start: a
    // row another program inserted below the held ones is found then.
    file.Exec("INSERT INTO requests (rowid, id, queue, type, url, headers, body, allowedStatus, creationTime, status) "
              "VALUES (-7,'00000000-0000-4000-8000-00000000000A','q',1,'u','null',NULL,'200','x',0)");
    for (const Request* r : {&loaded, &pending[0], &pending[1]}) store->DeleteRequest(r->id);
    EXPECT_TRUE(store->FetchPending(u"q", 10).empty());
    store->DeleteRequest(pending[2].id);
    batch = store->FetchPending(u"q", 10);
    ASSERT_EQ(batch.size(), 1u);
    EXPECT_EQ(Common::GuidToString(batch[0].id), "00000000-0000-4000-8000-00000000000A");
}

// Bodies another program wrote read back as their bytes whatever their type:
// a blob or a text as stored, a number as its text, NULL as none; a body of
// many pages whole.
TEST_F(Store, ReadsTheBodyOfEveryTypeAnotherProgramWrote) {
    const struct {
        const char* value;
        std::string hex;  // of the body read; empty: the large blob's own
    } cases[] = {{"x'00FF'", "00FF"},
                 {"'text body'", "7465787420626F6479"},
                 {"NULL", ""},
                 {"42", "3432"},
                 {"1.5", "312E35"},
                 {"x''", ""},
                 {"randomblob(300007)", ""}};
    int64_t rowid = 0;
    for (const auto& c : cases) {
        ++rowid;
        char id[40];
        std::snprintf(id, sizeof id, "00000000-0000-4000-8000-%012lld", static_cast<long long>(rowid));
        const std::string values = std::to_string(rowid) + ",'" + id + "','q',1,'u','null'," + c.value + ",'200','x',0";
        file.Exec("INSERT INTO requests (rowid, id, queue, type, url, headers, body, allowedStatus, creationTime, "
                  "status) VALUES (" + values + ")");
    }
    const std::vector<std::string> stored = file.Column("SELECT hex(body) FROM requests ORDER BY rowid");
    Pendra::RequestBatch batch = store->FetchPending(u"q", 100);
    ASSERT_EQ(batch.size(), std::size(cases));
    for (size_t i = 0; i < batch.size(); ++i) {
        SCOPED_TRACE(cases[i].value);
        std::string hex;
        for (uint8_t byte : batch[i].body) {
            char digits[3];
            std::snprintf(digits, sizeof digits, "%02X", byte);
            hex += digits;
        }
        EXPECT_EQ(hex, stored[i]);
        if (!cases[i].hex.empty()) {
            EXPECT_EQ(hex, cases[i].hex);
        }
        EXPECT_EQ(batch[i].allowedStatus, std::vector<int32_t>{200});
    }
    EXPECT_EQ(batch.back().body.size(), 300007u);
}

// Past its first row a fetch stops before the row whose body would take the
// bodies read beyond the budget, and says so.
TEST_F(Store, AFetchStopsAtItsByteBudget) {
    std::vector<Request> stored;
    for (size_t size : {300u, 500u, 300u, 0u, 100u}) {
        stored.push_back(Make(u"q"));
        stored.back().body.assign(size, 7);
        store->StoreRequest(stored.back());
    }
    struct Case {
        uint64_t budget;
        size_t rows;
        bool cut;
    } cases[] = {
        {100, 1, true}, {799 + 2 * kMadeBesideBody, 1, true}, {300 + 2 * kMadeBesideBody, 2, true}, {10000, 1, false}};
    size_t next = 0;
    for (const Case& c : cases) {
        bool cut = !c.cut;
        Pendra::RequestBatch batch = store->FetchPending(u"q", 3, c.budget, &cut);
        ASSERT_EQ(batch.size(), c.rows) << c.budget;
        for (const Request& r : batch) EXPECT_EQ(r.id, stored[next++].id) << c.budget;
        EXPECT_EQ(cut, c.cut) << c.budget;
        for (const Request& r : batch) store->DeleteRequest(r.id);
    }
    EXPECT_EQ(next, stored.size());
}

// Bodies larger than a fetch reads with their rows come back whole, in
// order, and the budget counts them as it counts the others.
TEST_F(Store, LargeBodiesComeBackWholeWithinTheByteBudget) {
    std::vector<Request> stored;
    for (size_t size : {200u * 1024u, 100u, 70u * 1024u, 64u * 1024u, 300u * 1024u}) {
        stored.push_back(Make(u"q"));
        for (size_t i = 0; i < size; ++i) stored.back().body.push_back(static_cast<uint8_t>(i * 7 + size));
        store->StoreRequest(stored.back());
    }
    struct Case {
        uint64_t budget;
        size_t rows;
        bool cut;
    } cases[] = {{1024, 1, true}, {134 * 1024 + 100 + 3 * kMadeBesideBody, 3, true}, {Pendra::kNoByteBudget, 1, false}};
    size_t next = 0;
    for (const Case& c : cases) {
        bool cut = !c.cut;
        Pendra::RequestBatch batch = store->FetchPending(u"q", 10, c.budget, &cut);
        ASSERT_EQ(batch.size(), c.rows) << c.budget;
        for (const Request& r : batch) {
            EXPECT_EQ(r.id, stored[next].id) << c.budget;
            EXPECT_TRUE(r.body == stored[next].body) << "row " << next << ", " << r.body.size() << " bytes";
            ++next;
        }
        EXPECT_EQ(cut, c.cut) << c.budget;
        for (const Request& r : batch) store->DeleteRequest(r.id);
    }
    EXPECT_EQ(next, stored.size());
}

// Two requests stored under UTC+5, then two under UTC a second later: the
// later texts sort first; the order of storing holds after a restart.
TEST_F(Store, OrderSurvivesAZoneChangeAndARestart) {
    std::vector<Request> stored;
    {
        ZoneGuard east("XXX-5");
        for (int i = 0; i < 2; ++i) stored.push_back(Make(u"q", i));
        for (int i = 0; i < 2; ++i) store->StoreRequest(stored[i]);
    }
    for (int i = 2; i < 4; ++i) stored.push_back(Make(u"q", i));
    for (int i = 2; i < 4; ++i) store->StoreRequest(stored[i]);
    const std::vector<std::string> texts = file.Column("SELECT creationTime FROM requests ORDER BY rowid");
    ASSERT_EQ(texts.size(), 4u);
    EXPECT_EQ(texts[0].substr(23), "+05:00");
    EXPECT_EQ(texts[3].substr(23), "Z");
    EXPECT_GT(texts[0], texts[3]);  // the text order is not the order of storing
    store.reset();
    store = std::make_unique<SqliteStorage>(Strings::ToUtf16(path.str()));
    Pendra::RequestBatch batch = store->FetchPending(u"q", 10);
    ASSERT_EQ(batch.size(), stored.size());
    for (size_t i = 0; i < stored.size(); ++i) EXPECT_EQ(batch[i].id, stored[i].id) << i;
}

TEST_F(Store, CountsAndDeletesByQueue) {
    Request a = Make(u"q"), b = Make(u"q"), c = Make(u"q"), d = Make(u"other");
    for (const Request* r : {&a, &b, &c, &d}) store->StoreRequest(*r);
    file.Exec("UPDATE requests SET status = 1 WHERE id = '" + Common::GuidToString(b.id) + "'");
    file.Exec("UPDATE requests SET status = 2 WHERE id = '" + Common::GuidToString(c.id) + "'");
    EXPECT_EQ(store->CountRequests(u"q"), 2);
    EXPECT_EQ(store->CountRequests(u"none"), 0);
    EXPECT_EQ(store->ListQueueNames().size(), 2u);
    store->DeleteRequest(a.id);
    EXPECT_EQ(store->CountRequests(u"q"), 1);
    store->DeleteQueue(u"q");
    EXPECT_EQ(file.Column("SELECT queue FROM requests"), std::vector<std::string>{"other"});
}

// The queue names are read by one search of the index each, moving on from
// the bytes of the last one: names that are not UTF-8 or that hold a zero
// (read back cut there, as every text of the store), so that several read
// back alike, are each passed once and listed once; NULL and blob queues are
// no queue, a number is stored as text by the column's affinity.
TEST_F(Store, QueueNamesOfEveryKindAreListedOnceEach) {
    const char* queues[] = {"'b'", "'a'", "'b'", "CAST(x'61FF' AS TEXT)", "CAST(x'61FE' AS TEXT)",
                            "CAST(x'610062' AS TEXT)", "''", "NULL", "x'61'", "7"};
    int n = 0;
    for (const char* queue : queues) {
        char id[64];
        std::snprintf(id, sizeof id, "'00000000-0000-4000-8000-%012d'", ++n);
        file.Exec(std::string("INSERT INTO requests VALUES (") + id + "," + queue + ",1,'u','null',NULL,'200','x',0)");
    }
    std::vector<std::u16string> names = store->ListQueueNames();
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::u16string>{u"", u"7", u"a", u"a\uFFFD", u"b"}));
}

TEST_F(Store, ReopeningPurgesFinishedRowsAndReleasesLoadedOnes) {
    Request a = Make(u"q"), b = Make(u"q"), c = Make(u"q");
    for (const Request* r : {&a, &b, &c}) store->StoreRequest(*r);
    file.Exec("UPDATE requests SET status = 1 WHERE id = '" + Common::GuidToString(a.id) + "'");  // an earlier build's marks
    file.Exec("UPDATE requests SET status = 2 WHERE id = '" + Common::GuidToString(b.id) + "'");
    store.reset();
    store = std::make_unique<SqliteStorage>(Strings::ToUtf16(path.str()));
    EXPECT_EQ(file.Column("SELECT status FROM requests ORDER BY id"), (std::vector<std::string>{"0", "0"}));
}

// Rows as another program would leave them, written with the sqlite3 shell.
TEST_F(Store, RowsLeftByOtherProgramsReadBackOrFailWithoutHarm) {
    const std::string insert =
        "INSERT INTO requests VALUES ('%s','odd',1,'https://h/',%s,NULL,%s,%s,0);";
    auto row = [&](const std::string& id, const std::string& headers, const std::string& statuses,
                   const std::string& created) {
        char sql[1024];
        std::snprintf(sql, sizeof sql, insert.c_str(), id.c_str(), headers.c_str(), statuses.c_str(),
                      created.c_str());
        return std::string(sql);
    };
    const std::string script = path.str() + ".sql";
    {
        std::ofstream out(script);
        out << row("00000000-0000-4000-8000-000000000001", "'{\"a\":1,\"b\":true,\"n\":null}'", "'200'",
                   "'2024-01-01T00:00:00.000Z'")
            << row("00000000-0000-4000-8000-000000000002", "'null'", "'201'", "'not a date'")
            << row("00000000-0000-4000-8000-000000000003", "'{\"o\":{\"x\":1},\"l\":[1]}'", "' 7,-8'",
                   "'2024-01-01T00:00:02.000Z'")
            << row("00000000-0000-4000-8000-000000000004", "''", "''", "'2024-01-01T00:00:03.000Z'");
    }
    ASSERT_EQ(std::system(("sqlite3 '" + path.str() + "' < '" + script + "'").c_str()), 0);
    std::remove(script.c_str());

    Pendra::RequestBatch batch = store->FetchPending(u"odd", 10);
    ASSERT_EQ(batch.size(), 4u);
    EXPECT_EQ(batch[0].headers, (std::map<std::string, std::string>{{"a", "1"}, {"b", "true"}, {"n", ""}}));
    EXPECT_TRUE(batch[0].creationTime.IsValid());
    EXPECT_FALSE(batch[1].creationTime.IsValid());  // "not a date" reads as invalid
    EXPECT_TRUE(batch[1].headers.empty());
    EXPECT_EQ(batch[2].headers, (std::map<std::string, std::string>{{"l", "[1]"}, {"o", "{\"x\":1}"}}));
    EXPECT_EQ(batch[2].allowedStatus, (std::vector<int32_t>{7, -8}));
    EXPECT_TRUE(batch[3].headers.empty());  // the empty text
    EXPECT_TRUE(batch[3].allowedStatus.empty());
    EXPECT_EQ(file.Column("SELECT count(*) FROM requests WHERE status <> 0"), std::vector<std::string>{"0"});
}

TEST_F(Store, ARowThatCannotBeReadFailsTheFetchAndHoldsNothing) {
    file.Exec("INSERT INTO requests VALUES ('00000000-0000-4000-8000-00000000000A','bad',1,'u','null',NULL,"
              "'200','2024-01-01T00:00:00.000Z',0)");
    file.Exec("INSERT INTO requests VALUES ('00000000-0000-4000-8000-00000000000B','bad',1,'u','null',NULL,"
              "'200,abc','2024-01-01T00:00:01.000Z',0)");
    try {
        store->FetchPending(u"bad", 10);
        FAIL() << "no error";
    } catch (const Common::Error& e) {
        EXPECT_EQ(e.GetCode(), Pendra::kUnreadableRowError);
        EXPECT_EQ(Strings::ToUtf8(e.GetMessage()), "Failed to read the request in row 2 of queue 'bad'");
        EXPECT_EQ(e.GetReason().GetCode(), 0x2B90006u);
    }
    // The readable row before it is not stranded as held: once the other
    // row is mended, the next fetch returns both.
    EXPECT_EQ(file.Column("SELECT status FROM requests ORDER BY rowid"), (std::vector<std::string>{"0", "0"}));
    file.Exec("UPDATE requests SET allowedStatus = '200' WHERE rowid = 2");
    EXPECT_EQ(store->FetchPending(u"bad", 10).size(), 2u);

    // The reason of each 0x2B90010 error.
    struct Case {
        const char* values;
        uint32_t reason;
    } cases[] = {
        {"(NULL,'n',1,'u','null',NULL,'200','2024-01-01T00:00:00.000Z',0)", 0x1B90006},
        {"('not-a-guid','n',1,'u','null',NULL,'200','2024-01-01T00:00:00.000Z',0)", 0xE60005},
        {"(x'00000000','n',1,'u','null',NULL,'200','x',0)", 0xE60005},
        // Found again by its text: a blob that reads as GUID text is no id.
        {"(CAST('00000000-0000-4000-8000-00000000000F' AS BLOB),'n',1,'u','null',NULL,'200','x',0)",
         Pendra::kUnreadableRowError},
        {"('00000000-0000-4000-8000-00000000000C','n',1,'u','null',NULL,'99999999999','x',0)", 0x2B90006},
        {"('00000000-0000-4000-8000-00000000000D','n',1,'u','null',NULL,NULL,'x',0)", 0x1B90006},
        {"('00000000-0000-4000-8000-00000000000E','n',1,NULL,'null',NULL,'200','x',0)", 0x1B90006},
        // Headers read up to a fault, or a value that is not an object,
        // would send the request with other headers than were meant.
        {"('00000000-0000-4000-8000-000000000010','n',1,'u','{\"a\":\"1\",\"b\":',NULL,'200','x',0)",
         Pendra::kUnreadableHeadersError},
        {"('00000000-0000-4000-8000-000000000011','n',1,'u','Content-Type: text/plain',NULL,'200','x',0)",
         Pendra::kUnreadableHeadersError},
        {"('00000000-0000-4000-8000-000000000012','n',1,'u','[1,2]',NULL,'200','x',0)",
         Pendra::kUnreadableHeadersError},
        {"('00000000-0000-4000-8000-000000000013','n',1,'u',7,NULL,'200','x',0)", Pendra::kUnreadableHeadersError},
        {"('00000000-0000-4000-8000-000000000014','n',1,'u',NULL,NULL,'200','x',0)", 0x1B90006},
        // Beyond the bounds of a request: a URL, headers that hold too
        // much, and a text too long to be read at all.
        {"('00000000-0000-4000-8000-000000000015','n',1,'https://h/'||hex(zeroblob(4000000)),'null',NULL,'200','x',0)",
         Pendra::kOversizedRequestError},
        {"('00000000-0000-4000-8000-000000000016','n',1,'u','{\"a\":\"'||hex(zeroblob(524288))||'\"}',NULL,'200',"
         "'x',0)",
         Pendra::kOversizedRequestError},
        {"('00000000-0000-4000-8000-000000000017','n',1,'u','{\"a\":\"'||hex(zeroblob(3200000))||'\"}',NULL,'200',"
         "'x',0)",
         Pendra::kOversizedRequestError},
        {"('00000000-0000-4000-8000-000000000018','n',1,'u',(WITH RECURSIVE k(i) AS (SELECT 0 UNION ALL SELECT i + 1 "
         "FROM k WHERE i < 1000) SELECT '{'||group_concat('\"h'||i||'\":\"\"', ',')||'}' FROM k),NULL,'200','x',0)",
         Pendra::kOversizedRequestError},
    };
    for (const Case& c : cases) {
        file.Exec("DELETE FROM requests WHERE queue = 'n'");
        file.Exec(std::string("INSERT INTO requests VALUES ") + c.values);
        const std::vector<std::string> before = file.Column(kWholeRow + " WHERE queue = 'n'");
        try {
            store->FetchPending(u"n", 10);
            ADD_FAILURE() << c.values;
        } catch (const Common::Error& e) {
            EXPECT_EQ(e.GetCode(), Pendra::kUnreadableRowError) << c.values;
            EXPECT_EQ(e.GetReason().GetCode(), c.reason) << c.values;
        }
        EXPECT_EQ(file.Column(kWholeRow + " WHERE queue = 'n'"), before);
    }
}

// Headers at the bounds are read; the budget of a fetch counts them, and the
// URLs, with the bodies.
TEST_F(Store, RequestsAtTheBoundsAreReadAndTheBudgetCountsTheirHeadersAndUrls) {
    constexpr uint64_t kBudget = 1024 * 1024;
    Request wide = Make(u"q");
    for (uint32_t i = 0; i < PN_MOST_HEADERS; ++i) wide.headers["h" + std::to_string(i)] = "";
    Request heavy = Make(u"q");
    heavy.headers["a"] = std::string(PN_MOST_HEADER_BYTES - 1, 'x');
    Request farUrl = Make(u"q");
    farUrl.url = u"https://h/" + std::u16string(600 * 1024, u'p');
    for (const Request* r : {&wide, &heavy, &farUrl}) store->StoreRequest(*r);
    bool cut = false;
    Pendra::RequestBatch batch = store->FetchPending(u"q", 10, kBudget, &cut);
    // The first fits whatever its size; the second's headers fill the budget.
    ASSERT_EQ(batch.size(), 1u);
    EXPECT_TRUE(cut);
    EXPECT_EQ(batch[0], wide);
    batch = store->FetchPending(u"q", 10, kBudget, &cut);
    ASSERT_EQ(batch.size(), 1u);
    EXPECT_EQ(batch[0], heavy);
    EXPECT_TRUE(cut);
    batch = store->FetchPending(u"q", 10, kBudget, &cut);
    ASSERT_EQ(batch.size(), 1u);
    EXPECT_EQ(batch[0], farUrl);
    EXPECT_FALSE(cut);
}

// A headers text of blanks only holds no headers, as the empty text does.
TEST_F(Store, AHeadersTextOfBlanksIsNoHeaders) {
    for (const char* blanks : {"char(10)", "' '", "char(9)", "char(13,10,32,9)"}) {
        file.Exec("DELETE FROM requests");
        file.Exec(std::string("INSERT INTO requests VALUES ('00000000-0000-4000-8000-000000000001','b',1,'u',") +
                  blanks + ",NULL,'200','x',0)");
        const Pendra::RequestBatch batch = store->FetchPending(u"b", 10);
        ASSERT_EQ(batch.size(), 1u) << blanks;
        EXPECT_TRUE(batch[0].headers.empty()) << blanks;
        store->DeleteRequest(batch[0].id);
    }
}

// The store keeps its statements compiled from one operation to the next,
// each reset as its use ends, also where a read stops early or fails: between
// operations it holds no read of the file, and another program takes the
// whole file at once (no busy time-out: a read still held fails it).
TEST_F(Store, BetweenOperationsItHoldsNoReadOfTheFile) {
    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open_v2(path.str().c_str(), &other, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
    auto takeWhole = [&] {
        const int result = sqlite3_exec(other, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr);
        if (result == SQLITE_OK) sqlite3_exec(other, "COMMIT", nullptr, nullptr, nullptr);
        return result;
    };
    store->KeepAttempts();
    std::vector<Request> stored;
    for (int i = 0; i < 4; ++i) stored.push_back(Make(u"q", i));
    for (int i : {1, 2}) stored[i].body.assign(100, 1);
    const struct Case {
        const char* what;
        std::function<void()> operation;
    } cases[] = {
        {"store", [&] { for (const Request& r : stored) store->StoreRequest(r); }},
        {"fetch stopped by its limit", [&] { EXPECT_EQ(store->FetchPending(u"q", 1).size(), 1u); }},
        {"fetch stopped by its budget", [&] { EXPECT_EQ(store->FetchPending(u"q", 10, 50).size(), 1u); }},
        {"count", [&] { EXPECT_EQ(store->CountRequests(u"q"), 4); }},
        {"attempts", [&] { EXPECT_TRUE(store->ReadPendingAttempts(stored[0].id, true)); }},
        {"delete", [&] { store->DeleteRequest(stored[0].id); }},
        {"fetch failing at an unreadable row",
         [&] {
             file.Exec("INSERT INTO requests VALUES ('00000000-0000-4000-8000-00000000000A','q',1,'u','null',NULL,"
                       "'x','2024-01-01T00:00:00.000Z',0)");
             EXPECT_THROW(store->FetchPending(u"q", 10), Common::Error);
         }},
        {"insert failing at a full rowid",
         [&] {
             file.Exec("UPDATE requests SET rowid = 9223372036854775807 "
                       "WHERE id = '00000000-0000-4000-8000-00000000000A'");
             EXPECT_THROW(store->StoreRequest(Make(u"q", 9)), Common::Error);
         }},
    };
    for (const Case& c : cases) {
        c.operation();
        EXPECT_EQ(takeWhole(), SQLITE_OK) << c.what;
    }
    sqlite3_close(other);
}

// At start-up each queue is fetched on its own: an unreadable row stops only
// its queue, and stays as it was.
TEST_F(Store, AnUnreadableRowAtStartUpStopsOnlyItsQueue) {
    const Request first = Make(u"good", 0), second = Make(u"good", 1);
    store->StoreRequest(first);
    file.Exec("INSERT INTO requests VALUES ('00000000-0000-4000-8000-00000000000A','bad',1,'u','null',NULL,"
              "'x20','2024-01-01T00:00:00.000Z',0)");
    store->StoreRequest(second);
    store->StoreRequest(Make(u"bad", 2));
    file.Exec("INSERT INTO requests VALUES ('00000000-0000-4000-8000-00000000000B',NULL,1,'u','null',NULL,"
              "'200','2024-01-01T00:00:00.000Z',0)");
    const std::string rowsOf = kWholeRow + " WHERE queue IS NOT 'good' ORDER BY rowid";
    const std::vector<std::string> before = file.Column(rowsOf);

    std::vector<Pendra::QueueBatch> batches = store->FetchPendingAll(10);
    ASSERT_EQ(batches.size(), 2u);  // a NULL queue is no queue
    std::sort(batches.begin(), batches.end(), [](auto& a, auto& b) { return a.queue < b.queue; });
    EXPECT_EQ(batches[0].queue, u"bad");
    EXPECT_EQ(batches[0].error.GetCode(), Pendra::kUnreadableRowError);
    EXPECT_TRUE(batches[0].requests.empty());
    EXPECT_EQ(batches[1].queue, u"good");
    EXPECT_TRUE(batches[1].error.IsEmpty());
    ASSERT_EQ(batches[1].requests.size(), 2u);
    EXPECT_EQ(batches[1].requests[0].id, first.id);
    EXPECT_EQ(batches[1].requests[1].id, second.id);
    EXPECT_EQ(file.Column(rowsOf), before);
    EXPECT_EQ(file.Statuses("good"), (std::vector<std::string>{"0", "0"}));

    // Per queue, as a refill reads: the same.
    store.reset();
    store = std::make_unique<SqliteStorage>(Strings::ToUtf16(path.str()));
    EXPECT_EQ(store->FetchPending(u"good", 10).size(), 2u);
    EXPECT_THROW(store->FetchPending(u"bad", 10), Common::Error);
    EXPECT_EQ(file.Column(rowsOf), before);
}

// Python's str(uuid.uuid4()) is lower case. Such a row, written by another
// connection among the store's own, is read in order and deleted by
// the text it was stored with, which stays as it was.
TEST_F(Store, AnIdStoredInLowerCaseIsReadAndDeletedByItsOwnText) {
    const Request first = Make(u"q", 0), last = Make(u"q", 1);
    store->StoreRequest(first);
    const std::string lower = "5c1d2e3f-7a8b-4c9d-8e0f-1a2b3c4d5e6f";
    file.Exec("INSERT INTO requests VALUES ('" + lower + "','q',1,'u','null',NULL,'200','2024-01-01T00:00:00.000Z',0)");
    store->StoreRequest(last);

    Pendra::RequestBatch batch = store->FetchPending(u"q", 10);
    ASSERT_EQ(batch.size(), 3u);
    EXPECT_EQ(batch[0].id, first.id);
    EXPECT_EQ(Common::GuidToString(batch[1].id), "5C1D2E3F-7A8B-4C9D-8E0F-1A2B3C4D5E6F");
    EXPECT_EQ(batch[2].id, last.id);
    EXPECT_EQ(file.Column("SELECT id || ' ' || status FROM requests ORDER BY rowid"),
              (std::vector<std::string>{Common::GuidToString(first.id) + " 0", lower + " 0",
                                        Common::GuidToString(last.id) + " 0"}));
    for (const Request& r : batch) store->DeleteRequest(r.id);
    EXPECT_EQ(file.Rows(), 0u);
}

// The engine names a row by its GUID: two rows of one GUID in two cases are
// never held in memory at once. The second one read is unreadable, and
// holds nothing, until the first has been deleted.
TEST_F(Store, TwoRowsOfOneGuidInTwoCasesAreNeverHeldAtOnce) {
    const std::string upper = "5C1D2E3F-7A8B-4C9D-8E0F-1A2B3C4D5E6F", lower = "5c1d2e3f-7a8b-4c9d-8e0f-1a2b3c4d5e6f";
    const Common::Guid id = Strings::ToGuid(upper);
    auto row = [](const std::string& text, const std::string& queue) {
        return "INSERT INTO requests VALUES ('" + text + "','" + queue + "',1,'u','null',NULL,'200','x',0)";
    };
    struct Case {
        std::string firstText, secondText;
    } cases[] = {{lower, upper}, {upper, lower}, {lower, "5C1D2E3F-7a8b-4C9D-8E0F-1A2B3C4D5E6F"}};
    for (const Case& c : cases) {
        file.Exec(row(c.firstText, "first"));
        file.Exec(row(c.secondText, "second"));
        ASSERT_EQ(store->FetchPending(u"first", 10).size(), 1u) << c.firstText;
        try {
            store->FetchPending(u"second", 10);
            ADD_FAILURE() << c.secondText;
        } catch (const Common::Error& e) {
            EXPECT_EQ(e.GetCode(), Pendra::kUnreadableRowError);
            EXPECT_EQ(Strings::ToUtf8(e.GetReason().GetMessage()),
                      "Another row held in memory has the id '" + c.secondText + "' in another case");
        }
        EXPECT_EQ(file.Statuses("second"), std::vector<std::string>{"0"});
        store->DeleteRequest(id);  // the row in memory, by its own text
        EXPECT_EQ(file.Column("SELECT id FROM requests"), std::vector<std::string>{c.secondText});
        ASSERT_EQ(store->FetchPending(u"second", 10).size(), 1u) << c.secondText;
        store->DeleteRequest(id);
        EXPECT_EQ(file.Rows(), 0u);
    }

    // Read in one fetch at start-up, in either order: one queue gets its
    // row, the other waits; a dropped queue lets its row's GUID go.
    for (const Case& c : {cases[0], cases[1]}) {
        file.Exec(row(c.firstText, "first"));
        file.Exec(row(c.secondText, "second"));
        std::vector<Pendra::QueueBatch> batches = store->FetchPendingAll(10);
        ASSERT_EQ(batches.size(), 2u);
        EXPECT_EQ(batches[0].requests.size() + batches[1].requests.size(), 1u) << c.firstText;
        EXPECT_NE(batches[0].error.IsEmpty(), batches[1].error.IsEmpty()) << c.firstText;
        const std::u16string holder = batches[0].error.IsEmpty() ? batches[0].queue : batches[1].queue;
        const std::u16string waiting = holder == u"first" ? u"second" : u"first";
        store->DeleteQueue(holder);
        ASSERT_EQ(store->FetchPending(waiting, 10).size(), 1u);
        store->DeleteRequest(id);
        EXPECT_EQ(file.Rows(), 0u);
    }
}

// Another program's table may lack the primary key, and hold one id text
// twice: the two rows are never held at once either.
TEST(StoreOfAnotherProgram, OneIdTextInTwoRowsIsHeldOnceAtATime) {
    TestSupport::TempPath path{"store-without-key"};
    Database file(path.str());
    file.Exec("CREATE TABLE requests (id TEXT,queue TEXT,type INTEGER,url TEXT,headers TEXT,body BLOB,"
              "allowedStatus TEXT,creationTime DATETIME,status INTEGER)");
    const std::string text = "5C1D2E3F-7A8B-4C9D-8E0F-1A2B3C4D5E6F";
    for (const char* queue : {"first", "second"}) {
        file.Exec("INSERT INTO requests VALUES ('" + text + "','" + queue + "',1,'u','null',NULL,'200','x',0)");
    }
    SqliteStorage store(Strings::ToUtf16(path.str()));
    std::vector<Pendra::QueueBatch> batches = store.FetchPendingAll(10);
    ASSERT_EQ(batches.size(), 2u);
    EXPECT_EQ(batches[0].requests.size(), 1u);
    EXPECT_TRUE(batches[0].error.IsEmpty());
    EXPECT_TRUE(batches[1].requests.empty());
    EXPECT_EQ(batches[1].error.GetCode(), Pendra::kUnreadableRowError);
}

// Each new row takes the rowid after the largest one, which another program
// may have taken near the end of the range; when the largest possible
// rowid is taken, a store fails and stores nothing, where SQLite would
// pick a rowid at random and the row would lose its place.
TEST_F(Store, NewRowsFollowTheLargestRowidOrFailWhenNoneIsLeft) {
    file.Exec("INSERT INTO requests (rowid, id, queue, type, url, headers, body, allowedStatus, creationTime, status) "
              "VALUES (9223372036854775804,'00000000-0000-4000-8000-00000000000A','foreign',1,'u','null',NULL,'200',"
              "'x',0)");
    std::vector<Request> stored;
    for (int i = 0; i < 3; ++i) {
        stored.push_back(Make(u"q", i));
        store->StoreRequest(stored.back(), i == 0);
    }
    EXPECT_EQ(file.Column("SELECT rowid FROM requests WHERE queue = 'q' ORDER BY rowid"),
              (std::vector<std::string>{"9223372036854775805", "9223372036854775806", "9223372036854775807"}));
    const Request late = Make(u"q", 3);
    try {
        store->StoreRequest(late);
        ADD_FAILURE() << "stored";
    } catch (const Common::Error& e) {
        EXPECT_EQ(e.GetCode(), Pendra::kNoRowidLeftError);
    }
    EXPECT_EQ(file.Rows(), 4u);
    Pendra::RequestBatch batch = store->FetchPending(u"q", 10);
    ASSERT_EQ(batch.size(), 2u);
    EXPECT_EQ(batch[0].id, stored[1].id);
    EXPECT_EQ(batch[1].id, stored[2].id);

    // Once the last row is gone, the queue's next rows still follow those it
    // held: none is left while the store lives. A new store, holding nothing,
    // follows the largest rowid left.
    store->DeleteRequest(stored[2].id);
    EXPECT_THROW(store->StoreRequest(late), Common::Error);
    store.reset();
    store = std::make_unique<SqliteStorage>(Strings::ToUtf16(path.str()));
    store->StoreRequest(late);
    EXPECT_EQ(file.Column("SELECT max(rowid) FROM requests"), std::vector<std::string>{"9223372036854775807"});
    EXPECT_EQ(store->FetchPending(u"q", 10).back().id, late.id);
}

// The detail column of EXPLAIN QUERY PLAN, one step a line.
std::vector<std::string> QueryPlan(const std::string& path, const std::string& statement) {
    sqlite3* db = nullptr;
    EXPECT_EQ(sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    sqlite3_stmt* plan = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db, ("EXPLAIN QUERY PLAN " + statement).c_str(), -1, &plan, nullptr), SQLITE_OK)
        << sqlite3_errmsg(db);
    std::vector<std::string> steps;
    while (plan != nullptr && sqlite3_step(plan) == SQLITE_ROW) {
        steps.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(plan, 3)));
    }
    sqlite3_finalize(plan);
    sqlite3_close(db);
    return steps;
}

// A file written by a build without the index (the table alone, rows in it)
// gains the index when opened; the reads of a queue then search it, and
// neither scan the table nor sort.
TEST(StoreIndex, OlderFilesGainTheIndexAndTheReadsOfAQueueSearchIt) {
    ZoneGuard zone("UTC0");
    TestSupport::TempPath path("older");
    {
        Database older(path.str());
        older.Exec("CREATE TABLE requests (id TEXT PRIMARY KEY,queue TEXT,type INTEGER,url TEXT,headers TEXT,"
                   "body BLOB,allowedStatus TEXT,creationTime DATETIME,status INTEGER)");
        older.Exec("INSERT INTO requests VALUES ('00000000-0000-4000-8000-00000000000A','q',1,'u','null',NULL,"
                   "'200','2024-01-01T00:00:01.000Z',0)");
        older.Exec("INSERT INTO requests VALUES ('00000000-0000-4000-8000-00000000000B','q',1,'u','null',NULL,"
                   "'200','2024-01-01T00:00:00.000Z',0)");
    }
    auto store = std::make_unique<SqliteStorage>(Strings::ToUtf16(path.str()));
    Database file(path.str());
    EXPECT_EQ(file.Column("SELECT name FROM sqlite_master WHERE type = 'index' AND tbl_name = 'requests' AND sql IS "
                          "NOT NULL ORDER BY name"),
              (std::vector<std::string>{"requests_marked", "requests_queue_status"}));
    Pendra::RequestBatch batch = store->FetchPending(u"q", 10);
    ASSERT_EQ(batch.size(), 2u);
    EXPECT_EQ(Common::GuidToString(batch[0].id), "00000000-0000-4000-8000-00000000000A");
    EXPECT_EQ(store->CountRequests(u"q"), 2);

    // The reads of the store, as it runs them (a fetch's rows, a count, each step of the list of queues, the largest rowid, the
    // row of an id, the open's look for marked rows), and its writes by id or
    // queue and the open's mending: each searches an index or the table's
    // b-tree; none reads the table or an index through, none sorts.
    struct Read {
        const char* statement;
        const char* plan;
    } reads[] = {
        {"SELECT rowid, id, queue, type, url, headers, CASE WHEN length(body) <= ?4 THEN body END, allowedStatus, "
         "creationTime, status, length(body) FROM requests WHERE queue = ?1 AND status = 0 AND rowid > ?2 "
         "ORDER BY rowid LIMIT ?3",
         "SEARCH requests USING INDEX requests_queue_status (queue=? AND status=? AND rowid>?)"},
        {"SELECT count(*) from requests where queue = ? and status <> 2",
         "SEARCH requests USING COVERING INDEX requests_queue_status (queue=?)"},
        {"SELECT queue FROM requests WHERE queue >= '' ORDER BY queue LIMIT 1",
         "SEARCH requests USING COVERING INDEX requests_queue_status (queue>?)"},
        {"SELECT queue FROM requests WHERE queue > ? ORDER BY queue LIMIT 1",
         "SEARCH requests USING COVERING INDEX requests_queue_status (queue>?)"},
        {"SELECT 1 FROM requests WHERE status <> 0 AND status IN (1, 2) LIMIT 1",
         "SEARCH requests USING COVERING INDEX requests_marked (status=?)"},
        {"DELETE FROM requests WHERE status <> 0 AND status = 2",
         "SEARCH requests USING INDEX requests_marked (status=?)"},
        {"UPDATE requests SET status = 0 WHERE status <> 0 AND status = 1",
         "SEARCH requests USING INDEX requests_marked (status=?)"},
        {"DELETE FROM requests WHERE id = ? RETURNING rowid, queue",
         "SEARCH requests USING INDEX sqlite_autoindex_requests_1 (id=?)"},
        {"DELETE FROM requests WHERE queue = ?", "SEARCH requests USING INDEX requests_queue_status (queue=?)"},
        // The rowid of a new row: one descent of the table's b-tree.
        {"SELECT max(rowid) FROM requests", "SEARCH requests"},
        {"SELECT rowid, queue FROM requests WHERE id = ?",
         "SEARCH requests USING INDEX sqlite_autoindex_requests_1 (id=?)"},
    };
    for (const Read& read : reads) {
        EXPECT_EQ(QueryPlan(path.str(), read.statement), std::vector<std::string>{read.plan}) << read.statement;
    }

    // An earlier build's statements still run on the file, index and all.
    store.reset();
    const std::string earlier =
        "sqlite3 '" + path.str() +
        "' \"SELECT count(*) from requests where queue = 'q' and status = 0 ORDER BY creationTime ASC LIMIT 5;"
        "INSERT OR REPLACE INTO requests (id, queue, type, url, headers, body, allowedStatus, creationTime, status) "
        "VALUES ('00000000-0000-4000-8000-00000000000C', 'q', 1, 'u', 'null', NULL, '200', 'x', 0);"
        "DELETE FROM requests WHERE id = '00000000-0000-4000-8000-00000000000A';\" >/dev/null";
    ASSERT_EQ(std::system(earlier.c_str()), 0);
    EXPECT_EQ(file.Column("SELECT count(*) FROM requests INDEXED BY requests_queue_status WHERE queue = 'q'"),
              std::vector<std::string>{"2"});
    EXPECT_EQ(file.Column("PRAGMA integrity_check"), std::vector<std::string>{"ok"});
}

int32_t Accept(void*, const PNHttpRequest*, const char*) { return 200; }

TEST(StoreOpening, AManagerThatCannotOpenItsStoreHandsOutTheError) {
    const std::string dir = TestSupport::TempDirectory();
    TestSupport::TempPath text("text"), locked("locked");
    { std::ofstream(text.str()) << "this is not a database, just some text long enough to be read as a header\n"; }
    Database holder(locked.str());
    holder.Exec("CREATE TABLE t (x)");
    holder.Exec("BEGIN EXCLUSIVE");
    struct Case {
        std::string path;
        std::vector<uint32_t> codes;
    } cases[] = {
        {dir, {0x1B90002, 0x1B90001, 0x1B9000D}},
        {dir + "/missing-dir/x.db", {0x1B90002, 0x1B90001, 0x1B9000D}},
        {text.str(), {0x1B90001, 0x1B9000D}},
        {locked.str(), {0x1B90001, 0x1B9000D}},
    };
    const PNManagerConfig config{2, 4, 1};
    for (const Case& c : cases) {
        PNManager* sentinel = nullptr;
        void* error = nullptr;
        uint32_t size = 0;
        ASSERT_EQ(PNManagerAlloc(&config, c.path.c_str(), Accept, nullptr, &sentinel, &error, &size),
                  PN_ERROR_CREATE)
            << c.path;
        EXPECT_EQ(sentinel, nullptr);
        ASSERT_NE(error, nullptr);
        EXPECT_EQ(TestSupport::ChainCodes(error, size), c.codes) << c.path;
        delete[] static_cast<uint8_t*>(error);
    }
    holder.Exec("COMMIT");
}

}  // namespace
