// The hosts work in byte paths, as a command line, the environment and a
// drag hand them over, and platform/ takes and answers UTF-16 paths. The
// few platform answers the hosts need as bytes are converted here, once.
#pragma once

#include <string>
#include <string_view>

#include "platform/hresult.h"

namespace velmora::host {

// The path of `program` in the folder of this process's executable, where
// the build and an installation put the helpers and the hosts together.
std::string ProgramBesideThisOne(std::string_view program);

// A new private folder "<temp folder>/<prefix>XXXXXX" (mode 0700), as
// platform::CreatePrivateTempFolder makes it.
HRESULT CreatePrivateTempFolder(std::string_view prefix, std::string* folder);

}  // namespace velmora::host
