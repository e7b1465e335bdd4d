// SqliteStorage: every submitted request, kept in one SQLite table until it
// is delivered or its queue is dropped.
//
// The table "requests" holds one row per request with a status column:
// 0 pending, 1 held in a queue's memory, 2 finished. This store writes only
// 0; 1 and 2 are left by earlier builds, which marked the rows they loaded:
// an open resets the 1s and purges the 2s, found through a partial index of
// the rows whose status is not 0 (empty in normal use, so an open costs no
// pass over the table and writes nothing). Pending rows are fetched in
// insertion (rowid) order, which no clock change can disturb: each new row
// takes the rowid after the largest one, which the store gives it itself,
// since SQLite picks rowids at random once the largest possible one is
// taken. The statements of the writes and of the look-ups of one row are
// compiled once, on their first use, and kept while the store lives; each
// is reset, its bindings cleared, as soon as its use ends. A fetch compiles
// its own statements once for all the queues it reads.
//
// Nothing is written to take a row into memory. The store keeps a cursor
// per queue while it holds rows of it in memory: the largest rowid it handed
// out (fetched, or stored as taken) and how many of those rows are not yet
// deleted. A fetch returns only rows after the cursor; a queue's new rows
// follow it even once the rows at the end of the table are deleted. With
// the queue's last held row deleted the cursor goes, and the next fetch
// reads the queue from its start. So a row another program inserts while
// the store is open is fetched by the first read of its queue that holds
// nothing (the engine refills only then), whatever rowid it took; a read
// while rows are held skips it if it lies below the cursor (a plain INSERT
// takes the largest rowid plus one, below the cursor once the rows at the
// end were deleted), and it is delivered after the queue's held rows.
//
// The store writes ids as upper-case GUID text; a row another program wrote
// with its id in another case is read too, and is deleted by the text it was
// stored with.
//
// Writes share commits (group commit): a writing call queues its statements
// and waits; the first caller in the queue leads, runs every queued write in
// one transaction (a write that fails is undone alone and fails only its
// caller: the others are applied again, each in a savepoint of its own,
// which a group pays only then), takes in the writes queued
// meanwhile (at most kMostWritesPerCommit in all), commits once, and wakes
// the callers whose writes that commit made durable. A failed commit fails every
// write of its group. A lone writer commits at once: nobody waits for
// company. Each call returns only after its own write is durable, or throws
// and leaves nothing of it in the file; the one exception is a file that
// fails while a commit completes or a rollback restores it (an I/O error
// there leaves the outcome to the disk: the write may be kept). Reads wait
// for the group being written. The statements of a fetch, or of the list of
// queues, share read transactions of at most 1024 rows or queues each, so
// another program's writer waits for one such transaction at most.
//
// Each queue has a mode (QueueMode), kept in the table "queue_modes" beside
// "requests" (which stays as other programs know it): a queue without a row
// there is Hold. The row is written with the first row the store stores for
// the queue, from the store's creation mode, and changes only through
// SetQueueMode. The store knows every queue's row in memory, so that a
// submission to a known queue runs no statement beyond its insert. The open
// that creates the table stores Skip, in the same transaction, for every
// queue that has parked rows: they were parked when queues skipped them.
// A fetch obeys the queue's mode: in Hold it stops at the first parked row
// after the cursor and reports it; in Skip it passes over parked rows, and
// parks a row it cannot read (its attempt detail "unreadable") and goes on.
//
// The store holds its path exclusively while it lives (Sqlite::DatabaseLock):
// a second store on the same path, in this process or another, fails to open
// and leaves the first one's rows alone.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "common/error.h"
#include "common/guid.h"
#include "common/mutex.h"
#include "common/non_copyable.h"
#include "http/pendra/request.h"
#include "http/pendra/request_info.h"
#include "sqlite/connection.h"
#include "sqlite/database_lock.h"

namespace Sqlite {
class Command;
class Connection;
class QueryResult;
}

