// The secret that proves a client was handed the marshal file: 128 random
// bits from the kernel, made by the serving side for each drop.
#pragma once

#include "dataobject/wire.h"
#include "platform/hresult.h"

namespace velmora::platform {

HRESULT NewDataObjectToken(wire::Token* token);

}  // namespace velmora::platform
