#pragma once
// What the two input gates and the parallel transforms need from outside:
// image loading and progress reports. Defaults are the job's own services
// (the retrying loader, the running stack job's progress file); tests put
// their own in.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <opencv2/core/mat.hpp>

#include "images/temp_images.h"
#include "jobs/job_progress.h"

using VL_ImageLoader = std::function<cv::Mat(const std::string& path)>;

// The job image as stored (any depth, all channels), waiting for a file the
// host may still be writing.
cv::Mat VL_loadJobImage(const std::string& path);
// The same loader, refusing an image whose decoded size with `floatCopies`
// float copies beside it would not fit the memory available (the job's own
// count of the copies it keeps of a frame).
VL_ImageLoader VL_jobImageLoader(std::uint64_t floatCopies);

// The frame, in order, that a job's loads would fail on first, when checks of
// the files' bytes tell it before any frame is decoded; nothing leaves it to
// the loads. `stop` is the job's cancel.
using VL_FrameCheck = std::function<std::optional<std::size_t>(const std::vector<std::string>& paths,
                                                                const std::function<bool()>& stop)>;
// VL_firstDamagedFrame with the job's float copies of a frame.
VL_FrameCheck VL_jobFrameCheck(std::uint64_t floatCopies);

// Reports to the running stack job's progress file, if any.
void VL_reportStackProgress(std::int32_t percent, const std::string& stage, const std::string& detail);