namespace Pendra {

// Parked rows are never fetched: earlier builds fetch status 0 only, reset
// 1, purge 2, so they leave such a row alone too.
enum class RequestStatus : int32_t { Pending = 0, Loaded = 1, Finished = 2, Parked = 3 };

// A row that cannot be read back as a request; its reason tells why.
constexpr uint32_t kUnreadableRowError = 0x2B90010;
// A new row cannot follow the last one: the largest rowid is taken.
constexpr uint32_t kNoRowidLeftError = 0x2B90011;
// A stored headers text that is not a JSON object.
constexpr uint32_t kUnreadableHeadersError = 0x2B90012;
// Headers that the stored text would give back changed (bytes that are not UTF-8).
constexpr uint32_t kUnstorableHeadersError = 0x2B90014;

// One queue's first batch at start-up: its requests, or why they could not
// be read (a 0x2B90010 error; the queue's cursor then stays where it was).
struct QueueBatch {
    std::u16string queue;
    RequestBatch requests;
    Common::Error error;
    bool cut = false;  // the byte budget stopped the batch before a pending row
    // A Hold queue's parked row that stopped the batch; the requests before
    // it are in the batch.
    std::optional<HeldHead> held;
};

constexpr uint64_t kNoByteBudget = UINT64_MAX;

class SqliteStorage : Common::NonCopyable {
public:
    // Thread-safe: every operation may be called from any thread at any time.
    //
    // Opens (creating when missing) the database, locks it, and prepares it:
    // creates the table and its indexes when missing, deletes finished rows
    // and turns loaded rows back into pending ones when the partial index
    // finds any. Writes nothing when nothing is missing or marked. Throws
    // 0x1B9000E, naming the path, when another store holds the file; nothing
    // is written then; 0x1B90010 for a file or folder that is not this
    // process's to use (the folders unchecked with `trust.folder`). A delete
    // zeroes the pages it frees unless `freedPages` is Fast; a file without
    // a page yet is put in WAL before the table is made when `newFile` is
    // Wal (Sqlite::OpenConnection).
    explicit SqliteStorage(const std::u16string& path, Sqlite::FileTrust trust = {},
                           Sqlite::FreedPages freedPages = Sqlite::FreedPages::Zeroed,
                           Sqlite::NewFileJournal newFile = Sqlite::NewFileJournal::Rollback);
    virtual ~SqliteStorage();

    // The mode this store gives the queues it creates (Hold unless set).
    // Called once after construction, before the first store.
    void SetCreationMode(QueueMode mode) EXCLUDES(heldMutex);
    // The queue's stored mode, from memory: Hold for a queue without one.
    QueueMode ModeOf(const std::u16string& queue) EXCLUDES(heldMutex);
    // Stores the queue's mode, one write of a group commit; a queue with no
    // row gets it too (and keeps it for its first row).
    void SetQueueMode(const std::u16string& queue, QueueMode mode);

    // Writes the request with status 0, replacing a row with the same id.
    // Its rowid follows the largest one in the table and the queue's cursor;
    // when that is the largest possible rowid (a row another program wrote),
    // throws 0x2B90011. The first row of a queue without a mode row writes
    // the creation mode, in the same transaction. With `loaded` the row is held in memory: the queue's
    // cursor moves to it, so the caller must hold every earlier pending row
    // of the queue already. Throws 0x2B90014 for headers the stored text
    // would give back changed, and throws when the transaction did not
    // commit; nothing of it is then stored.
    void StoreRequest(const Request& request, bool loaded = false);
    // The oldest pending rows of the queue after its cursor, at most `limit`
    // (a signed 32-bit limit: above 2147483647 means no limit) and, past the
    // first, only while their bodies, URLs (in UTF-16) and headers texts add
    // up to at most `byteBudget` bytes;
    // `cut` tells whether the budget stopped the batch before a pending row.
    // The cursor moves to the last row returned. Writes nothing. Throws when
    // the batch cannot be read (0x2B90010 naming the row when a row cannot
    // be decoded); the cursor then stays, and no row is ever changed or
    // deleted for being unreadable. A row whose GUID another row held in
    // memory carries in another case cannot be told apart from it by id: it
    // is unreadable until that row leaves memory.
    // In Hold mode the rows read end before the first parked row after the
    // cursor: when nothing else stopped the batch before it, *held (when
    // given) tells that row (with no pending row before it the batch is
    // empty). In Skip mode parked rows are passed over, and a row that
    // cannot be read is parked (attempt detail "unreadable", in the attempts
    // table, created when missing) and the fetch goes on: it throws 0x2B90010
    // only in Hold mode.
    RequestBatch FetchPending(const std::u16string& queue, uint32_t limit, uint64_t byteBudget = kNoByteBudget,
                              bool* cut = nullptr, std::optional<HeldHead>* held = nullptr);
    // FetchPending that hands the batch, `cut` and `held` to `take` before the
    // cursor moves, under the store's locks: when `take` throws, the cursor
    // stays and the rows count as never read, so the next fetch reads them
    // again. `take` must not call the store.
    using BatchTaker = std::function<void(RequestBatch&& batch, bool cut, const std::optional<HeldHead>& held)>;
    void FetchPending(const std::u16string& queue, uint32_t limit, uint64_t byteBudget, const BatchTaker& take);
    // FetchPending for every queue of ListQueueNames. A queue with an
    // unreadable row (in Hold mode) gets its error and keeps its cursor; the
    // others are fetched, each as its mode says. Throws only when the
    // database fails; no cursor then moves.
    std::vector<QueueBatch> FetchPendingAll(uint32_t limit, uint64_t byteBudget = kNoByteBudget);
    void DeleteRequest(const Common::Guid& id);
    // Deletes every request as DeleteRequest does, all in one write of a
    // group commit: either all of them or none (when it throws).
    void DeleteRequests(std::span<const Common::Guid> ids);
    // Deletes the queue's rows and its mode row.
    void DeleteQueue(const std::u16string& queue);
    // Rows of the queue whose status is not 2.
    int64_t CountRequests(const std::u16string& queue);
    // The distinct text values of the queue column, each once; rows whose
    // queue is NULL or a blob belong to no queue. One search of the index
    // per queue, not a walk over every row.
    std::vector<std::u16string> ListQueueNames();

