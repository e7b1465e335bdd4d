// Raw SQLite beside the library: the floors every figure is compared with,
// and stored rows written in the library's own row format.
//
// The floors run the store's own statement texts on a table of the store's
// shape (a copy of an empty file the library made), prepared per call and
// bound as UTF-16 as the store does, in the default journal mode, in a
// fresh file of the directory the figures use.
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

struct Rate {
    double perSecond = 0;  // operations per second
    double p99Ms = 0;      // 99th percentile of one operation, milliseconds
};

// Every floor database from now on starts as a copy of `emptyStore`, a
// file the library made and left empty: the floors then run on the table
// and whatever else the library keeps beside it (such as an index).
void SetStoreShape(const std::string& emptyStore);

// write(512 bytes) + fdatasync on one file, `count` times.
Rate FdatasyncRate(const std::string& dir, int count);

// SQLite's default synchronous setting, or EXTRA, the library's: EXTRA also
// syncs the directory once a commit has deleted its rollback journal, without
// which a power loss can bring the journal back and undo the commit.
enum class Sync { Default, Extra };

// A submission as the store makes it today: the insert, then the update
// that marks the row loaded, each its own autocommit transaction.
Rate SubmissionPerStatement(const std::string& dir, int count, Sync sync = Sync::Default);
// The same two statements in one BEGIN ... COMMIT per submission.
Rate SubmissionOneTransaction(const std::string& dir, int count);
// `group` submissions (insert + update each) in one transaction; per submission.
Rate SubmissionsGrouped(const std::string& dir, int count, int group);

// A delivery's delete by id, one autocommit transaction each.
Rate DeletePerStatement(const std::string& dir, int count);
// `group` deletes in one transaction; per delete.
Rate DeletesGrouped(const std::string& dir, int count, int group);

// Seconds taken by `count` autocommit updates by id ("single commits").
double SingleCommitsSeconds(const std::string& dir, int count);

// Writes `rows` pending rows spread round-robin over `queues` queues named
// QueueName(0..queues-1) into a new file at `path`, in one transaction, in
// the row format the library writes, oldest first within each queue and all
// older than any request submitted now.
void WriteStoredRows(const std::string& path, int64_t rows, int queues);
std::string QueueName(int index);

// Sets every row marked loaded back to pending, with the store's own
// statement, as its next open would.
void ResetLoaded(const std::string& path);

}  // namespace Bench
