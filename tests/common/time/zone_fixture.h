// Runs a test under POSIX TZ rules of its own ("UTC0", "XXX-1", a rule with
// transitions), so that no time-zone database is needed, and puts the
// process's zone back afterwards.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

class ZoneTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (const char* zone = std::getenv("TZ")) savedZone = zone;
    }

    void TearDown() override {
        if (savedZone) {
            setenv("TZ", savedZone->c_str(), 1);
        } else {
            unsetenv("TZ");
        }
        tzset();
    }

    static void UseZone(const char* rule) {
        setenv("TZ", rule, 1);
        tzset();
    }

private:
    std::optional<std::string> savedZone;
};

// A zone one hour ahead of UTC that moves to two hours ahead at 01:00 UTC on
// the last Sunday of March and back at 01:00 UTC on the last Sunday of October.
inline constexpr const char* kZoneWithTransitions = "AAA-1BBB-2,M3.5.0/2,M10.5.0/3";
