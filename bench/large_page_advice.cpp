// The add-on's module asks image-size blocks for large pages when it loads,
// and installs the release of freed pages a stack asks for between stages.
// Benches that link the glue without that module ask the same way, so that
// their figures are the add-on's.
#include "os.h"
#include "runtime/large_blocks.h"

namespace {
const bool largeBlockAdviceInstalled = [] {
    velmora::runtime::setLargeBlockAdvice(&velmora::os::adviseLargeBlock);
    velmora::runtime::setFreedMemoryRelease(&velmora::os::releaseFreedMemory);
    return true;
}();
}  // namespace
