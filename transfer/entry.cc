/*
 * Finds the request file named on the command line, reads it and runs the batch only if the
 * request has what a batch needs. Anything short of that gives the bad-request exit code before
 * the batch touches its state file.
 */
#include "transfer/entry.h"

#include "platform/files.h"
#include "transfer/batch.h"

namespace velmora::transfer {
namespace {

constexpr std::u16string_view kRequestSwitch = u"--request";
constexpr std::u16string_view kUrlRetryAdapter = u"UrlRetry";

bool IsDirectory(const std::u16string& path) {
  if (path.empty()) return false;
  platform::FileAttributes attributes;
  return Succeeded(platform::ReadAttributes(path, &attributes)) && attributes.is_directory;
}

}  // namespace

std::u16string RequestPathFromArguments(const std::vector<std::u16string>& args) {
  std::u16string path;
  // The last argument cannot be a switch with a value, so it is not examined.
  for (size_t i = 1; i + 1 < args.size(); ++i) {
    // A later switch overrides an earlier one: "--request a --request b" gives b. The scan starts
    // at 1, so the first argument is never taken for the switch.
    if (args[i] == kRequestSwitch) path = args[i + 1];
  }
  return path;
}

bool IsRunnableRequest(const Request& request) {
  // The target folder must already exist. A URL retry may lack a marshal path, since it takes over
  // no data object.
  return request.Protocol == 2 && !request.BatchId.empty() && !request.Adapter.empty() &&
         IsDirectory(request.TargetPath) &&
         (request.Adapter == kUrlRetryAdapter || !request.MarshalPath.empty()) &&
         !request.StatePath.empty() && !request.ReadyPath.empty();
}

int RunTransferProcess(const std::vector<std::u16string>& args) {
  const std::u16string path = RequestPathFromArguments(args);
  if (path.empty()) return kExitBadRequest;
  const Request request = ReadRequest(path);
  if (!IsRunnableRequest(request)) return kExitBadRequest;
  return RunBatch(request);
}

}  // namespace velmora::transfer
