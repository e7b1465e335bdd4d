// Sqlite::QueryResult: the rows of an executed command, read forward only.
//
//   for (auto result = command->ExecuteQuery(); result->IsValid(); result->MoveNext()) {
//       names.push_back(result->GetString(0));
//   }
//
// Column indexes start at 0. Every getter copies its value out. A getter on
// an ended result throws 0x1B90008 before its index is checked (0x1B90007).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/non_copyable.h"

namespace Sqlite {

class QueryResult : private Common::NonCopyable {
public:
    virtual ~QueryResult() = default;
    // False once the rows are used up; it then stays false.
    virtual bool IsValid() const = 0;
    virtual void MoveNext() = 0;
    // NULL reads as 0, 0.0, false and an empty blob.
    virtual int32_t GetInt32(uint32_t index) const = 0;
    virtual int64_t GetInt64(uint32_t index) const = 0;
    virtual bool GetBool(uint32_t index) const = 0;
    virtual double GetDouble(uint32_t index) const = 0;
    // Up to the first zero unit; NULL throws 0x1B90006.
    virtual std::u16string GetString(uint32_t index) const = 0;
    // Up to the first zero byte; NULL throws 0x1B90006.
    virtual std::string GetNarrowString(uint32_t index) const = 0;
    virtual std::vector<uint8_t> GetBlob(uint32_t index) const = 0;
    virtual bool IsNull(uint32_t index) const = 0;
    virtual int GetColumnCount() const = 0;
    // Answers on an ended result too.
    virtual std::string GetColumnName(uint32_t index) const = 0;
    // SQLite's type code, SQLITE_INTEGER (1) to SQLITE_NULL (5).
    virtual int GetColumnType(uint32_t index) const = 0;
    // Empty for a column that is an expression.
    virtual std::string GetColumnDeclType(uint32_t index) const = 0;
};

}  // namespace Sqlite
