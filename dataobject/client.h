// The client side of the dropped data object: turns the marshal file's bytes
// into a live DataObject speaking the socket protocol of
// docs/data-object-protocol.md.
//
// The returned object owns the connection; streams it hands out share it and
// may outlive the object. Calls are synchronous and serialised on the one
// connection. Once the serving side has closed or died, the pending call and
// every later call (on the object and on its streams) fail with
// RPC_E_DISCONNECTED; a peer that stays silent for longer than the call
// timeout is treated the same way (the call fails with ERROR_TIMEOUT).
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "dataobject/data_object.h"
#include "platform/hresult.h"

namespace velmora::dataobject {

// How long a call waits for the serving side to say anything. Sources may be
// slow to produce content, so this is generous.
constexpr int kDataObjectCallTimeoutMs = 120'000;
// How long the handshake may take.
constexpr int kDataObjectHandshakeTimeoutMs = 10'000;

// Parses the marshal packet and connects. Fails with 0x8007000D for a packet
// that is malformed, CO_E_OBJNOTCONNECTED when no server listens at its
// socket, E_ACCESSDENIED when the socket lies outside the user's private
// folder, the server runs as another user or refuses the token.
HRESULT ConnectDataObject(const std::vector<std::uint8_t>& marshal_bytes,
                          std::unique_ptr<DataObject>* object);

}  // namespace velmora::dataobject
