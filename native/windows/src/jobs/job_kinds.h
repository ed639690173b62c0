#pragma once
// The kinds of background job and the texts they share. The worker dispatches
// on them and the runners name their own failures with them, so both include
// this and neither includes the other.

#include <string>

enum class VL_JobKind { StarTrail, StarGlow, SkyBlend, Duskpile };

// The kind's name as the user reads it in messages.
const char* VL_jobKindName(VL_JobKind kind);

// The message of a failure that is not a standard exception.
std::string VL_unknownBackgroundJobError(VL_JobKind kind);
