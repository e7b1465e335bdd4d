// AddJournal: which adds are stored, by the name each `pendra add` gives its
// request, so that an add whose answer was lost is never stored twice.
//
//   AddJournal journal(files);
//   if (!journal.Open(&error)) ...;          // before PNManagerAlloc
//   if (journal.Lookup(id) == Known::kStored) ...;
//   ... PNQueueRequest ... journal.Record(id);
//   ... PNManagerFree ... journal.Close();
//
// A client names its add with a fresh UUID, stored with the request in the
// header "Pendra-Add". When its connection to a run closes after it sent the
// add and before the answer came (the run died, or stopped), it sends the
// same add again, marked as a retry, to whoever owns the file next; that
// owner looks the name up before storing. The journal is the SQLite file
// "FILE.adds" beside the database, written only by the owner of the file:
//
// - every add is recorded, synced, after the library stored it and before
//   the client is answered;
// - every delivery attempt of a named request records its name first when
//   it is missing, so that a request delivered (its row deleted) after its
//   owner died between storing and recording is still known;
// - an owner marks the journal open when it starts and closed when it ends
//   having recorded everything; an owner that finds it still open (its
//   predecessor died, or failed to record) first reads the names of every
//   stored row into it, before its manager can deliver or drop any row.
//
// So a name is known whenever its request was stored. Names are kept for a
// day: a client asks again within its own bound of two minutes. Lookups for
// a retry while that reading failed answer "unknown", never "not stored".
// Safe for concurrent use by any number of threads once open.
#pragma once

#include <mutex>
#include <string>

#include "ownership.h"

struct sqlite3;

namespace PendraTool {

class AddJournal {
public:
    enum class Known { kStored, kNotStored, kUnknown };

    explicit AddJournal(const DatabaseFiles& files) : files(files), path(files.database + ".adds") {}
    ~AddJournal();
    AddJournal(const AddJournal&) = delete;
    AddJournal& operator=(const AddJournal&) = delete;

    // Opens or creates the journal and marks it open; reads the stored
    // names when the last owner did not close it. The caller holds the
    // file's OwnerLock and has no manager open on the database yet.
    bool Open(std::string* error);
    Known Lookup(const std::string& name);
    // Adds the name, synced; false (and the journal stays marked open, so
    // that the next owner reads the rows again) when it cannot.
    bool Record(const std::string& name);
    // Marks the journal closed when nothing was missed; after PNManagerFree.
    void Close();
    const std::string& Path() const { return path; }

private:
    bool ReadStoredNames();
    bool Prune();
    bool Exec(const char* sql);
    bool SetClosed(bool closed);

    const DatabaseFiles files;
    const std::string path;
    std::mutex mutex;
    sqlite3* db = nullptr;  // guarded by mutex, as are the members below
    bool complete = true;   // every stored request of this owner is recorded
    unsigned records = 0;
};

}  // namespace PendraTool
