#include <gtest/gtest.h>

#include <string>

#include "starreduction/star_reduction.h"

namespace sr = velmora::starreduction;

// The engine's acceptance gate: every check of the built-in test passes.
TEST(StarReductionSelfTest, Passes) {
    std::string message;
    const bool passed = sr::SelfTest(message);
    EXPECT_TRUE(passed) << message;
    EXPECT_EQ(message.rfind("identity, adaptive class response", 0), 0U) << message;
}
