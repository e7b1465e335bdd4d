#include "platform/wrk.h"

#include <gtest/gtest.h>

TEST(Wrk, Placeholder) { SUCCEED(); }