    // Attempts and parking, for managers with a retry policy. Each write is
    // one transaction of a group commit, as above.
    //
    // Creates the side table when missing and deletes its rows whose request
    // is gone (an earlier build deleted it); from then on each delete of a
    // request also deletes its attempts.
    void KeepAttempts();
    // The stored attempts of a request (none when the side table lacks it or
    // `withAttempts` is false); empty when its row is no longer pending
    // (deleted, or parked, by another program).
    std::optional<AttemptRecord> ReadPendingAttempts(const Common::Guid& id, bool withAttempts);
    // Writes the request's attempts; with `park`, parks it in the same
    // transaction.
    void RecordAttempt(const Common::Guid& id, const AttemptRecord& record, bool park);
    // Deletes the queue's request whose id is `id` in any case, pending or
    // parked, with its attempts; false when the queue has no such row.
    bool RemoveQueueRequest(const std::u16string& queue, const Common::Guid& id);
    // A request held in memory whose row is gone (another program deleted
    // or parked it) has left memory.
    void ReleaseGone(const Common::Guid& id, const std::u16string& queue);
    // Makes the queue's parked request `id` (every parked one when empty)
    // pending again with no attempt. The caller then holds in memory at
    // most `kept` (its front) followed by `before`: the requeued requests
    // stored before it, in order; the queue's next fetch reads on from
    // behind `kept`, or from its start without it.
    struct Requeued {
        int64_t count = 0;  // requests requeued
        RequestBatch before;
    };
    Requeued RequeueParked(const std::u16string& queue, const std::optional<Common::Guid>& id,
                           const std::optional<Common::Guid>& kept);
    // The counts, the queue's mode and, in Hold mode, its earliest parked row.
    // The queue's memory keeps at most `kept` (its front) and drops the
    // rest: its next fetch reads on from behind that front, or from the
    // queue's start without it (once the front leaves too).
    void Rewind(const std::u16string& queue, const std::optional<Common::Guid>& kept);
    QueueCounts CountQueue(const std::u16string& queue);
    // The queue's rows other than finished ones, in rowid order, from the
    // offset-th, at most limit of them.
    std::vector<StoredRequestInfo> ListQueueRequests(const std::u16string& queue, uint32_t offset, uint32_t limit);
    // The row that made the queue's last read fail; empty once a read of the
    // queue succeeded.
    std::optional<UnreadableRow> UnreadableRowOf(const std::u16string& queue);
    // Reads the queue's first pending row as a fetch from its start would,
    // without its body when that is stored apart, and holds nothing: for a
    // store that fetches nothing else, so that UnreadableRowOf tells whether
    // the queue would stop. Throws only when the database fails.
    void ReadHead(const std::u16string& queue);

private:
    // One write queued for a group commit, on its caller's stack. The leader
    // before it gives it its turn under the writer's own mutex, so that the
    // callers one commit wakes do not each wait for writersMutex in turn.
    struct Writer {
        enum class Turn { Waiting, Leading, Done };
        explicit Writer(const std::function<void()>& apply) : apply(apply) {}
        // Waits until given its turn: true to lead, false once its write is done.
        bool AwaitTurn() EXCLUDES(mutex);
        // Called by the leader only; the writer may be gone once it returns.
        void Give(Turn given) EXCLUDES(mutex);

