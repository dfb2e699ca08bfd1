/*
 * Wraps two platform path calls so that UTF-8 goes in and UTF-8 comes out, passing the platform's
 * result code on unchanged.
 */
#include "host/serving/host_paths.h"

#include "platform/paths.h"
#include "platform/process/child_process.h"
#include "platform/text.h"

namespace velmora::host {

std::string ProgramBesideThisOne(std::string_view program) {
  return platform::ToUtf8(
      platform::JoinPath(platform::ExecutableFolder(), platform::FromUtf8(program)));
}

HRESULT CreatePrivateTempFolder(std::string_view prefix, std::string* folder) {
  std::u16string made;
  const HRESULT hr = platform::CreatePrivateTempFolder(platform::FromUtf8(prefix), &made);
  // On failure `folder` keeps what the caller had in it.
  if (Succeeded(hr)) *folder = platform::ToUtf8(made);
  return hr;
}

}  // namespace velmora::host
