#pragma once
// Helpers of the registration tests: star lists from points, affine conversion and a scoped debug switch.

#include <cstdlib>
#include <string>
#include <vector>

#include "fixtures/star_catalog.h"
#include "registration/affine_geometry.h"

namespace velmora::registration::testing {

// Sets VELMORA_REG_DEBUG for one scope (each test runs in its own process
// under ctest, but a whole-binary run must not leak it either).
class DebugVariable {
public:
#ifdef _WIN32
    // An empty value removes the variable.
    DebugVariable() { ::_putenv_s("VELMORA_REG_DEBUG", "1"); }
    ~DebugVariable() { ::_putenv_s("VELMORA_REG_DEBUG", ""); }
#else
    DebugVariable() { ::setenv("VELMORA_REG_DEBUG", "1", 1); }
    ~DebugVariable() { ::unsetenv("VELMORA_REG_DEBUG"); }
#endif
    DebugVariable(const DebugVariable&) = delete;
    DebugVariable& operator=(const DebugVariable&) = delete;
};

inline Affine toAffine(const fixtures::AffineSix& m) { return {m[0], m[1], m[2], m[3], m[4], m[5]}; }

inline StarRecord star(double x, double y) {
    StarRecord record;
    record.x = x;
    record.y = y;
    return record;
}

inline std::vector<StarRecord> stars(const std::vector<Point2>& points) {
    std::vector<StarRecord> list;
    for (const Point2& p : points) list.push_back(star(p.x, p.y));
    return list;
}

// Lines of a captured standard error text that start with `prefix`.
inline std::vector<std::string> linesStartingWith(const std::string& text, const std::string& prefix) {
    std::vector<std::string> lines;
    std::size_t begin = 0;
    while (begin < text.size()) {
        std::size_t end = text.find('\n', begin);
        if (end == std::string::npos) end = text.size();
        const std::string line = text.substr(begin, end - begin);
        if (line.rfind(prefix, 0) == 0) lines.push_back(line);
        begin = end + 1;
    }
    return lines;
}

}  // namespace velmora::registration::testing