        const std::function<void()>& apply;  // runs on the leader's thread
        // Its own, or its group's commit's: set by the leader before Done.
        std::exception_ptr failure;
        Common::Mutex mutex;
        Turn turn GUARDED_BY(mutex) = Turn::Waiting;
        Common::CondVar wake;
    };
    // Most writes one commit takes: bounds the wait of the next ones.
    static constexpr size_t kMostWritesPerCommit = 128;

    // The writes one leader commits: the first `count` of the queue.
    struct Group {
        std::array<Writer*, kMostWritesPerCommit> writers;
        size_t count = 0;
        std::span<Writer* const> Taken() const { return {writers.data(), count}; }
    };

    // Ids of rows held in memory that are stored in another case than the
    // store writes, by their upper-case text: the row's own text and queue.
    struct StoredId {
        std::u16string text;
        std::u16string queue;
    };
    struct GuidHash {
        size_t operator()(const Common::Guid& id) const noexcept;
    };
    // The ids a fetch read, in order. Looked up only for a row whose GUID a
    // row read before may carry without storedIds knowing (NoteId), which is
    // rare: the index is built at the first look-up.
    class ReadIds {
    public:
        void Add(const Common::Guid& id);
        bool Contains(const Common::Guid& id);
        size_t Count() const { return ids.size(); }
        // Forgets the ids added from the `from`-th on.
        void Forget(size_t from);

    private:
        std::vector<Common::Guid> ids;
        std::unordered_set<Common::Guid, GuidHash> index;  // of `ids`, once indexed
        bool indexed = false;
    };
    // The ids a fetch read, and the canonical texts it added to storedIds
    // (its undo list). Also the last headers and allowed-status texts the
    // fetch decoded and what they gave: the rows of a queue mostly carry the
    // same ones, decoded once then.
    struct FetchedIds {
        ReadIds read;
        std::vector<std::u16string> added;
        std::optional<std::pair<std::string, std::map<std::string, std::string>>> headers;
        std::optional<std::pair<std::string, std::vector<int32_t>>> allowedStatus;
    };
    // A kept statement (Prepared) lent for one use. When the lease ends the
    // statement is reset and its bindings cleared, failures dropped: between
    // uses no statement holds a read of the file or a copy of a bound body.
    struct Kept {
        std::unique_ptr<Sqlite::Command> command;
        bool lent = false;
    };
    class Lease : Common::NonCopyable {
    public:
        explicit Lease(Kept& kept) noexcept;                           // the kept statement
        explicit Lease(std::unique_ptr<Sqlite::Command> own) noexcept;  // one of its own
        ~Lease();
        Sqlite::Command* operator->() const noexcept { return command; }
        Sqlite::Command& operator*() const noexcept { return *command; }

    private:
        std::unique_ptr<Sqlite::Command> own;
        Kept* kept = nullptr;
        Sqlite::Command* command;
    };
    // The statement of `text`, one of the texts built at load (found by its
    // address): compiled on its first use and kept; a statement of its own
    // while the kept one is lent (a nested use of the same text).
    Lease Prepared(const std::u16string& text) REQUIRES(connectionMutex);

    class ReadTransaction;
    // The statements of a queue's fetch: the rows, and the large bodies
    // (prepared at the first one).
    struct PendingReads {
        std::unique_ptr<Sqlite::Command> select;
    };
    // One queue's fetch: the rows, the last rowid read, and whether the
    // budget stopped it.
    struct Pending {
        RequestBatch requests;
        std::optional<int64_t> last;
        bool cut = false;
        std::optional<HeldHead> held;
        std::vector<int64_t> unreadable;  // Skip mode: rowids of the rows to park
    };

