#pragma once
// The dense star finder and measurer for float frames.

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "imaging/image_buffer.h"
#include "stacking/analysis_catalog.h"
#include "stacking/callbacks.h"

namespace velmora::stacking {

// Fast star finder and measurer for float frames. Works on a luminance copy
// reduced to at most maxDimension pixels on its long side, removes the sky and
// extended glow with a wide Gaussian high-pass, and measures each local
// maximum by moments in a 7 x 7 window. At most maxStars stars are kept,
// spread over a 20 x 16 grid so that a bright region cannot take the whole
// budget; positions and widths are in full-resolution pixels.
//
// The catalog is cleared first and stays empty for an invalid image, maxStars
// 0 or maxDimension 0. maxThreads 0 means the hardware thread count.
// `cancel` is asked between the finder's steps (each a fraction of a second
// on a 24 MP frame); once it answers true the finder stops and leaves the
// catalog empty, and the caller tells the cancel from a starless frame by
// asking it again.
void detectDenseStars(AnalysisCatalog& catalog, const imaging::ImageBuffer& image, std::uint64_t maxStars,
                      std::uint64_t maxDimension, std::uint64_t maxThreads, const CancelPredicate& cancel = {});

// Working memory of the finder, for a caller that detects on a series of
// frames: the buffers stay allocated (and their pages mapped) between calls
// instead of being allocated and first touched for every frame. The catalog
// is the same as without a workspace.
struct DenseStarWorkspace {
    imaging::PixelVector residual;
    imaging::PixelVector scratch;  // used only when the frame is reduced
};

// `cfa` is the frame's hasCfaPattern verdict, taken by the caller: this form
// reads no metadata, so it may run while another thread writes the frame's keys.
void detectDenseStars(AnalysisCatalog& catalog, const imaging::ImageBuffer& image, bool cfa, std::uint64_t maxStars,
                      std::uint64_t maxDimension, std::uint64_t maxThreads, DenseStarWorkspace& workspace,
                      const CancelPredicate& cancel = {});

// The values at two ranks (ascending, each below values.size()) of a set of
// finite values: what std::nth_element would leave at those ranks, except that
// a zero may come back with the other sign. Faster than selecting on the whole
// set; the finder takes its residual levels with it.
std::array<float, 2> selectTwoRanks(const std::vector<float>& values, std::array<std::size_t, 2> ranks,
                                    std::uint64_t maxThreads);

}  // namespace velmora::stacking
