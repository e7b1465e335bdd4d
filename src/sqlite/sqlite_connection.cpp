#include <sqlite3.h>

#include <array>
#include <optional>
#include <string>
#include <utility>

#include "common/catalog.h"
#include "common/error.h"
#include "sqlite/command.h"
#include "sqlite/connection.h"
#include "sqlite/database_file.h"
#include "sqlite/query_result.h"
#include "sqlite/sqlite_command.h"
#include "sqlite/sqlite_error.h"
#include "sqlite/sqlite_statement.h"
#include "strings/utf8.h"

namespace Sqlite {
namespace {

// "The default SQLite VFS object is not valid."
constexpr uint32_t kMsgInvalidDefaultVfs = 168;

class DefaultVfs final : public Vfs {
public:
    explicit DefaultVfs(sqlite3_vfs* vfs) : vfs(vfs) {}
    ~DefaultVfs() override = default;

    std::string GetName() const override { return vfs->zName != nullptr ? vfs->zName : ""; }

private:
    sqlite3_vfs* vfs;  // registered with SQLite, never freed by us
};

class SqliteConnection final : public Connection {
public:
    // Opens at once; throws 0x1B90002 and leaves no handle open on failure.
    SqliteConnection(const std::u16string& path, int flags, std::shared_ptr<Vfs> vfs, FileTrust trust);
    ~SqliteConnection() override;

    void BeginTransaction() override;
    void Commit() override;
    void Rollback() override { RunKept(kRollback); }
    void Close() override;
    std::unique_ptr<Command> CreateCommand(const std::u16string& sql) override;
    int64_t GetLastInsertRowId() override;
    int GetChanges() override;
    int64_t GetTotalChanges() override;
    bool InTransaction() override;
    std::string GetFileName() override;
    std::vector<uint8_t> ReadBlob(const char* table, const char* column, int64_t rowid) override;

private:
    void CheckConnectionEstablished() const;
    void CheckFileInPlace();
    // The statements that begin and end transactions, compiled at their
    // first use and kept until the close: compiling them took as long as
    // the rest of a small transaction's statements together.
    enum Kept : size_t { kBegin, kCommit, kRollback, kKeptCount };
    void RunKept(Kept which);
    void DropKept() noexcept;