    // Runs `apply` (statements on `connection`) in a group commit; returns
    // once it is durable, or throws its failure or that of the commit.
    // `apply` runs under connectionMutex, on the leader's thread; each one
    // begins with connectionMutex.AssertHeld().
    void Write(const std::function<void()>& apply) EXCLUDES(connectionMutex, writersMutex);
    // The leader's part.
    void CommitGroup(Group& group) noexcept REQUIRES(connectionMutex) EXCLUDES(writersMutex);
    // Adds the writes queued after the group, within the bound; false when
    // there is none.
    bool TakeQueued(Group& group) noexcept EXCLUDES(writersMutex);
    // False when the write failed: its statements before the failure stay
    // applied, for the round to roll back.
    bool Apply(Writer& writer) noexcept REQUIRES(connectionMutex);
    // False when the write's failure ended the transaction or left it in
    // doubt: the writes before it are then undone too.
    bool ApplyInSavepoint(Writer& writer) noexcept REQUIRES(connectionMutex);
    void RollbackIfOpen() noexcept REQUIRES(connectionMutex);
    static void FailUnfailed(std::span<Writer* const> group, const std::exception_ptr& failure) noexcept;
    void Initialize() EXCLUDES(connectionMutex, writersMutex);
    PendingReads PrepareReads() REQUIRES(connectionMutex);
    std::vector<uint8_t> ReadLargeBody(int64_t rowid) REQUIRES(connectionMutex);
    Pending ReadPending(PendingReads& reads, const std::u16string& queue, uint32_t limit, uint64_t byteBudget,
                        FetchedIds& fetched, bool largeBodies = true) REQUIRES(connectionMutex, heldMutex);
    // The first parked row of the queue after `after`.
    std::optional<HeldHead> FirstParked(const std::u16string& queue, std::optional<int64_t> after)
        REQUIRES(connectionMutex);
    // Whether the queue has a pending row between the two rowids.
    bool PendingBetween(const std::u16string& queue, std::optional<int64_t> after, int64_t before)
        REQUIRES(connectionMutex);
    // One round of FetchPending: false, with the Skip queue's rows that
    // cannot be read in `unreadableRows`, when they must be parked first.
    bool TakeBatch(const std::u16string& queue, uint32_t limit, uint64_t byteBudget, const BatchTaker& take,
                   std::vector<int64_t>& unreadableRows) REQUIRES(connectionMutex, heldMutex);
    // One round of FetchPendingAll, as TakeBatch.
    std::optional<std::vector<QueueBatch>> ReadAll(uint32_t limit, uint64_t byteBudget,
                                                   std::vector<int64_t>& unreadableRows)
        REQUIRES(connectionMutex, heldMutex);
    // Parks the rows of a Skip queue that cannot be read, each with the
    // attempt detail "unreadable".
    void ParkUnreadable(const std::vector<int64_t>& rowids) EXCLUDES(connectionMutex, writersMutex);
    // What the current transaction changed in `modes`, undone when it, or
    // the savepoint of the write that made the change, rolls back.
    struct ModeChange {
        std::u16string queue;                                    // the entry added (undone by erasing it), or
        std::map<std::u16string, QueueMode>::node_type removed;  // the entry removed, or
        std::optional<QueueMode> replaced;                       // the value replaced
    };
    // Sets the queue's mode in memory, recording the change.
    void NoteMode(const std::u16string& queue, std::optional<QueueMode> mode) REQUIRES(connectionMutex, heldMutex);
    void UndoModes(size_t from) noexcept REQUIRES(connectionMutex) EXCLUDES(heldMutex);
    void LoadModes() REQUIRES(connectionMutex, heldMutex);
    // Writes the creation mode as the queue's, unless another program has
    // written one since the open (that one is then taken).
    void WriteCreationMode(const std::u16string& queue) REQUIRES(connectionMutex, heldMutex);
    // Records a row's id, read from `text`, as read; throws 0x2B90010 when
    // another row in memory, or read before it, carries the same GUID in
    // another case.
    void NoteId(const Common::Guid& id, const std::u16string& text, const std::u16string& queue,
                FetchedIds& fetched) REQUIRES(connectionMutex, heldMutex);
    void ForgetAdded(FetchedIds& fetched) REQUIRES(connectionMutex, heldMutex);
    // The text the row of `id` is stored with.
    std::u16string StoredText(const Common::Guid& id) REQUIRES(connectionMutex, heldMutex);
    int64_t NextRowid(const std::u16string& queue) REQUIRES(connectionMutex, heldMutex);
    void Store(const Request& request, bool loaded, bool& counted) EXCLUDES(connectionMutex, writersMutex);
    // The queue's cursor moves to `last`, `rows` more of its rows held.
    void Advance(const std::u16string& queue, int64_t last, size_t rows) REQUIRES(connectionMutex, heldMutex);
    // One held row of the queue is gone; with the last one the cursor goes,
    // and the queue's next fetch reads from its start.
    void Release(const std::u16string& queue) REQUIRES(heldMutex);
    Request ReadRequest(const Sqlite::QueryResult& row, FetchedIds& fetched) REQUIRES(connectionMutex, heldMutex);
    // The id of the row, and in `text` the text it is stored with.
    Common::Guid ReadId(const Sqlite::QueryResult& row, std::u16string& text);
    std::vector<std::u16string> ReadQueueNames(ReadTransaction& reads) REQUIRES(connectionMutex);
    void ExecuteWithText(const std::u16string& statement, const std::u16string& text) REQUIRES(connectionMutex);

