/*
 * Checks that clampStarTrailSettings brings out-of-range settings back within their limits and
 * leaves the defaults alone. One test walks a table whose rows each set a single field, clamp the
 * whole struct and look at that same field in the result. The other clamps untouched defaults and
 * pins the value of each field it reads. The two belong together, because the NaN rows of the
 * table expect the same default values that the second test pins.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "startrail/settings.h"

namespace velmora::startrail {
namespace {

TEST(StarTrailSettings, ClampTable) {
    struct Case {
        const char* name;
        // Plain function pointers are enough because the lambdas in the table capture nothing; a
        // lambda with a capture would not convert to them.
        void (*set)(Settings&);
        bool (*check)(const Settings&);
    };
    // The window rows expect odd results from 3 to 9: 4 goes up to 5, but 10 comes down to 9. NaN
    // needs its own rule, since every ordered comparison with it is false, so it falls back to the
    // default, while infinity goes to the upper limit. Direction 7 and feather -3 pass through, so
    // code that uses those two fields has to cope with such values itself.
    const Case cases[] = {
        {"window 4 -> 5", [](Settings& s) { s.temporalWindow = 4; }, [](const Settings& s) { return s.temporalWindow == 5; }},
        {"window 2 -> 3", [](Settings& s) { s.temporalWindow = 2; }, [](const Settings& s) { return s.temporalWindow == 3; }},
        {"window 10 -> 9", [](Settings& s) { s.temporalWindow = 10; }, [](const Settings& s) { return s.temporalWindow == 9; }},
        {"window -4 -> 3", [](Settings& s) { s.temporalWindow = -4; }, [](const Settings& s) { return s.temporalWindow == 3; }},
        {"window 7 kept", [](Settings& s) { s.temporalWindow = 7; }, [](const Settings& s) { return s.temporalWindow == 7; }},
        {"stars 0 -> 100", [](Settings& s) { s.registrationCatalogMaximumStars = 0; },
         [](const Settings& s) { return s.registrationCatalogMaximumStars == 100; }},
        {"stars 100000 -> 5000", [](Settings& s) { s.registrationCatalogMaximumStars = 100000; },
         [](const Settings& s) { return s.registrationCatalogMaximumStars == 5000; }},
        {"grow -1 -> 0", [](Settings& s) { s.maskGrowPx = -1; }, [](const Settings& s) { return s.maskGrowPx == 0; }},
        {"grow 12 -> 8", [](Settings& s) { s.maskGrowPx = 12; }, [](const Settings& s) { return s.maskGrowPx == 8; }},
        {"sigmaLow 0.1 -> 0.5", [](Settings& s) { s.sigmaLow = 0.1f; }, [](const Settings& s) { return s.sigmaLow == 0.5f; }},
        {"sigmaHigh 9 -> 6", [](Settings& s) { s.sigmaHigh = 9.0f; }, [](const Settings& s) { return s.sigmaHigh == 6.0f; }},
        {"threshold 300 -> 220", [](Settings& s) { s.rejectionThresholdPct = 300.0f; },
         [](const Settings& s) { return s.rejectionThresholdPct == 220.0f; }},
        {"threshold 10 -> 50", [](Settings& s) { s.rejectionThresholdPct = 10.0f; },
         [](const Settings& s) { return s.rejectionThresholdPct == 50.0f; }},
        {"aircraft -5 -> 0", [](Settings& s) { s.aircraftSensitivity = -5.0f; },
         [](const Settings& s) { return s.aircraftSensitivity == 0.0f; }},
        {"comet 150 -> 100", [](Settings& s) { s.cometStrength = 150.0f; }, [](const Settings& s) { return s.cometStrength == 100.0f; }},
        {"direction 7 kept", [](Settings& s) { s.cometDirection = 7; }, [](const Settings& s) { return s.cometDirection == 7; }},
        {"feather -3 kept", [](Settings& s) { s.blendingRefinementStrength = -3; },
         [](const Settings& s) { return s.blendingRefinementStrength == -3; }},
        {"NaN sigmaHigh -> default", [](Settings& s) { s.sigmaHigh = std::numeric_limits<float>::quiet_NaN(); },
         [](const Settings& s) { return s.sigmaHigh == 3.0f; }},
        {"NaN comet strength -> default", [](Settings& s) { s.cometStrength = std::numeric_limits<float>::quiet_NaN(); },
         [](const Settings& s) { return s.cometStrength == 50.0f; }},
        {"inf threshold -> 220", [](Settings& s) { s.rejectionThresholdPct = std::numeric_limits<float>::infinity(); },
         [](const Settings& s) { return s.rejectionThresholdPct == 220.0f; }},
    };
    for (const Case& c : cases) {
        // A fresh struct for each row keeps one row's change out of the next.
        Settings s;
        c.set(s);
        EXPECT_TRUE(c.check(clampStarTrailSettings(s))) << c.name;
    }
}

TEST(StarTrailSettings, DefaultsPassTheClampUnchanged) {
    const Settings d;
    const Settings c = clampStarTrailSettings(d);
    EXPECT_TRUE(c.rejection);
    EXPECT_FALSE(c.windowIntegrationEnabled);
    EXPECT_EQ(c.temporalWindow, 5);
    EXPECT_EQ(c.registrationCatalogMaximumStars, 500u);
    EXPECT_EQ(c.maskGrowPx, 0);
    EXPECT_EQ(c.sigmaLow, 3.0f);
    EXPECT_EQ(c.sigmaHigh, 3.0f);
    // The default sits on the upper limit itself: the table expects 300 to become 220 as well.
    EXPECT_EQ(c.rejectionThresholdPct, 220.0f);
    EXPECT_EQ(c.aircraftSensitivity, 35.0f);
    EXPECT_FALSE(c.comet);
    EXPECT_EQ(c.cometStrength, 50.0f);
    EXPECT_EQ(c.cometDirection, 0);
    EXPECT_TRUE(c.blendingRefinementEnabled);
    EXPECT_EQ(c.blendingRefinementStrength, 4);
}

}  // namespace
}  // namespace velmora::startrail
