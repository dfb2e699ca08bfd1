// The dropped data object, as the adapters see it.
//
// There is no OLE on Linux: the host offers its drop through a Unix-domain
// socket named by the marshal file, and the client here mirrors the data-
// object calls over it (docs/data-object-protocol.md). Formats keep their
// Windows identities: a standard number (CF_HDROP 15, CF_DIB 8, CF_DIBV5 17)
// or a registered name spelled exactly as the host registers it.
//
// Ownership: a DataObject is owned by the batch run; the media it returns are
// owned by the caller and released by destroying them (ReleaseStgMedium).
// Every call is synchronous and fails with a failure HRESULT, never hangs,
// once the serving side has closed or died.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "dataobject/media.h"
#include "platform/hresult.h"
#include "platform/stream.h"

namespace velmora::dataobject {

constexpr std::uint32_t kTymedNull = 0;
constexpr std::uint32_t kTymedHGlobal = 1;
constexpr std::uint32_t kTymedIStream = 4;
constexpr std::uint32_t kTymedIStorage = 8;
constexpr std::uint32_t kDvAspectContent = 1;

constexpr std::uint16_t kCfDib = 8;
constexpr std::uint16_t kCfHDrop = 15;
constexpr std::uint16_t kCfDibV5 = 17;

constexpr std::uint32_t kDropEffectNone = 0;
constexpr std::uint32_t kDropEffectCopy = 1;

// A FORMATETC without a target device: the format is a standard number when
// `name` is empty, else the registered name.
struct FormatRequest {
  std::uint16_t standard = 0;
  std::u16string name;
  std::uint32_t aspect = kDvAspectContent;
  std::int32_t index = -1;
  std::uint32_t tymed = kTymedHGlobal;  // mask of acceptable media

  static FormatRequest Standard(std::uint16_t format, std::uint32_t tymed = kTymedHGlobal) {
    FormatRequest r;
    r.standard = format;
    r.tymed = tymed;
    return r;
  }
  static FormatRequest Registered(std::u16string format, std::int32_t index = -1,
                                  std::uint32_t tymed = kTymedHGlobal) {
    FormatRequest r;
    r.name = std::move(format);
    r.index = index;
    r.tymed = tymed;
    return r;
  }
};

// An STGMEDIUM: exactly one of the three forms, named by `tymed`. A storage is
// reported as such and carries nothing the helpers can read.
struct Medium {
  std::uint32_t tymed = kTymedNull;
  MemoryBlock hglobal;                           // kTymedHGlobal: the block's bytes
  std::unique_ptr<platform::ByteStream> stream;  // kTymedIStream: read piecewise
};

class DataObject {
 public:
  virtual ~DataObject() = default;

  virtual HRESULT GetData(const FormatRequest& format, Medium* medium) = 0;

  // IDataObjectAsyncCapability. HasAsyncCapability answers whether the source
  // offers the interface at all; the other calls fail with E_NOINTERFACE when
  // it does not.
  virtual bool HasAsyncCapability() = 0;
  virtual HRESULT GetAsyncMode(bool* is_async) = 0;
  virtual HRESULT SetAsyncMode(bool is_async) = 0;
  virtual HRESULT StartOperation() = 0;
  virtual HRESULT InOperation(bool* in_operation) = 0;
  virtual HRESULT EndOperation(HRESULT result, std::uint32_t effect) = 0;
};

}  // namespace velmora::dataobject
