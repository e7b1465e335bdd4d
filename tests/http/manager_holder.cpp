// A manager in a process of its own, for the tests of one manager per file:
// opens one over argv[1] whose sends are all refused (its rows stay loaded),
// or with argv[2] "store-only" a manager that only stores, writes "ready" to
// stdout, and keeps it until stdin ends or a signal kills
// the process. Exits 2 when the manager cannot be created.
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "pendra/pendra.h"

namespace {

int32_t Refuse(void*, const PNHttpRequest*, const char*) { return 503; }

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2 && !(argc == 3 && std::strcmp(argv[2], "store-only") == 0)) return 1;
    const PNManagerOptions options{sizeof options, argc == 3 ? PN_MANAGER_STORE_ONLY : 0u, {1, 100, 3600}};
    PNManager* manager = nullptr;
    if (PNManagerOpen(&options, argv[1], Refuse, nullptr, &manager, nullptr, nullptr) != PN_OK) return 2;
    std::fputs("ready\n", stdout);
    std::fflush(stdout);
    char byte;
    while (read(0, &byte, 1) > 0) {
    }
    PNManagerFree(&manager);
    return 0;
}
