// A manager's owner as an ordinary user, for the tests of the files and
// folders a manager trusts (as root, SQLite gives the files it makes to the
// database's owner, which would hide what another user planted):
//
//   file_user UID GID GROUPS PATH FLAGS BODY
//
// drops to user UID, group GID and the extra groups GROUPS (comma-separated,
// or "-"), opens a store-only manager over PATH (FLAGS "trust" adds
// PN_MANAGER_TRUST_FOLDER, "-" nothing), stores one request with BODY in
// queue "q" and frees the manager. Writes "open RC", the error's lines
// when the open failed, then "queue RC" and "size N". Exits 1 on bad
// arguments or when the user cannot be taken.
#include <grp.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "pendra/pendra.h"

namespace {

bool TakeUser(const char* uid, const char* gid, const char* groups) {
    std::vector<gid_t> extra;
    if (std::strcmp(groups, "-") != 0) {
        for (const char* at = groups; *at != '\0';) {
            char* end = nullptr;
            extra.push_back(static_cast<gid_t>(std::strtoul(at, &end, 10)));
            at = *end == ',' ? end + 1 : end;
        }
    }
    return setgroups(extra.size(), extra.data()) == 0 && setgid(static_cast<gid_t>(std::atoi(gid))) == 0 &&
           setuid(static_cast<uid_t>(std::atoi(uid))) == 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 7 || !TakeUser(argv[1], argv[2], argv[3])) return 1;
    PNManagerOptions options{};
    options.size = sizeof options;
    options.flags = PN_MANAGER_STORE_ONLY | (std::strcmp(argv[5], "trust") == 0 ? PN_MANAGER_TRUST_FOLDER : 0u);
    PNManager* manager = nullptr;
    void* error = nullptr;
    uint32_t errorSize = 0;
    const int32_t opened = PNManagerOpen(&options, argv[4], nullptr, nullptr, &manager, &error, &errorSize);
    std::printf("open %d\n", opened);
    if (opened != PN_OK) {
        char* text = nullptr;
        if (error != nullptr && PNErrorDescribe(error, errorSize, &text) == PN_OK) std::fputs(text, stdout);
        PNErrorFree(text);
        PNErrorFree(error);
        return 0;
    }
    PNBody body{argv[6], static_cast<uint32_t>(std::strlen(argv[6]))};
    std::printf("queue %d\n", PNQueueRequest(manager, "q", 1, "http://127.0.0.1:9/", nullptr, &body, nullptr));
    int32_t size = -1;
    PNGetQueueSize(manager, "q", &size);
    std::printf("size %d\n", size);
    PNManagerFree(&manager);
    return 0;
}