    Sqlite::DatabaseLock lock;  // taken before the open, released after the close
    // Set once by the constructor; used (and so read) only under
    // connectionMutex.
    std::shared_ptr<Sqlite::Connection> connection GUARDED_BY(connectionMutex);
    // Statements of `connection`, by the address of their text; finalized
    // before the connection closes.
    std::map<const std::u16string*, Kept> compiled GUARDED_BY(connectionMutex);
    // Guards what the store knows of the rows in memory (storedIds and
    // cursors): taken inside connectionMutex by the statements that read or
    // move them, and alone once a write has committed, so that a writer
    // whose commit is done never waits for the next group's commit.
    Common::Mutex heldMutex;
    std::map<std::u16string, StoredId> storedIds GUARDED_BY(heldMutex);
    // Per queue holding rows in memory: the largest rowid handed to memory,
    // and how many of its rows are held (handed out, not deleted since).
    struct Cursor {
        int64_t rowid = 0;
        size_t held = 0;
    };
    std::map<std::u16string, Cursor> cursors GUARDED_BY(heldMutex);
    // Every queue's row of queue_modes, as the open read them and the writes
    // since changed them (a write's changes count from its apply on; undone
    // when it rolls back).
    std::map<std::u16string, QueueMode> modes GUARDED_BY(heldMutex);
    QueueMode creationMode GUARDED_BY(heldMutex) = QueueMode::Hold;
    std::vector<ModeChange> modeChanges GUARDED_BY(connectionMutex);
    // The rowid the current transaction's last insert took, and the
    // connection's count of changed rows right after it (NextRowid).
    struct LastInsert {
        int64_t rowid;
        int64_t changes;
    };
    std::optional<LastInsert> lastInsert GUARDED_BY(connectionMutex);
    bool keepAttempts GUARDED_BY(connectionMutex) = false;  // set by KeepAttempts
    // A unique index on the id column (the table this store creates has
    // one) keeps two rows from carrying the same id text; set at open.
    bool uniqueIds GUARDED_BY(connectionMutex) = false;
    std::map<std::u16string, UnreadableRow> unreadable GUARDED_BY(connectionMutex);  // by queue
    bool AttemptsTableExists() REQUIRES(connectionMutex);
    // Releases the row's queue when its cursor had passed the row.
    void ReleaseIfHeld(const std::optional<std::pair<int64_t, std::u16string>>& row) REQUIRES(heldMutex);
    StoredRequestInfo ReadInfo(const Sqlite::QueryResult& row, bool withAttempts) REQUIRES(connectionMutex);
    // Rewind's part: the kept front's rowid, when it has a row.
    std::optional<int64_t> RewindHeld(const std::u16string& queue, const std::optional<Common::Guid>& kept)
        REQUIRES(connectionMutex, heldMutex);

    // Held by the leader of a group commit while it runs its group, and by
    // each read, so that no statement of another thread lands inside a
    // group's transaction.
    Common::Mutex connectionMutex;
    // The writes waiting, the leader's group first.
    Common::Mutex writersMutex;
    std::deque<Writer*> writers GUARDED_BY(writersMutex);
};

// The column text forms, shared with tests and tools that read the file.
std::string EncodeHeaders(const std::map<std::string, std::string>& headers);
// Reads what the text holds, as far as it parses: broken JSON gives the
// members built before the fault, a value that is not an object none.
std::map<std::string, std::string> DecodeHeaders(const std::string& text);
// The headers of a stored row: the empty text, JSON null or a JSON object,
// parsed whole; anything else throws 0x2B90012, since the members read up to
// a fault would send the request with other headers than were meant.
std::map<std::string, std::string> ReadStoredHeaders(const std::string& text);
std::string EncodeAllowedStatus(const std::vector<int32_t>& statuses);
// Throws 0x2B90006 for a piece that is not a signed 32-bit decimal.
std::vector<int32_t> DecodeAllowedStatus(const std::string& text);

}  // namespace Pendra
