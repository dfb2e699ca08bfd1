// The process entry of the transfer-helper: the command line, the checks that
// decide whether a request may run at all, and the hand-over to RunBatch.
//
// Nothing here writes anything. A process that ends in the entry (exit code
// 2) leaves no state file, no ready marker and the request file in place, so
// the host learns of the failure only from the exit code.
#pragma once

#include <string>
#include <vector>

#include "transfer/request.h"

namespace velmora::transfer {

constexpr int kExitBadRequest = 2;

// The request path named by the arguments (args[0] is the program): every
// argument but the last may be the switch "--request", matched exactly; the
// argument after it is the path, and the last such pair wins. Empty when no
// switch with a value was found.
std::u16string RequestPathFromArguments(const std::vector<std::u16string>& args);

// The rules a request must pass before anything is written, in order:
// Protocol 2, BatchId, Adapter, TargetPath an existing directory, MarshalPath
// unless the adapter is "UrlRetry", StatePath, ReadyPath.
bool IsRunnableRequest(const Request& request);

// The whole process: parse, read, check, RunBatch. Returns the exit code.
int RunTransferProcess(const std::vector<std::u16string>& args);

}  // namespace velmora::transfer
