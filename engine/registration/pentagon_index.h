#pragma once
// Pentagon descriptors of a star catalog, their k-d tree and the index that blind projective matching reads.

#include <array>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "registration/projective_options.h"

namespace velmora::registration {

// A pentagon of five stars, described by normalised triangle areas that a
// similarity leaves unchanged and a mild projective change barely moves.
struct PentagonDescriptor {
    // 0-9: the ten normalised triangle areas ascending (the signature);
    // 10+6i .. 15+6i: the six areas of the triangles holding point i, ascending.
    std::array<float, 40> values{};
    std::array<std::uint64_t, 5> starIndices{};  // ascending; point i is starIndices[i]
};

struct PentagonTreeNode {
    std::uint64_t descriptorIndex = 0;
    std::uint64_t axis = 0;  // signature value the node splits on
    std::int32_t left = -1;
    std::int32_t right = -1;
};

// k-d tree over the signatures of a descriptor array it does not own.
struct PentagonDescriptorTree {
    const std::vector<PentagonDescriptor>* descriptors = nullptr;
    std::vector<PentagonTreeNode> nodes;  // pre-order
    std::int32_t root = -1;
};

PentagonDescriptorTree buildPentagonTree(const std::vector<PentagonDescriptor>& descriptors);

using DescriptorSignature = std::array<float, 10>;

// Up to k (squared distance, descriptor index) pairs nearest to the signature,
// ascending by distance, then index. With a bound, only descriptors at most
// that squared distance away count: the k nearest cut at the bound, found
// without visiting the parts of the tree that lie beyond it. Signatures and
// descriptor values are finite, as buildPentagonDescriptors makes them.
std::vector<std::pair<double, std::uint64_t>> queryNearestDescriptors(
    const PentagonDescriptorTree& tree, const DescriptorSignature& signature, std::uint64_t k,
    double maxDistanceSq = std::numeric_limits<double>::infinity());

struct PentagonCorrespondence {
    double score = 0.0;
    std::array<std::uint64_t, 5> order{};  // point i of the first is point order[i] of the second
};

// The point order of the lowest per-point signature mismatch (the first in
// lexicographic order on ties).
PentagonCorrespondence matchPentagonPermutation(const PentagonDescriptor& a, const PentagonDescriptor& b);

struct UniversalProjectiveIndexImpl {
    std::uint64_t analysisWidth = 0;
    std::uint64_t analysisHeight = 0;
    std::uint64_t imageWidth = 0;
    std::uint64_t imageHeight = 0;
    std::vector<ProjectiveStar> stars;           // catalog order; the position is the star index
    std::vector<std::uint64_t> proposalIndices;  // ascending
    std::vector<PentagonDescriptor> descriptors;
    std::shared_ptr<const PentagonDescriptorTree> tree;  // refers to `descriptors`
    bool valid = false;
    std::string reason;  // empty when valid

    UniversalProjectiveIndexImpl() = default;
    UniversalProjectiveIndexImpl(const UniversalProjectiveIndexImpl&) = delete;  // the tree points into it
    UniversalProjectiveIndexImpl& operator=(const UniversalProjectiveIndexImpl&) = delete;
};

// One catalog prepared for blind projective matching; immutable once built,
// copies share it, any number of threads may read it at once.
class UniversalProjectiveIndex {
public:
    UniversalProjectiveIndex();
    explicit UniversalProjectiveIndex(std::shared_ptr<const UniversalProjectiveIndexImpl> impl);
    const UniversalProjectiveIndexImpl& operator*() const noexcept { return *impl_; }
    const UniversalProjectiveIndexImpl* operator->() const noexcept { return impl_.get(); }

private:
    std::shared_ptr<const UniversalProjectiveIndexImpl> impl_;
};

// Checks the catalog and the options, picks the proposal stars, forms and
// describes their pentagons and builds the tree. Never throws for bad input:
// an invalid index carries the reason of the failed check.
UniversalProjectiveIndex buildUniversalProjectiveIndex(ProjectiveCatalog catalog, const RegistrationOptions& options);

// Selections of star indices (both returned ascending): the k brightest, and
// k spread over a 12 x 10 grid of the analysis frame.
std::vector<std::uint64_t> selectBrightestStars(const std::vector<ProjectiveStar>& stars, std::uint64_t k);
std::vector<std::uint64_t> selectBalancedProjectiveStars(const std::vector<ProjectiveStar>& stars,
                                                         std::uint64_t analysisWidth, std::uint64_t analysisHeight,
                                                         std::uint64_t k);

// Descriptors of the pentagons formed within one list of star indices.
std::vector<PentagonDescriptor> buildPentagonDescriptors(const std::vector<ProjectiveStar>& stars,
                                                         const std::vector<std::uint64_t>& list,
                                                         std::uint64_t neighbourCount);

// Descriptor values of five points; false for a degenerate or too regular pentagon.
bool computePentagonValues(const std::array<double, 5>& xs, const std::array<double, 5>& ys,
                           std::array<float, 40>& values) noexcept;

// What one source descriptor votes for: (source star << 32 | reference star, count), ascending.
struct DescriptorVotes {
    std::uint64_t examined = 0;
    std::uint64_t accepted = 0;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> votes;
};

// Fills votes[s] for source descriptor s. Reads only the indices and options.
void matchPentagonDescriptorsWorker(const UniversalProjectiveIndex& reference, const UniversalProjectiveIndex& source,
                                    const RegistrationOptions& options, std::uint64_t s,
                                    std::vector<DescriptorVotes>& votes);

}  // namespace velmora::registration
