/*
 * Pins down the starting state of a Registration, which other code relies on before any solve has
 * run, and the way a cancellation travels through exception handlers.
 */
#include "stacking/records.h"

#include <gtest/gtest.h>

#include <exception>
#include <type_traits>

namespace {

using velmora::stacking::CancellationRequested;
using velmora::stacking::Registration;

TEST(Registration, DefaultIsIdentityUnweightedAndNotYetValid) {
    const Registration r;
    // Together with dx and dy these map x to a * x + b * y + dx and y to c * x + d * y + dy, so
    // the defaults leave points where they are.
    EXPECT_EQ(r.a, 1.0);
    EXPECT_EQ(r.b, 0.0);
    EXPECT_EQ(r.c, 0.0);
    EXPECT_EQ(r.d, 1.0);
    EXPECT_EQ(r.dx, 0.0);
    EXPECT_EQ(r.dy, 0.0);
    EXPECT_EQ(r.scale, 1.0);
    EXPECT_EQ(r.weight, 1.0);
    EXPECT_EQ(r.normScale, 1.0);
    EXPECT_FALSE(r.valid);     // no registration has passed yet
    EXPECT_TRUE(r.accepted);   // takes part unless quality selection drops it
    EXPECT_FALSE(r.edgeDistortion);
    EXPECT_EQ(r.matches, 0U);
    EXPECT_EQ(r.occupiedCells, 0U);
    EXPECT_EQ(r.quality, 0.0);
    EXPECT_EQ(r.normOffset, 0.0);
    EXPECT_EQ(r.normMadAfter, 0.0);
    EXPECT_TRUE(r.mode.empty());
    EXPECT_TRUE(r.transformText.empty());
}

TEST(CancellationRequested, IsAnEmptyTypeOutsideTheStandardExceptions) {
    // Kept out of std::exception so generic handlers cannot swallow a cancellation.
    static_assert(std::is_empty_v<CancellationRequested>);
    static_assert(!std::is_base_of_v<std::exception, CancellationRequested>);
    bool caughtAsStandard = false;
    bool caught = false;
    try {
        // The standard handler comes first on purpose: were the type derived from std::exception,
        // that handler would take it.
        throw CancellationRequested{};
    } catch (const std::exception&) {
        caughtAsStandard = true;
    } catch (const CancellationRequested&) {
        caught = true;
    }
    EXPECT_FALSE(caughtAsStandard);
    EXPECT_TRUE(caught);
}

}  // namespace
