// The Star Glow diagnostics text: settings, counts and three capped tables.

#include <algorithm>
#include <cmath>
#include <iomanip>
#include <sstream>
#include <unordered_set>
#include <vector>

#include "starglow/star_glow.h"

namespace velmora::starglow {
namespace {

// Reports what the glow planner does with a catalog: DiagnosticsText normalizes the settings,
// plans the glows, then writes the settings, the counts and three tables in a fixed order. Plan
// entries and table rows point back to catalog entries by index, so the catalog must not change
// during the call. The selected table keeps the planner's order, while the other two are ranked
// here by their own keys. Each table stops at this many rows, but the counts cover everything.
constexpr std::size_t kMaximumRows = 40;

// The wide parameter holds a signed or unsigned 32-bit class without changing its value. Both -1
// and 4 fall to entry 0 and read as small.
const char* className(std::int64_t sizeClass) {
    constexpr const char* kNames[] = {"small", "medium", "large", "saturated"};
    return kNames[sizeClass >= 1 && sizeClass <= 3 ? static_cast<std::size_t>(sizeClass) : 0];
}

// Reasons past the last named one read as it.
const char* reasonName(std::uint32_t reason) {
    // The order has to match the slots of the rejections line, which prints counts 1 to 4 under
    // its own labels.
    constexpr const char* kNames[] = {"accepted", "masked", "low_isolation", "invalid_profile", "low_stellar_evidence"};
    return kNames[std::min<std::uint32_t>(reason, 4)];
}

const char* yesNo(bool value) { return value ? "yes" : "no"; }

// The measures every star row ends with.
void starTail(std::ostream& out, const CatalogStar& s) {
    // The leading comma joins on to the caller's last value and the newline ends the row. These 11
    // values must keep the order of the last 11 names in both star headers.
    out << ',' << s.brightnessRank << ',' << s.sizeRank << ',' << s.radius << ',' << s.peak << ',' << s.flux << ','
        << s.snr << ',' << s.detectorConfidence << ',' << s.isolation << ',' << s.modelConfidence << ',' << s.halo
        << ',' << yesNo(s.fallback != 0) << '\n';
}

}  // namespace

std::string DiagnosticsText(const StarCatalog& catalog, const Settings& settings) {
    const Settings s = NormalizeSettings(settings);
    // Planned over the catalog's whole area with no offset. With amount, strength or opacity at
    // zero the plan is empty, and the stars all count as unselected.
    const std::vector<StarGlowPrimitive> plan = BuildGlowPrimitives(catalog, catalog.width, catalog.height, s, 0, 0);
    std::ostringstream out;
    out << std::fixed << std::setprecision(4);
    out << "starGlowDiagnosticVersion = 2\n";
    out << "settings = mode:" << (s.mode == 0 ? "automatic" : "manual") << ", amount:" << s.amount
        << ", focus:" << s.focus << ", sensitivity:" << s.detectionSensitivity << ", emphasis:" << s.largeStarEmphasis
        << '\n';
    out << "stages = detected:" << catalog.detectedStars << ", characterized:" << catalog.characterizedStars
        << ", admitted:" << catalog.stars.size() << ", selected:" << plan.size()
        << ", rescued:" << catalog.rescuedStars << '\n';
    std::uint64_t byReason[5] = {};
    for (const CandidateRecord& c : catalog.candidates) ++byReason[std::min<std::uint32_t>(c.reason, 4)];
    out << "rejections = masked:" << byReason[1] << ", lowIsolation:" << byReason[2]
        << ", invalidProfile:" << byReason[3] << ", lowEvidence:" << byReason[4] << '\n';

    out << "selectedColumns = rank,x,y,class,selectionScore,focusResponse,brightnessRank,sizeRank,radius,peak,flux,"
           "snr,detectorConfidence,isolation,modelConfidence,halo,fallback\n";
    // Rows follow the planner's passes, so the score can rise again where a later pass begins.
    for (std::size_t i = 0; i < plan.size() && i < kMaximumRows; ++i) {
        const CatalogStar& star = catalog.stars[plan[i].catalogIndex];
        out << "selected[" << i + 1 << "] = " << star.x << ',' << star.y << ',' << className(star.sizeClass) << ','
            << plan[i].selectionScore << ',' << plan[i].focusResponse;
        starTail(out, star);
    }

    out << "largestUnselectedColumns = rank,x,y,class,opticalPriority,selectionScore,focusResponse,brightnessRank,"
           "sizeRank,radius,peak,flux,snr,detectorConfidence,isolation,modelConfidence,halo,fallback\n";
    // Built from the whole plan, not the printed rows: a star planned at rank 41 is absent from
    // the first table but still must not be listed as unselected.
    std::unordered_set<std::uint64_t> chosen;
    for (const StarGlowPrimitive& p : plan) chosen.insert(p.catalogIndex);
    struct Ranked {
        std::size_t index;
        double key;
    };
    std::vector<Ranked> unselected;
    for (std::size_t i = 0; i < catalog.stars.size(); ++i) {
        if (chosen.count(i) != 0) continue;
        const CatalogStar& star = catalog.stars[i];
        // Size leads this key: size rank 0.9, brightness rank 0.8 and halo 0.2 give 0.612 + 0.216
        // + 0.01 = 0.838.
        unselected.push_back({i, 0.68 * star.sizeRank + 0.27 * star.brightnessRank + 0.05 * star.halo});
    }
    const auto byKey = [](const Ranked& a, const Ranked& b) { return a.key > b.key; };
    const std::size_t shown = std::min(unselected.size(), kMaximumRows);
    std::partial_sort(unselected.begin(), unselected.begin() + static_cast<std::ptrdiff_t>(shown), unselected.end(),
                      byKey);
    const double focusBias = (s.focus - 50.0) / 50.0;
    for (std::size_t r = 0; r < shown; ++r) {
        const CatalogStar& star = catalog.stars[unselected[r].index];
        // Scored with size bias 0, as in the planner's first two passes, so the value compares
        // directly with theirs.
        out << "largestUnselected[" << r + 1 << "] = " << star.x << ',' << star.y << ',' << className(star.sizeClass)
            << ',' << unselected[r].key << ',' << ScoreStar(star, unselected[r].index, 0.0).score << ','
            << FocusResponse(star, focusBias);
        starTail(out, star);
    }

    out << "rejectedColumns = rank,x,y,class,reason,radius,relativeRadius,peak,flux,snr,detectorConfidence,isolation,"
           "modelConfidence,monotonicity,halo,modelValid\n";
    std::vector<Ranked> rejected;
    for (std::size_t i = 0; i < catalog.candidates.size(); ++i) {
        const CandidateRecord& c = catalog.candidates[i];
        if (c.reason == 0) continue;
        // The floors keep both logarithms defined, and the logarithms keep a huge flux from
        // drowning the radius. Radius 3 and flux 100 give 0.901 + 4.615 = 5.516.
        rejected.push_back({i, 0.65 * std::log1p(std::max(c.radius, 0.25)) + std::log1p(std::max(c.flux, 0.0))});
    }
    const std::size_t listed = std::min(rejected.size(), kMaximumRows);
    std::partial_sort(rejected.begin(), rejected.begin() + static_cast<std::ptrdiff_t>(listed), rejected.end(), byKey);
    for (std::size_t r = 0; r < listed; ++r) {
        const CandidateRecord& c = catalog.candidates[rejected[r].index];
        out << "rejected[" << r + 1 << "] = " << c.x << ',' << c.y << ',' << className(c.sizeClass) << ','
            << reasonName(c.reason) << ',' << c.radius << ',' << c.relativeRadius << ',' << c.peak << ',' << c.flux
            << ',' << c.snr << ',' << c.detectorConfidence << ',' << c.isolation << ',' << c.modelConfidence << ','
            << c.monotonicity << ',' << c.halo << ',' << yesNo(c.modelValid != 0) << '\n';
    }
    return out.str();
}

}  // namespace velmora::starglow
