// The address a dropped data object carries of what it holds: the first
// usable line of "UniformResourceLocatorW", "text/uri-list" or
// "UniformResourceLocator", tried in that order.
//
// Never fails and judges nothing (scheme, host, credentials are the download
// policy's concern); every problem sends it on to the next format. The data
// object is borrowed for the call; every medium is released before it returns.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "dataobject/data_object.h"

namespace velmora::transfer {

// The first non-empty trimmed line that does not start with '#', or empty.
std::u16string ReadSourceUrl(dataobject::DataObject& data);

// The text of a block in one of the URL formats: UTF-16 units up to the
// first NUL (`wide`), else bytes up to the first NUL decoded as strict UTF-8,
// falling back to the ANSI code page.
std::u16string DecodeUrlBlock(const std::vector<std::uint8_t>& block, bool wide);

// The first trimmed line of `text` (split at LF) that is not empty and does
// not start with '#'; empty when there is none.
std::u16string FirstUrlLine(std::u16string_view text);

}  // namespace velmora::transfer
