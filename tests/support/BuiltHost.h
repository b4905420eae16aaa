// The build's own filter, loaded in this process under the reference host,
// for tests that read back what pcxtool wrote. Loaded once, at first use.
#ifndef PCX_BUILT_HOST_H
#define PCX_BUILT_HOST_H

#include "FilterLibrary.h"
#include "Host.h"
#include "ToolRunner.h"

namespace toolrunner {

#ifdef PCX_BUILD_DIR
inline const pcxhost::PcxHost& builtHost() {
    static pcxhost::FilterLibrary filter(filterPath());
    static pcxhost::PcxHost instance(filter);
    return instance;
}
#endif

}  // namespace toolrunner

#endif  // PCX_BUILT_HOST_H
