#pragma once
// Detection with a kept workspace, so a series of frames reuses the detector's large working memory.

#include <cstddef>
#include <cstdint>
#include <memory>

#include "runtime/cancellation.h"
#include "stardetection/detection_result.h"
#include "stardetection/settings.h"

namespace velmora::stardetection {

class DetectionWorkspace;
struct WorkspaceAccess;

void DetectStars(DetectionResult& out, const std::uint8_t* pixels, std::int32_t width, std::int32_t height,
                 const Settings& settings, const runtime::CancellationToken& token, DetectionWorkspace& workspace);

// The same detection on an 8-bit grey image (width x height bytes, rows top to
// bottom): the result is exactly that of DetectStars on the RGB image with each
// byte in all three channels, read with a third of the memory traffic.
void DetectGreyStars(DetectionResult& out, const std::uint8_t* grey, std::int32_t width, std::int32_t height,
                     const Settings& settings, const runtime::CancellationToken& token,
                     DetectionWorkspace& workspace);

// The working memory of DetectStars: three full-size planes, the per-peak sums
// and the peak lists, several hundred megabytes for a 24-megapixel frame. A
// caller that detects frame after frame keeps one workspace and passes it to
// every call, so those pages are faulted in once instead of on every call.
// Results are the same with or without a kept workspace.
//
// A workspace serves one detection at a time (it is not shared between
// threads). It grows to the largest frame it has served and keeps that memory
// until release() or its destruction.
class DetectionWorkspace {
public:
    DetectionWorkspace();
    ~DetectionWorkspace();
    DetectionWorkspace(DetectionWorkspace&&) noexcept;
    DetectionWorkspace& operator=(DetectionWorkspace&&) noexcept;
    DetectionWorkspace(const DetectionWorkspace&) = delete;
    DetectionWorkspace& operator=(const DetectionWorkspace&) = delete;

    // Bytes held now.
    std::size_t heldBytes() const noexcept;
    // Gives all memory back.
    void release() noexcept;

private:
    struct Storage;
    std::unique_ptr<Storage> storage_;
    friend struct WorkspaceAccess;
};

}  // namespace velmora::stardetection
