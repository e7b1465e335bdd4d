/*
 * Builds paths for test databases and deletes the files there when the object that holds the path
 * goes.
 */
#include "support/temp_path.h"

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>

namespace TestSupport {

std::string TempDirectory() {
    const char* dir = std::getenv("PENDRA_TEST_TMP");
    return dir != nullptr && *dir != '\0' ? dir : "/tmp";
}

TempPath::TempPath(const std::string& stem) {
    static std::atomic<unsigned> counter{0};
    path = TempDirectory() + "/" + stem + "-" + std::to_string(getpid()) + "-" + std::to_string(counter++) + ".db";
    // An earlier process with the same id may have left a file of this name.
    std::remove(path.c_str());
}

TempPath::~TempPath() {
    std::remove(path.c_str());
    for (const char* beside : {"-journal", "-wal", "-shm", "-pendra-lock"}) std::remove((path + beside).c_str());
}

}  // namespace TestSupport
