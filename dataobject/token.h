// The secret that proves a client was handed the marshal file: 128 random
// bits from the kernel, made by the serving side for each drop and carried
// only in the marshal file. The client sends it in its Hello; the server
// compares it in constant time and answers a wrong one with E_ACCESSDENIED,
// then closes (docs/data-object-protocol.md). The token is the caller's.
#pragma once

#include "dataobject/wire.h"
#include "platform/hresult.h"

namespace velmora::dataobject {

// Fills `token` from getrandom; fails with the errno HRESULT when the
// kernel's random source cannot be read.
HRESULT NewDataObjectToken(wire::Token* token);

}  // namespace velmora::dataobject
