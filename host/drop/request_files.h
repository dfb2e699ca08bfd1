// The files through which `velmora-host drop` hands a drop to
// velmora-transfer, all in a private work folder (0700) of their own: the
// request, the marshal packet naming the drop server, the cancel file, and
// the places where the helper writes its state, ready marker and retry
// credential.
#pragma once

#include <string>

#include "host/drop/drop_options.h"
#include "host/serving/drop_server.h"

namespace velmora::host {

struct WorkFiles {
  std::string folder, request, marshal, state, cancel, ready, retry;

  // Makes the work folder and names the files in it; false with the reason.
  bool Create(bool no_ready_folder, std::string* problem);
  // Removes the folder and everything in it.
  void Remove() const;
};

// The request file's text ("[Transfer]" and its keys, CR LF lines).
std::string RequestText(const DropOptions& options, const WorkFiles& files,
                        const std::string& target);

// The marshal file's bytes: the server's packet, or a broken one a fault
// option asks for.
std::string MarshalFileBytes(const std::string& kind, const DropServer& server);

// Writes the request (UTF-16LE with a byte-order mark), the empty cancel
// file and the marshal file (unless the fault says there is none).
bool WriteRequestFiles(const DropOptions& options, const WorkFiles& files,
                       const std::string& target, const DropServer& server);

// Replaces the cancel file's text ("BATCH" or an item id).
bool WriteCancel(const WorkFiles& files, const std::string& text);

// "drop-" and 12 random hex digits.
std::string RandomBatchId();

}  // namespace velmora::host
