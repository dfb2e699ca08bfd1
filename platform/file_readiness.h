// Whether a source has finished writing a file it handed over. Windows tells
// by refusing to open a file for reading while another handle may write it;
// Linux has no share modes, so here a file is ready when no process of this
// user still has it open for writing.
//
// The answer comes from a read lease where one can be taken (the kernel
// refuses it while any writer has the file open), and from a scan of the
// user's processes' descriptors in /proc where it cannot (a file of another
// owner). Both are momentary: a writer may open the file again right after.
//
// Thread-safe; nothing is kept between calls.
#pragma once

#include <cstdint>
#include <string>

#include "platform/files.h"
#include "platform/hresult.h"

namespace velmora::platform {

// S_OK with the file's size when it exists and nobody holds it open for
// writing; 0x80070020 (ERROR_SHARING_VIOLATION) while someone does; the
// open's own failure otherwise: ERROR_FILE_NOT_FOUND / ERROR_PATH_NOT_FOUND
// for a name not there (yet), E_ACCESSDENIED for something that is not a
// plain file. Never blocks, also not on a FIFO.
HRESULT ReadableFileSize(const std::u16string& path, std::uint64_t* size);

// What OpenFinishedFile found at the name.
struct FinishedFile {
  File file;               // open for reading, reads blocking as usual
  std::uint64_t size = 0;  // at the open
  bool is_directory = false;
};

// ReadableFileSize and the open of the file for reading in one: the answer
// is taken on the very descriptor then used to read the file, so a copy
// opens its source once. The same results; on S_OK `*found` holds the open
// file and its size. A folder fails with E_ACCESSDENIED like anything else
// that is not a plain file, and is told apart by `is_directory`.
HRESULT OpenFinishedFile(const std::u16string& path, FinishedFile* found);

// The /proc half on its own: whether some process of this user has a
// descriptor open for writing (or reading and writing) on the object
// `identity` names. Processes whose descriptors cannot be read are skipped.
bool HasWriterAmongUserProcesses(const FileIdentity& identity);

}  // namespace velmora::platform
