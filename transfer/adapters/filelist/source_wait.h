// Waiting for a file that an asynchronous drop source is still writing.
// Sources hand over paths of files they have not finished, some of them
// directly in the target folder; before such a file is copied, adopted or
// measured, the adapters wait until no process of the user holds it open for
// writing (platform/file_readiness.h). A file that does not exist yet is
// waited for like one that is still being written. There is no rule on the
// size standing still.
//
// The waits block the batch thread, poll every 100 ms, read the cancel file
// before every attempt and give up after 30 minutes.
#pragma once

#include <cstdint>
#include <functional>
#include <string_view>

#include "platform/hresult.h"
#include "transfer/messages.h"
#include "transfer/request.h"
#include "transfer/state/state_writer.h"

namespace velmora::transfer {

inline constexpr std::uint32_t kSourceWaitPollMs = 100;
inline constexpr std::uint32_t kSourceWaitLimitMs = 30 * 60 * 1000;
// The item's Source while the source writes the file into the target folder.

// How long WaitForReadableFile waits when its caller does not say:
// kSourceWaitLimitMs in the product. A test-only build of the helper (never
// installed) links a shorter one, so that its end-to-end tests can reach the
// limit without waiting half an hour.
std::uint32_t SourceWaitLimitMs();

// Called with the file's current size (0 while it does not exist) after each
// attempt that found it still being written.
using SourceSizeReport = std::function<void(std::uint64_t)>;

// Waits until `path` can be read with no writer left, then S_OK with its
// size in `*size`. 0x800704C7 once IsCancelled(request, item_id) (an empty
// id: only "BATCH"), checked before every attempt; 0x800705B4 after
// `limit_ms`; HRESULT of any other failure of the open or the size query
// (0x80070005 for a path that is not a plain file) at once.
HRESULT WaitForReadableFile(const Request& request, std::u16string_view path,
                            std::u16string_view item_id, std::uint64_t* size,
                            const SourceSizeReport& on_size = {},
                            std::uint32_t limit_ms = SourceWaitLimitMs());

// WaitForReadableFile with the growing file shown on item `index`: "Receiving",
// Done the current size, Total -1, Source "来源正在直接写入目标文件夹", through
// unforced updates.
HRESULT WaitForSourceReady(const Request& request, std::u16string_view path, StateWriter& writer,
                           std::size_t index, std::u16string_view item_id, std::uint64_t* size,
                           std::uint32_t limit_ms = SourceWaitLimitMs());

}  // namespace velmora::transfer
