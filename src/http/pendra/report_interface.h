#pragma once

namespace Pendra {

struct Request;

// Where a delivery's outcome goes: a Queue reports to its manager through it.
class ReportInterface {
public:
    virtual ~ReportInterface() = default;
    virtual void ReportSuccess(const Request& request) = 0;
    virtual void ReportFailure(const Request& request) = 0;
};

}  // namespace Pendra
