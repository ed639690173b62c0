#pragma once
// The distortion-model search: boosted candidates, their ranking and polishing.

#include <cstdint>
#include <vector>

#include "registration/ddc_model.h"

namespace velmora::registration {

// The search for a distortion model that makes a registration fit better on
// stars it was not fitted to: eleven boosted candidates, a ranking rule and
// two polishing stages. Deterministic whatever the thread count.

struct DdcCandidate {
    DdcModel model;
    ResidualStatistics stats;
    bool bounded = false;
};

// Statistics of the selection records corrected by the model.
ResidualStatistics ddcModelStatistics(const std::vector<MatchResidual>& selection, const DdcModel& model);

// Clearly better than the uncorrected baseline in rms, median and p95, and no worse in p99.
bool qualifiesAgainstBaseline(const ResidualStatistics& candidate, const ResidualStatistics& baseline) noexcept;
// A trial step is accepted when it improves the body or the tail of the residuals.
bool improvesResidualStatistics(const ResidualStatistics& candidate, const ResidualStatistics& current) noexcept;
bool improvesResidualTail(const ResidualStatistics& candidate, const ResidualStatistics& current) noexcept;
bool residualsWithinBound(const std::vector<MatchResidual>& records, double bound) noexcept;

// The corrected map p -> H(p) + D(p) is fold-free and moderately stretched over
// the model's image; writes the model's two Jacobian figures.
bool checkDdcWarpSafety(const Homography& h, DdcModel& model, double anisotropyLimit);

// Lowest p95 (then rms), then among statistically equal candidates the one
// with the smallest worst residual; the list size when the pool is empty.
std::size_t pickDdcCandidate(const std::vector<DdcCandidate>& candidates, bool preferBounded);

DdcModel fitBoostedLocalGrid(const Homography& h, const std::vector<MatchResidual>& estimation,
                             const std::vector<MatchResidual>& selection, std::uint64_t width, std::uint64_t height,
                             std::uint64_t cols, std::uint64_t rows, double weight, double anisotropyLimit,
                             double bound);
DdcModel fitBoostedPolynomial(const Homography& h, const std::vector<MatchResidual>& estimation,
                              const std::vector<MatchResidual>& selection, std::uint64_t width, std::uint64_t height,
                              std::uint64_t degree, double anisotropyLimit, double bound);

// The fine (31 x 25) and compact (41 x 33) polishing stages; the base
// unchanged when they accept nothing.
DdcModel runPolynomialGridStage(const Homography& h, const std::vector<MatchResidual>& estimation,
                                const std::vector<MatchResidual>& selection, const DdcModel& base,
                                double anisotropyLimit, std::uint64_t threadCount, double bound);
DdcModel runCompactGridStage(const Homography& h, const std::vector<MatchResidual>& estimation,
                             const std::vector<MatchResidual>& selection, const DdcModel& base,
                             double anisotropyLimit, std::uint64_t threadCount, double bound);

// The empty model when nothing qualifies.
DdcModel selectDdcModel(const Homography& h, const std::vector<MatchResidual>& estimation,
                        const std::vector<MatchResidual>& selection, std::uint64_t width, std::uint64_t height,
                        double anisotropyLimit, std::uint64_t threadCount, double bound);

}  // namespace velmora::registration
