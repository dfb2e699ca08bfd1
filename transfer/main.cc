// velmora-transfer: lands one drop, as told by its request file.
#include <string>
#include <vector>

#include "platform/process/heap.h"
#include "platform/text.h"
#include "transfer/entry.h"

int main(int argc, char** argv) {
  velmora::platform::UseOneHeapForAllThreads();
  std::vector<std::u16string> args;
  args.reserve(static_cast<size_t>(argc));
  for (int i = 0; i < argc; ++i) args.push_back(velmora::platform::FromUtf8(argv[i]));
  return velmora::transfer::RunTransferProcess(args);
}
