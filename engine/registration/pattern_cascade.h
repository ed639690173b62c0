#pragma once
// Entry points of the affine star-pattern registration and the cascade's bookkeeping of attempts.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "registration/affine_geometry.h"

namespace velmora::registration {

// The affine registration of a frame star list onto a reference star list:
// a cascade of pattern matchers of rising cost, each proposal refitted by
// iterated nearest-neighbour matching, stopping once an attempt is good
// enough. A failed registration is a Solution whose `valid` is false.
Solution registerStarPatterns(const std::vector<StarRecord>& reference, const std::vector<StarRecord>& frame,
                              const RegistrationProfile& profile);
// The pattern stages of the cascade, the blind similarity search included.
constexpr std::size_t kCascadeStages = 5;

// What one solve leaves for a second solve of the same star lists whose
// profile differs only in its angle limit, matcher choice or cancel.
struct CascadeMemo {
    // Whether a fit good enough to end the cascade was found, on the seed
    // (which does not depend on the angle limit or matcher choice) or on a
    // matcher's proposal.
    bool settledEarly = false;
    // The pattern matchers' proposals (0 not run, 1 proposed, -1 nothing):
    // they do not read the angle limit, and their searches are most of a
    // solve's time.
    std::array<std::int8_t, kCascadeStages> found{};
    std::array<Affine, kCascadeStages> proposals{};
};

// The same, filling `memo` and taking from it the proposals an earlier solve
// of these lists left.
Solution registerStarPatterns(const std::vector<StarRecord>& reference, const std::vector<StarRecord>& frame,
                              const RegistrationProfile& profile, CascadeMemo& memo);

// One frame of a fixed-camera sequence onto its reference: the sequence
// profile (mode 2) for the image, and when that fails once more with the
// profile's expanded star and candidate caps.
Solution registerSequenceFrame(const std::vector<StarRecord>& reference, const std::vector<StarRecord>& frame,
                               RegistrationImageInfo info);

// Turns a proposed transform into an attempt: four match passes of shrinking
// radius with least-squares fits, then the attempt's own quality test.
PatternAttempt refitAffine(const std::vector<StarRecord>& reference, const std::vector<StarRecord>& frame,
                           const Affine& initial, const std::string& method, const RegistrationProfile& profile);

// The two attempt slots of a cascade.
struct AttemptSlots {
    PatternAttempt bestValid;    // best attempt that passed its test, else the first attempt
    PatternAttempt mostMatches;  // attempt with the most final pairs
};

void keepBestPatternAttempt(AttemptSlots& slots, PatternAttempt attempt);

Solution buildSolution(const PatternAttempt& attempt, const std::vector<StarRecord>& reference,
                       const std::vector<StarRecord>& frame, std::uint64_t referenceStars,
                       std::uint64_t frameStars);

}  // namespace velmora::registration
