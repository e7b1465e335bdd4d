// Sqlite::Command: one compiled statement, its parameters and its execution.
//
// Parameter indexes are SQLite's, starting at 1. Bound texts and blobs are
// copied, so the arguments may go right after the call. A command is used by
// one thread at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/non_copyable.h"

namespace Sqlite {

class QueryResult;

class Parametrized : private Common::NonCopyable {
public:
    virtual ~Parametrized() = default;
    virtual void BindInt32(int index, int32_t value) = 0;
    virtual void BindInt64(int index, int64_t value) = 0;
    virtual void BindBool(int index, bool value) = 0;
    virtual void BindDouble(int index, double value) = 0;
    // UTF-8 text, bound whole (zero bytes included).
    virtual void BindNarrowString(int index, const std::string& value) = 0;
    // UTF-16 text, bound whole (zero units included).
    virtual void BindString(int index, const std::u16string& value) = 0;
    // An empty vector binds NULL.
    virtual void BindBlob(int index, const std::vector<uint8_t>& value) = 0;
    // 0 when the statement has no parameter of that name.
    virtual int GetParameterIndex(const std::string& name) = 0;
    // Empty for a nameless parameter or an index out of range.
    virtual std::string GetParameterName(int index) = 0;
    virtual int GetParameterCount() = 0;
    // Binds NULL.
    virtual void Reset(int index) = 0;
    // Binds NULL to every parameter.
    virtual void ResetBindings() = 0;
};

class Command : public Parametrized {
public:
    // Steps once and resets; the bindings stay. A statement that yields rows
    // has only its first row computed.
    virtual void ExecuteNonQuery() = 0;
    // Steps to the first row. The result shares the statement and keeps it
    // alive after the command goes; nothing resets the statement when the
    // result goes, so run ResetStatement before executing again.
    virtual std::unique_ptr<QueryResult> ExecuteQuery() = 0;
    // ResetStatement, then ResetBindings.
    virtual void ResetAll() = 0;
    virtual void ResetStatement() = 0;
};

}  // namespace Sqlite
