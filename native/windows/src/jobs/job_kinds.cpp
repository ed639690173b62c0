/*
 * Maps a job kind to fixed display text, with a generic name for values outside the enumerators,
 * and builds the unknown-error sentence from it.
 */
#include "jobs/job_kinds.h"

const char* VL_jobKindName(VL_JobKind kind) {
    switch (kind) {
        case VL_JobKind::StarTrail: return "Star Trail";
        case VL_JobKind::StarGlow: return "Star Glow";
        case VL_JobKind::SkyBlend: return "Zav Overe";
        case VL_JobKind::Duskpile: return "Duskpile";
    }
    return "Native";
}

std::string VL_unknownBackgroundJobError(VL_JobKind kind) {
    return std::string("Unknown native ") + VL_jobKindName(kind) + " background error.";
}
