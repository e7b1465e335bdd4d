#include "sqlite/file_rules.h"

#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <vector>

namespace Sqlite {
namespace {

std::string Quoted(const std::string& name) { return "'" + name + "'"; }

bool InCallersGroups(gid_t group) {
    if (group == getegid()) return true;
    const int count = getgroups(0, nullptr);
    if (count <= 0) return false;
    std::vector<gid_t> groups(static_cast<size_t>(count));
    const int got = getgroups(count, groups.data());
    for (int i = 0; i < got; ++i) {
        if (groups[static_cast<size_t>(i)] == group) return true;
    }
    return false;
}

bool OwnedHere(const struct stat& status) { return status.st_uid == geteuid() || status.st_uid == 0; }

// `owned`: the file's user may hold it (this process's user, root, or when
// the file is shared, a user of the sharing group).
std::string FileFault(const struct stat& status, bool owned) {
    if (!S_ISREG(status.st_mode)) return "it is not a regular file";
    // Each name has its own journal: two programs opening the file by two
    // names would each take the other's journal for none, and one manager
    // per file could not be told by the name.
    if (status.st_nlink != 1) return "it has more than one name";
    if (!owned) return "it belongs to user " + std::to_string(status.st_uid) + ", neither this process's user nor root";
    if ((status.st_mode & S_IWOTH) != 0) return "other users may write to it";
    return "";
}

}  // namespace

std::string DirectoryOf(const std::string& name) {
    const size_t slash = name.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : name.substr(0, slash);
}

std::string ResolveFileName(const std::string& name) {
    std::unique_ptr<char, decltype(&std::free)> full(realpath(name.c_str(), nullptr), &std::free);
    if (full) return full.get();
    const size_t slash = name.rfind('/');
    const std::string own = slash == std::string::npos ? name : name.substr(slash + 1);
    std::unique_ptr<char, decltype(&std::free)> directory(realpath(DirectoryOf(name).c_str(), nullptr), &std::free);
    if (!directory) return name;  // the open fails and says why
    const std::string base = directory.get();
    return (base == "/" ? "" : base) + "/" + own;
}

bool SharedWithGroup(const struct stat& database) {
    return (database.st_mode & (S_IRGRP | S_IWGRP)) == (S_IRGRP | S_IWGRP);
}

std::string PrivateFileFault(const struct stat& status) {
    return FileFault(status, OwnedHere(status) || (SharedWithGroup(status) && InCallersGroups(status.st_gid)));
}

std::string CompanionFileFault(const struct stat& status, const struct stat& database) {
    return FileFault(status, OwnedHere(status) || (SharedWithGroup(database) && status.st_gid == database.st_gid));
}

std::string FolderFault(const std::string& resolved, const struct stat* database) {
    if (resolved.empty() || resolved[0] != '/') return "";
    std::string folder = DirectoryOf(resolved);
    for (bool own = true;; own = false) {
        struct stat status {};
        if (lstat(folder.c_str(), &status) != 0) return "";
        if (!S_ISDIR(status.st_mode)) return Quoted(folder) + " on its path is not a folder";
        if (!OwnedHere(status)) {
            return "the folder " + Quoted(folder) + " belongs to user " + std::to_string(status.st_uid) +
                   ", neither this process's user nor root";
        }
        // Sticky: others may add names there but not rename or remove ours.
        const bool sticky = !own && (status.st_mode & S_ISVTX) != 0;
        if (!sticky && (status.st_mode & S_IWOTH) != 0) return "other users may write to the folder " + Quoted(folder);
        const bool groupShares = database != nullptr && SharedWithGroup(*database) && status.st_gid == database->st_gid;
        if (!sticky && !groupShares && (status.st_mode & S_IWGRP) != 0) {
            return "the group " + std::to_string(status.st_gid) + " may write to the folder " + Quoted(folder) +
                   " and the file is not shared with it";
        }
        if (folder == "/") return "";
        folder = DirectoryOf(folder);
    }
}

}  // namespace Sqlite
