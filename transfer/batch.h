// The batch run: the whole life of one transfer after the entry has accepted
// its request. It takes over the dropped data object, writes the ready
// marker, waits for a transfer slot, calls the one adapter the request
// names, lets the delayed-image reconciliation run, and settles the outcome
// in the state file, in what the source is told and in the exit code.
//
// Ownership: RunBatch owns, on its stack, the StateWriter, the reconcile
// context, the data object and the slot. It deletes the marshal file after a
// take-over and the request file after every run that got past the ready
// marker; it never deletes the state file, the ready marker or the cancel
// file. Everything runs on the calling thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "dataobject/data_object.h"
#include "platform/hresult.h"
#include "transfer/request.h"

namespace velmora::transfer {

constexpr int kExitSaved = 0;
constexpr int kExitNoTakeOver = 3;
constexpr int kExitNothingSaved = 4;
constexpr int kExitNoReadyMarker = 5;

// The named semaphore whose counts are the session's transfer slots.
inline constexpr char16_t kTransferSlotsName[] = u"Local\\Velmora.TransferSlots.v2";

// The largest file ReadFileBytes accepts.
constexpr std::size_t kMaxReadFileBytes = 16'777'216;

// Runs the batch of a validated request; returns the exit code 0, 3, 4 or 5.
int RunBatch(const Request& request);

// Unmarshals the data object named by MarshalPath. 0x8007000D when the
// marshal file cannot be read; otherwise the result of connecting.
HRESULT TakeOverDataObject(const Request& request, std::unique_ptr<dataobject::DataObject>* object);

// The whole content of a file of 1 to 16,777,216 bytes (platform's
// ReadWholeFile). False (and `*bytes` empty) for a missing, unreadable, empty
// or larger file, and for anything but a plain file.
bool ReadFileBytes(const std::u16string& path, std::vector<std::uint8_t>* bytes);

// MaxConcurrent as the slot count: clamped to 1..6.
int TransferSlotCount(std::int32_t max_concurrent);

}  // namespace velmora::transfer
