/*
 * Ties the gates' loader, frame check and progress hooks to the job's own services. The two
 * factories capture `floatCopies` by value, so the callables they return stay valid after the
 * factory has returned.
 */
#include "jobs/registration_kit/gate_services.h"

#include <algorithm>
#include <cmath>

#include <opencv2/imgcodecs.hpp>

#include "jobs/progress_file.h"
#include "images/image_integrity.h"
#include "images/temp_images.h"

cv::Mat VL_loadJobImage(const std::string& path) { return VL_loadImageWithRetry(path, cv::IMREAD_UNCHANGED); }

VL_ImageLoader VL_jobImageLoader(std::uint64_t floatCopies) {
    return [floatCopies](const std::string& path) {
        // The third argument carries the copy count into the loader, which VL_loadJobImage leaves
        // at its default.
        return VL_loadImageWithRetry(path, cv::IMREAD_UNCHANGED, floatCopies);
    };
}

VL_FrameCheck VL_jobFrameCheck(std::uint64_t floatCopies) {
    return [floatCopies](const std::vector<std::string>& paths, const std::function<bool()>& stop) {
        return VL_firstDamagedFrame(paths, floatCopies, stop);
    };
}

void VL_reportStackProgress(std::int32_t percent, const std::string& stage, const std::string& detail) {
    VL_reportGlobalProgress(percent, stage, detail);
}

