#include "effects/star_reduction_glue.h"

#include "stardetection/diagnostics.h"
#include "starreduction/star_reduction.h"

bool VL_starReductionSelfTest(std::string& report) {
    std::string reduction;
    std::string detection;
    const bool reductionPassed = velmora::starreduction::SelfTest(reduction);
    const bool detectionPassed = velmora::stardetection::SelfTest(detection);
    report = "reduction=" + reduction + "; detection=" + detection;
    return reductionPassed && detectionPassed;
}
