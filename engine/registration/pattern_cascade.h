#pragma once
// Entry points of the affine star-pattern registration and the cascade's bookkeeping of attempts.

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
// The same; `settledOnSeed` tells whether the seed's refit was good enough to
// end the cascade before any matcher ran. The seed does not depend on the
// profile's angle limit or matcher choice, so another profile differing only
// in those settles on the same solution wherever that fit lies within its
// limit.
Solution registerStarPatterns(const std::vector<StarRecord>& reference, const std::vector<StarRecord>& frame,
                              const RegistrationProfile& profile, bool& settledOnSeed);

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
