/*
 * Runs the detector's own self-test and shows its report when the verdict or the wording is not as
 * expected.
 */
#include <gtest/gtest.h>

#include <string>

#include "stardetection/diagnostics.h"

namespace {

TEST(SelfTest, PassesOnTheSyntheticFields) {
    std::string report;
    const bool passed = velmora::stardetection::SelfTest(report);
    EXPECT_TRUE(passed) << report;
    // Searching backwards from position 0 can match at the start alone, so the recall figure after
    // this prefix may vary.
    EXPECT_EQ(report.rfind("catalog, exact footprint/contour, regularized soft mask, moments, edge, saturated-star, "
                           "hot-pixel, monotonic-sensitivity, deterministic and debug-view checks passed; "
                           "dense faint-field recall=",
                           0),
              0U)
        << report;
}

}  // namespace
