#pragma once
// The solver's total sort orders, NaN-safe, so every sort gives one result.

#include <array>
#include <cmath>
#include <cstdint>

#include "stardetection/star_record.h"

namespace velmora::registration {

// The orders the solver sorts by. Each is total (a strict weak order whose
// ties are only equal keys), so any sort algorithm on any thread count gives
// one result. Plain < on doubles is not a strict weak order once a NaN shows
// up (and std::sort may then run out of bounds), so numbers compare through
// the two helpers below, which put NaN after every number, in both directions.
// Every function answers "does the first come before the second".

inline bool ascendingNanLast(double lhs, double rhs) noexcept {
    if (std::isnan(lhs)) return false;
    if (std::isnan(rhs)) return true;
    return lhs < rhs;
}

inline bool descendingNanLast(double lhs, double rhs) noexcept {
    if (std::isnan(lhs)) return false;
    if (std::isnan(rhs)) return true;
    return lhs > rhs;
}

// By value in the order `before` gives, ties by ascending index.
template <bool (*before)(double, double) noexcept>
inline bool valueThenIndexBy(double lhsValue, std::uint64_t lhsIndex, double rhsValue,
                             std::uint64_t rhsIndex) noexcept {
    if (before(lhsValue, rhsValue)) return true;
    if (before(rhsValue, lhsValue)) return false;
    return lhsIndex < rhsIndex;
}

// Ascending by value, NaN last, ties by ascending index.
inline bool valueThenIndexBefore(double lhsValue, std::uint64_t lhsIndex, double rhsValue,
                                    std::uint64_t rhsIndex) noexcept {
    return valueThenIndexBy<ascendingNanLast>(lhsValue, lhsIndex, rhsValue, rhsIndex);
}

// Star indices by brightness: flux descending, then star index ascending.
inline bool brighterStarBefore(double lhsFlux, std::uint64_t lhsIndex, double rhsFlux,
                                  std::uint64_t rhsIndex) noexcept {
    return valueThenIndexBy<descendingNanLast>(lhsFlux, lhsIndex, rhsFlux, rhsIndex);
}

// Neighbours of a centre star: squared distance ascending, then position ascending.
inline bool nearerNeighbourBefore(double lhsDistanceSq, std::uint64_t lhsPosition, double rhsDistanceSq,
                                     std::uint64_t rhsPosition) noexcept {
    return valueThenIndexBefore(lhsDistanceSq, lhsPosition, rhsDistanceSq, rhsPosition);
}

// Pentagon keys, five ascending star positions: lexicographic.
using PentagonKey = std::array<std::uint64_t, 5>;
inline bool pentagonKeyBefore(const PentagonKey& lhs, const PentagonKey& rhs) noexcept { return lhs < rhs; }

// Tree partition on one axis: signature value ascending, then descriptor index ascending.
inline bool partitionBefore(double lhsValue, std::uint64_t lhsDescriptor, double rhsValue,
                               std::uint64_t rhsDescriptor) noexcept {
    return valueThenIndexBefore(lhsValue, lhsDescriptor, rhsValue, rhsDescriptor);
}

// Descriptor lookup results: squared distance ascending, then descriptor index ascending.
inline bool lookupResultBefore(double lhsDistanceSq, std::uint64_t lhsDescriptor, double rhsDistanceSq,
                                  std::uint64_t rhsDescriptor) noexcept {
    return valueThenIndexBefore(lhsDistanceSq, lhsDescriptor, rhsDistanceSq, rhsDescriptor);
}

// Star-pair vote candidates: votes descending, then source star ascending,
// then reference star ascending.
struct VoteKey {
    std::uint64_t votes = 0;
    std::uint64_t sourceStar = 0;
    std::uint64_t referenceStar = 0;
};
inline bool voteCandidateBefore(const VoteKey& lhs, const VoteKey& rhs) noexcept {
    if (lhs.votes != rhs.votes) return lhs.votes > rhs.votes;
    if (lhs.sourceStar != rhs.sourceStar) return lhs.sourceStar < rhs.sourceStar;
    return lhs.referenceStar < rhs.referenceStar;
}

// Fallback star records: confidence descending, then id ascending.
inline bool moreConfidentStarBefore(const stardetection::StarRecord& lhs,
                                    const stardetection::StarRecord& rhs) noexcept {
    if (descendingNanLast(lhs.confidence, rhs.confidence)) return true;
    if (descendingNanLast(rhs.confidence, lhs.confidence)) return false;
    return lhs.id < rhs.id;
}

// Convex-hull input points: x ascending, then y ascending.
inline bool hullPointBefore(double lhsX, double lhsY, double rhsX, double rhsY) noexcept {
    if (ascendingNanLast(lhsX, rhsX)) return true;
    if (ascendingNanLast(rhsX, lhsX)) return false;
    return ascendingNanLast(lhsY, rhsY);
}

// Pattern candidates: score ascending, then reference pattern ascending, then
// frame pattern ascending.
inline bool patternCandidateBefore(double lhsScore, std::uint64_t lhsReference, std::uint64_t lhsFrame,
                                   double rhsScore, std::uint64_t rhsReference, std::uint64_t rhsFrame) noexcept {
    if (ascendingNanLast(lhsScore, rhsScore)) return true;
    if (ascendingNanLast(rhsScore, lhsScore)) return false;
    if (lhsReference != rhsReference) return lhsReference < rhsReference;
    return lhsFrame < rhsFrame;
}

// Star patterns by size: area descending, then formation index ascending.
inline bool largerPatternBefore(double lhsArea, std::uint64_t lhsIndex, double rhsArea,
                                std::uint64_t rhsIndex) noexcept {
    return valueThenIndexBy<descendingNanLast>(lhsArea, lhsIndex, rhsArea, rhsIndex);
}

// Residual values for percentiles: ascending.
inline bool residualBefore(double lhs, double rhs) noexcept { return ascendingNanLast(lhs, rhs); }

// Eligible model candidates: selection p95 ascending, then selection rms
// ascending, then model type ascending (similarity, affine, projective).
inline bool modelCandidateBefore(double lhsP95, double lhsRms, std::uint32_t lhsType, double rhsP95,
                                    double rhsRms, std::uint32_t rhsType) noexcept {
    if (ascendingNanLast(lhsP95, rhsP95)) return true;
    if (ascendingNanLast(rhsP95, lhsP95)) return false;
    if (ascendingNanLast(lhsRms, rhsRms)) return true;
    if (ascendingNanLast(rhsRms, lhsRms)) return false;
    return lhsType < rhsType;
}

}  // namespace velmora::registration
