// The DROPFILES block of a CF_HDROP drop: a 20-byte header (offset of the
// file list, drop point, non-client flag, wide flag) followed by the paths,
// each ended by a NUL, the list ended by an empty one. Wide lists hold
// UTF-16LE units; narrow ones bytes of the ANSI code page.
//
// The block comes from another program and is read as hostile: nothing
// outside it is touched, and a path that is not ended by its NUL inside the
// block is left out (cut short, it could name a different file). Pure code,
// no system calls; fuzzed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/hresult.h"

namespace velmora::transfer {

inline constexpr std::size_t kDropFilesHeaderBytes = 20;

// The listed paths in order. 0x8007000D (ERROR_INVALID_DATA) when the block
// is shorter than its header or the list offset lies outside it; an empty
// list is S_OK with no paths.
HRESULT ParseDropFiles(const std::uint8_t* block, std::size_t size,
                       std::vector<std::u16string>* paths);

}  // namespace velmora::transfer
