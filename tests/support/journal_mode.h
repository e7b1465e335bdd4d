// The two journal modes a database file may be in, for tests that prove the
// same behaviour in both.
//
//   class Crash : public ::testing::TestWithParam<TestSupport::JournalMode> {};
//   TestSupport::CreateInMode(path, GetParam());  // before the first manager
//   INSTANTIATE_TEST_SUITE_P(, Crash, TestSupport::kJournalModes, TestSupport::ModeName);
#pragma once

#include <gtest/gtest.h>

#include <string>

namespace TestSupport {

enum class JournalMode { Rollback, Wal };

inline const auto kJournalModes = ::testing::Values(JournalMode::Rollback, JournalMode::Wal);

std::string ModeName(const ::testing::TestParamInfo<JournalMode>& info);

// Readies a fresh `path` as its owner would: in WAL mode, an empty database
// put in WAL with SQLite's own VFS (whatever test VFS is the default), so
// that it is on the disk before anything runs; in rollback mode nothing, the
// library creating the file.
void CreateInMode(const std::string& path, JournalMode mode);

// The file's journal mode as another program reads it ("wal", "delete").
std::string ReadJournalMode(const std::string& path);

}  // namespace TestSupport