    std::u16string path;        // as the caller named it
    sqlite3* handle = nullptr;  // null once closed
    std::shared_ptr<Vfs> vfs;
    std::array<std::unique_ptr<Command>, kKeptCount> kept;  // of `handle`, reset between uses
};

SqliteConnection::SqliteConnection(const std::u16string& pathIn, int flags, std::shared_ptr<Vfs> vfsIn, FileTrust trust)
    : path(pathIn), vfs(std::move(vfsIn)) {
    const std::string fileName = DatabaseFileName(path);
    std::optional<FileIdentity> checked = PrepareDatabaseFile(fileName, path, trust);
    const std::string utf8Path = fileName.empty() ? Strings::ConvertToUtf8(path) : fileName;
    const std::string vfsName = vfs->GetName();
    sqlite3* opened = nullptr;
    const int result = sqlite3_open_v2(utf8Path.c_str(), &opened, flags, vfsName.c_str());
    if (result != SQLITE_OK) {
        // SQLite hands out a handle even for a failed open; it must be
        // closed whatever happens while the error is built.
        struct Closer {
            sqlite3* handle;
            ~Closer() { sqlite3_close(handle); }
        } closer{opened};
        const std::u16string message =
            Strings::FormatPositional(Common::GetCatalogText(Common::kMsgOpenDatabase), {path});
        Common::Error error(kOpenDatabaseError, message.c_str(), PN_SITE);
        Common::SetReason(error, MakeSqliteError(PN_SITE, result, opened, u"", sqlite3_vfs_find(vfsName.c_str())));
        throw error;
    }
    try {
        // A host's VFS that keeps the file at its name made it now: it is
        // checked as a file found there.
        if (!checked && (flags & SQLITE_OPEN_CREATE) != 0) checked = PrepareDatabaseFile(fileName, path, trust);
        if (checked) CheckOpenedFile(opened, fileName, *checked, path);
    } catch (...) {
        sqlite3_close(opened);
        throw;
    }
    sqlite3_extended_result_codes(opened, 1);
    handle = opened;
}

SqliteConnection::~SqliteConnection() {
    // Commands or results may still hold statements of this connection;
    // sqlite3_close would refuse and leak the handle, while sqlite3_close_v2
    // frees it when the last statement is finalized.
    DropKept();
    if (handle != nullptr) sqlite3_close_v2(handle);
}

void SqliteConnection::BeginTransaction() {
    CheckFileInPlace();
    RunKept(kBegin);
}

void SqliteConnection::Commit() {
    CheckFileInPlace();
    RunKept(kCommit);
}

void SqliteConnection::Close() {
    CheckConnectionEstablished();
    DropKept();  // the close refuses while a statement of the connection lives
    const int result = sqlite3_close(handle);
    if (result != SQLITE_OK) throw MakeSqliteError(PN_SITE, result, handle, u"");
    handle = nullptr;
}

std::unique_ptr<Command> SqliteConnection::CreateCommand(const std::u16string& sql) {
    CheckConnectionEstablished();
    return CreateSqliteCommand(std::make_shared<SqliteStatement>(handle, sql));
}

int64_t SqliteConnection::GetLastInsertRowId() {
    CheckConnectionEstablished();
    return sqlite3_last_insert_rowid(handle);
}

int SqliteConnection::GetChanges() {
    // SQLite would dereference the null handle of a closed connection.
    CheckConnectionEstablished();
    return sqlite3_changes(handle);
}

int64_t SqliteConnection::GetTotalChanges() {
    CheckConnectionEstablished();
    return sqlite3_total_changes64(handle);
}

bool SqliteConnection::InTransaction() {
    CheckConnectionEstablished();
    return sqlite3_get_autocommit(handle) == 0;
}

std::string SqliteConnection::GetFileName() {
    CheckConnectionEstablished();
    const char* name = sqlite3_db_filename(handle, "main");
    return name != nullptr ? name : "";
}

std::vector<uint8_t> SqliteConnection::ReadBlob(const char* table, const char* column, int64_t rowid) {
    CheckConnectionEstablished();
    sqlite3_blob* blob = nullptr;
    const int opened = sqlite3_blob_open(handle, "main", table, column, rowid, 0, &blob);
    // The handle is closed whatever happens, also when the open failed.
    struct Closer {
        sqlite3_blob* blob;
        ~Closer() { sqlite3_blob_close(blob); }
    } closer{blob};
    ThrowIfFailed(PN_SITE, opened, handle, u"");
    std::vector<uint8_t> bytes(static_cast<size_t>(sqlite3_blob_bytes(blob)));
    if (bytes.empty()) return bytes;
    ThrowIfFailed(PN_SITE, sqlite3_blob_read(blob, bytes.data(), static_cast<int>(bytes.size()), 0), handle, u"");
    return bytes;
}

void SqliteConnection::CheckConnectionEstablished() const {
    if (handle == nullptr) {
        Common::ThrowError(kNotConnectedError, Common::GetCatalogText(Common::kMsgNotConnected), PN_SITE);
    }
}

// A write into a file that was removed or replaced would be lost with it.
// SQLite refuses one only with a rollback journal, not in WAL mode, and
// says no more than "attempt to write a readonly database". Checked before
// a transaction and before its commit; a failed commit check leaves the
// transaction open for the caller to roll back.
void SqliteConnection::CheckFileInPlace() {
    CheckConnectionEstablished();
    int moved = 0;
    if (sqlite3_file_control(handle, "main", SQLITE_FCNTL_HAS_MOVED, &moved) != SQLITE_OK || moved == 0) return;
    const std::string message =
        "The database file '" + Strings::ConvertToUtf8(path) + "' was removed or replaced while it was open.";
    Common::ThrowError(kFileMovedError, message.c_str(), PN_SITE);
}

void SqliteConnection::RunKept(Kept which) {
    static const std::array<std::u16string, kKeptCount> texts = {u"BEGIN TRANSACTION", u"COMMIT", u"ROLLBACK"};
    std::unique_ptr<Command>& command = kept[which];
    if (!command) command = CreateCommand(texts[which]);
    try {
        command->ExecuteNonQuery();  // resets the statement once it ran
    } catch (...) {
        // Reset, so that a failed statement holds no lock and runs again
        // next time; the reset repeats the error thrown already.
        try {
            command->ResetStatement();
        } catch (...) {
        }
        throw;
    }
}

void SqliteConnection::DropKept() noexcept {
    for (std::unique_ptr<Command>& command : kept) command.reset();
}

}  // namespace

std::unique_ptr<Vfs> CreateDefaultVfs() {
    sqlite3_vfs* vfs = sqlite3_vfs_find(nullptr);
    if (vfs == nullptr) Common::ThrowError(kNoDefaultVfsError, Common::GetCatalogText(kMsgInvalidDefaultVfs), PN_SITE);
    return std::make_unique<DefaultVfs>(vfs);
}

std::unique_ptr<Connection> OpenConnection(const std::u16string& path, FileTrust trust, FreedPages freedPages,
                                           NewFileJournal newFile) {
    std::shared_ptr<Vfs> vfs = CreateDefaultVfs();
    // On SQLite's own VFS the file was made before (PrepareDatabaseFile)
    // where it could be: SQLite never creates one with its own mode. A
    // host's VFS may keep the file elsewhere: its open creates it.
    const int flags = DefaultVfsIsSqlites() ? SQLITE_OPEN_READWRITE : SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE;
    auto connection = std::make_unique<SqliteConnection>(path, flags, std::move(vfs), trust);
    // The journal mode is the file's owner's choice, kept as found: WAL is
    // a property of the file (reading the mode reads the file's header); a
    // file that is not in WAL uses the rollback journal. A file without a
    // page has no mode yet: the caller's choice for new files gives it one,
    // recorded on its first page, which SQLite writes now.
    const auto journalMode = [&](const char16_t* statement) {
        auto mode = connection->CreateCommand(statement)->ExecuteQuery();
        return mode->IsValid() && mode->GetNarrowString(0) == "wal";
    };
    // The count's statement is gone before the mode changes: a statement
    // still open would hold a read transaction.
    const bool empty = newFile == NewFileJournal::Wal && [&] {
        auto pages = connection->CreateCommand(u"PRAGMA page_count")->ExecuteQuery();
        return pages->IsValid() && pages->GetInt64(0) == 0;
    }();
    const bool wal = journalMode(empty ? u"PRAGMA journal_mode = WAL" : u"PRAGMA journal_mode");
    if (wal) {
        // FULL syncs the WAL at each commit, which makes the commit durable;
        // the database file is synced at each checkpoint. A checkpoint lets
        // the WAL start over from its beginning, and the limit then cuts the
        // file back to twice what the automatic checkpoint lets it reach,
        // after another program's long read made it grow.
        connection->CreateCommand(u"PRAGMA synchronous = FULL")->ExecuteNonQuery();
        connection->CreateCommand(u"PRAGMA journal_size_limit = 8388608")->ExecuteNonQuery();
    } else {
        // A commit ends when the rollback journal is deleted, and a deletion
        // survives a power loss only once its directory is synced: without it
        // the journal may come back and undo a committed transaction when the
        // file is next opened. EXTRA syncs the directory after each deletion.
        connection->CreateCommand(u"PRAGMA synchronous = EXTRA")->ExecuteNonQuery();
    }
    // Rows carry bodies and headers that may be secrets, so a delete zeroes
    // the pages it frees; set here, since builds of SQLite differ in their
    // default. Zeroing makes the delete of a large row read, journal, write
    // and sync each of its overflow pages: FAST, for a host that prefers
    // speed, zeroes only the row's cell on its b-tree page.
    connection
        ->CreateCommand(freedPages == FreedPages::Fast ? u"PRAGMA secure_delete = FAST" : u"PRAGMA secure_delete = ON")
        ->ExecuteNonQuery();
    return connection;
}

}  // namespace Sqlite
