// Copying a local file into a part file with byte progress: the copy of a
// listed file, and of a late picture over the one a drop saved.
#pragma once

#include <cstdint>

#include "platform/files.h"
#include "platform/hresult.h"
#include "transfer/state/progress.h"

namespace velmora::transfer {

// Copies `source` from its position to its end into `target` in pieces of
// at most 1 MiB, each counted with `progress`: by the kernel's file-to-file
// copy where the two files allow it, else read into one 32-byte aligned
// buffer and written with WriteWithProgress; each piece's writeback to the
// disk is started at once (the caller's Sync still makes it durable). S_OK at the end of the file;
// the first failing copy, read or write otherwise (0x800704C7 once the item
// or the batch is cancelled). What was written stays.
//
// `expected_size`, when not 0, is the size the source had when it was
// opened: a copy that reaches it and finds the end there stops without a
// further call to learn that the file ended. A source that grew meanwhile
// is still copied to its end, and one that shrank lands as it now is.
HRESULT CopyFileWithProgress(platform::File& source, platform::File& target, Progress& progress,
                             std::uint64_t expected_size = 0);

// Whether a source read from `opened` (its attributes when opened) to its end
// was left alone meanwhile, `now` being its attributes after the last read.
// A source cut shorter (0x80070026, the end came early) or written in any
// other way (0x80070020, still in use by its writer) gave bytes that are no
// whole version of the file, a mix of old and new or a cut-off start. S_OK
// when size and modification time are as they were.
HRESULT SourceUnchangedDuringCopy(const platform::FileAttributes& opened,
                                  const platform::FileAttributes& now);

}  // namespace velmora::transfer
