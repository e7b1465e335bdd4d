// Fresh file paths for tests, under the build's test folder.
#pragma once

#include <string>

namespace TestSupport {

// A path that does not exist yet, unique in this process run; the file (and
// its journal, WAL, shared-memory and lock files) is removed when the object goes.
class TempPath {
public:
    explicit TempPath(const std::string& stem = "test");
    ~TempPath();
    TempPath(const TempPath&) = delete;
    TempPath& operator=(const TempPath&) = delete;

    const std::string& str() const { return path; }
    const char* c_str() const { return path.c_str(); }

private:
    std::string path;
};

// The folder for test files.
std::string TempDirectory();

}  // namespace TestSupport
