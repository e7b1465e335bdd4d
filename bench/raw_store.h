// Raw SQLite beside the library: the floors every figure is compared with,
// and stored rows written in the library's own row format.
//
// The floors run the store's own statement texts on a table of the store's
// shape (a copy of an empty file the library made), prepared per call and
// bound as UTF-16 as the store does, in a fresh small file of the directory
// the figures use, each once the disk is quiet: in the rollback journal with
// SQLite's default settings, or in WAL with synchronous = FULL (one sync per
// commit, durable at each commit); freed pages are treated as the library
// treats them by default (secure_delete = ON, every freed page zeroed)
// unless a floor says otherwise.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace Bench {

// What the figures submit: two headers and a body of 200 bytes.
struct Payload {
    std::string url = "https://example.test/ingest";
    std::vector<std::pair<std::string, std::string>> headers = {{"Content-Type", "application/json"},
                                                                {"X-Trace", "bench"}};
    std::string body = std::string(200, 'x');
};
const Payload& StandardPayload();

// The two journal modes a figure runs in. WAL is a property of the file:
// once a raw connection has put a file in WAL, the library keeps it.
enum class Journal { Rollback, Wal };
const char* JournalName(Journal journal);  // "rollback" or "WAL"

// Puts the file at `path` (made if missing) in `journal` mode: WAL, or the
// rollback journal (DELETE).
void SetJournal(const std::string& path, Journal journal);
// The file's journal mode as SQLite reports it ("wal", "delete", ...).
std::string JournalMode(const std::string& path);

// Waits for the disk to be quiet before a floor: syncs the file system
// holding `dir`, then waits (at most `limitSeconds`) until the machine's
// dirty and writeback pages (/proc/meminfo) are down to a few MB, so that
// the writeback of a file written just before does not land in the floor.
struct Quiet {
    bool settled = false;
    double waitedSeconds = 0;
    long dirtyKb = 0;      // Dirty + Writeback when the wait ended
};
Quiet WaitQuiet(const std::string& dir, double limitSeconds = 5);
// Every wait so far: how many, how many did not settle, their total time.
struct QuietTally {
    int waits = 0;
    int unsettled = 0;
    double seconds = 0;
    long worstDirtyKb = 0;
};
QuietTally QuietSoFar();
// Off: the floors do not wait (a floor that is itself timed as a whole
// process, whose caller waited for a quiet disk before it started).
void SetQuietWaits(bool on);

struct Rate {
    double perSecond = 0;  // operations per second
    double p99Ms = 0;      // 99th percentile of one operation, milliseconds
};

// Every floor database from now on starts as a copy of `emptyStore`, a
// file the library made and left empty: the floors then run on the table
// and whatever else the library keeps beside it (such as an index).
void SetStoreShape(const std::string& emptyStore);

// The floors below wait for a quiet disk (WaitQuiet) once their file is
// ready, just before they are timed.

// write(512 bytes) + fdatasync on one file, `count` times.
Rate FdatasyncRate(const std::string& dir, int count);

// SQLite's default synchronous setting, or EXTRA, the library's: EXTRA also
// syncs the directory once a commit has deleted its rollback journal, without
// which a power loss can bring the journal back and undo the commit.
enum class Sync { Default, Extra };

// A submission as the store first made it: the insert, then the update
// that marks the row loaded ("insert-and-mark"), each its own autocommit
// transaction. `sync` applies to the rollback journal only.
Rate SubmissionPerStatement(const std::string& dir, int count, Journal journal = Journal::Rollback,
                            Sync sync = Sync::Default);
// The same two statements in one BEGIN ... COMMIT per submission.
Rate SubmissionOneTransaction(const std::string& dir, int count, Journal journal = Journal::Rollback);
// `group` submissions (insert + update each) in one transaction; per submission.
Rate SubmissionsGrouped(const std::string& dir, int count, int group, Journal journal = Journal::Rollback);

// The store's own writes, each statement prepared once on a connection that
// keeps it (as the store keeps its statements): the store's insert, with
// the rowid it gives each row, `group` of them per commit (1: one insert
// per autocommit transaction); per insert. In the rollback journal `sync`
// is the library's own setting unless told otherwise.
Rate StoreInsertsGrouped(const std::string& dir, int count, int group, Journal journal, Sync sync = Sync::Extra);
// `threads` threads each sending nothing: each deletes its next row with
// the store's delete and waits for its commit, the deletes of every thread
// shared by group commits of at most `mostPerCommit` (the first caller
// waiting leads: it commits what is queued then, up to the bound; nobody
// waits for company). `count` deletes in all; per delete.
Rate GroupCommitDeletes(const std::string& dir, int count, int threads, int mostPerCommit, Journal journal,
                        Sync sync = Sync::Extra);

// What a floor's deletes write of the pages they free: every freed page
// zeroed, journaled and synced, as the library does by default
// (secure_delete = ON), or only what the delete writes anyway, as it does
// with PN_MANAGER_FAST_DELETE (secure_delete = FAST).
enum class Erase { AsLibrary, Fast };

// A delivery's delete by id, one autocommit transaction each, of rows with
// a body of `bodyBytes`.
Rate DeletePerStatement(const std::string& dir, int count, Journal journal = Journal::Rollback, size_t bodyBytes = 200,
                        Erase erase = Erase::AsLibrary);
// `group` deletes in one transaction; per delete.
Rate DeletesGrouped(const std::string& dir, int count, int group, Journal journal = Journal::Rollback,
                    size_t bodyBytes = 200);

// The least one delivery of a stored row asks of one connection: the row
// read whole by id, then deleted; `group` of them per transaction, per row.
Rate ReadsAndDeletesGrouped(const std::string& dir, int count, int group, Journal journal, size_t bodyBytes);

// Seconds taken by `count` autocommit updates by id ("single commits").
double SingleCommitsSeconds(const std::string& dir, int count, Journal journal = Journal::Rollback);

// Writes `rows` pending rows spread round-robin over `queues` queues named
// QueueName(0..queues-1) into a new file at `path`, in one transaction, in
// the row format the library writes, oldest first within each queue and all
// older than any request submitted now; each with a body of `bodyBytes`.
void WriteStoredRows(const std::string& path, int64_t rows, int queues, size_t bodyBytes = 200);
std::string QueueName(int index);

// Sets every row marked loaded back to pending, with the store's own
// statement, as its next open would.
void ResetLoaded(const std::string& path);

}  // namespace Bench
