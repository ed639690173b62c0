/*
 * Gives cv::Mat an allocator that takes image-sized buffers from the runtime's large blocks and
 * smaller ones from cv::fastMalloc. Each UMatData records which source its bytes came from, so
 * that deallocate hands them back to the same one. A thread-local allowance, set and restored by
 * VL_LargeBlockAllowance, is checked before memory is taken and so binds only allocations made on
 * that thread.
 */
#include "images/large_block_mats.h"

#include "runtime/large_blocks.h"

namespace {

// No total can exceed this, so the check in allocate passes while no scope is open.
constexpr std::uint64_t kNoAllowance = UINT64_MAX;
thread_local std::uint64_t allowance = kNoAllowance;

constexpr int kLargeBlock = 1;  // UMatData::allocatorFlags_ of a large block
constexpr size_t kAutoStep = 0x7fffffff;  // OpenCV's CV_AUTOSTEP: a step the allocator chooses

class LargeBlockMatAllocator final : public cv::MatAllocator {
public:
    cv::UMatData* allocate(int dims, const int* sizes, int type, void* data0, size_t* step, cv::AccessFlag,
                           cv::UMatUsageFlags) const override {
        // The layout OpenCV's own allocator gives: rows packed, or the caller's steps for its data.
        size_t total = CV_ELEM_SIZE(type);
        // From the innermost dimension outwards: 100 rows of 50 CV_8UC3 pixels give step[1] = 3,
        // step[0] = 150 and a total of 15000.
        for (int i = dims - 1; i >= 0; --i) {
            if (step != nullptr) {
                if (data0 != nullptr && step[i] != kAutoStep) {
                    CV_Assert(total <= step[i]);
                    total = step[i];
                } else {
                    step[i] = total;
                }
            }
            total *= static_cast<size_t>(sizes[i]);
        }
        // The caller's own data takes no new memory, so the allowance skips it; a total equal to
        // the allowance still passes.
        if (data0 == nullptr && total > allowance) {
            CV_Error(cv::Error::StsNoMem, "an image larger than its header declared");
        }
        const bool large = data0 == nullptr && total >= velmora::runtime::kLargeBlockBytes;
        auto* data = static_cast<uchar*>(data0 != nullptr ? data0
                                         : large         ? velmora::runtime::allocateLargeBlock(total)
                                                         : cv::fastMalloc(total));
        auto* u = new cv::UMatData(this);
        u->data = u->origdata = data;
        u->size = total;
        u->allocatorFlags_ = large ? kLargeBlock : 0;
        if (data0 != nullptr) u->flags |= cv::UMatData::USER_ALLOCATED;
        return u;
    }

    bool allocate(cv::UMatData* u, cv::AccessFlag, cv::UMatUsageFlags) const override { return u != nullptr; }

    void deallocate(cv::UMatData* u) const override {
        if (u == nullptr) return;
        CV_Assert(u->urefcount == 0);
        CV_Assert(u->refcount == 0);
        // Memory the caller supplied stays the caller's; only the record is deleted.
        if (!(u->flags & cv::UMatData::USER_ALLOCATED)) {
            if (u->allocatorFlags_ == kLargeBlock) {
                velmora::runtime::releaseLargeBlock(u->origdata, u->size);
            } else {
                cv::fastFree(u->origdata);
            }
            u->origdata = nullptr;
        }
        delete u;
    }
};

}  // namespace

cv::MatAllocator* VL_largeBlockMatAllocator() {
    // Never destroyed: a matrix may be released after static destruction began.
    static auto* allocator = new LargeBlockMatAllocator();
    return allocator;
}

cv::Mat VL_largeBlockMat() {
    cv::Mat mat;
    mat.allocator = VL_largeBlockMatAllocator();
    return mat;
}

// Replaces the limit instead of taking the smaller one, so an inner scope can also raise it.
// Scopes must end in reverse order, on the thread that opened them.
VL_LargeBlockAllowance::VL_LargeBlockAllowance(std::uint64_t bytes) : outer_(allowance) { allowance = bytes; }

VL_LargeBlockAllowance::~VL_LargeBlockAllowance() { allowance = outer_; }
