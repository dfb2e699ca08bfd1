// The limit of the wait for a source's file, alone in its file so that the
// test-only build of the helper can compile it again with a shorter value
// (VELMORA_TESTHOOK_SOURCE_WAIT_LIMIT_MS) and link that instead. The
// product's definition is weak for that reason only.
#include "transfer/adapters/filelist/source_wait.h"

namespace velmora::transfer {

#ifdef VELMORA_TESTHOOK_SOURCE_WAIT_LIMIT_MS
std::uint32_t SourceWaitLimitMs() { return VELMORA_TESTHOOK_SOURCE_WAIT_LIMIT_MS; }
#else
__attribute__((weak)) std::uint32_t SourceWaitLimitMs() { return kSourceWaitLimitMs; }
#endif

}  // namespace velmora::transfer
