#pragma once
// Star Reduction and Analyze Stars served to the script.

#include <string>

// `star_reduction_self_test`: the engine's self-test, then always the star
// detector's; true when both pass. The report reads
// "reduction=<engine text>; detection=<detector text>".
bool VL_starReductionSelfTest(std::string& report);
