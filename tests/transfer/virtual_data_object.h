// An in-memory data object for the adapter tests: formats are offered as
// global-memory blocks, streams (which can be told to fail after some bytes)
// or storages, and every request is recorded.
#pragma once

#include <algorithm>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "dataobject/data_object.h"

namespace velmora::transfer::testing {

// A stream over bytes: S_OK with each piece, S_FALSE with the last; or a
// failure once `fail_after` bytes have been delivered.
class MemoryStream : public platform::ByteStream {
 public:
  MemoryStream(std::string bytes, std::size_t fail_after, HRESULT failure,
               std::function<void(std::size_t)> on_read)
      : bytes_(std::move(bytes)),
        fail_after_(fail_after),
        failure_(failure),
        on_read_(std::move(on_read)) {}

  HRESULT Read(void* buffer, std::uint32_t size, std::uint32_t* read) override {
    *read = 0;
    if (position_ >= fail_after_) return failure_;
    const std::size_t limit = std::min(bytes_.size(), fail_after_);
    const std::size_t n = std::min<std::size_t>(size, limit - position_);
    std::memcpy(buffer, bytes_.data() + position_, n);
    position_ += n;
    *read = static_cast<std::uint32_t>(n);
    if (on_read_) on_read_(position_);
    return position_ >= bytes_.size() ? S_FALSE : S_OK;
  }

 private:
  std::string bytes_;
  std::size_t fail_after_;
  HRESULT failure_;
  std::function<void(std::size_t)> on_read_;
  std::size_t position_ = 0;
};

struct Offer {
  HRESULT result = S_OK;
  std::uint32_t tymed = dataobject::kTymedHGlobal;
  std::string bytes;
  std::size_t stream_fail_after = static_cast<std::size_t>(-1);
  HRESULT stream_failure = E_FAIL;
  std::function<void(std::size_t)> on_stream_read;  // called after each read
};

class MemoryDataObject : public dataobject::DataObject {
 public:
  // Offers `format` (a registered name) at `index` (-1 for whole-object formats).
  void Add(std::u16string format, Offer offer, std::int32_t index = -1) {
    offers_[{std::move(format), index}] = std::move(offer);
  }
  // Offers a standard format number (CF_DIB 8, CF_DIBV5 17).
  void AddStandard(std::uint16_t format, Offer offer) {
    offers_[{StandardKey(format), -1}] = std::move(offer);
  }

  HRESULT GetData(const dataobject::FormatRequest& format, dataobject::Medium* medium) override {
    const std::u16string key = format.name.empty() ? StandardKey(format.standard) : format.name;
    requests.push_back({key, format.index});
    *medium = dataobject::Medium();
    auto it = offers_.find({key, format.index});
    if (it == offers_.end()) return DV_E_FORMATETC;
    const Offer& offer = it->second;
    if (Failed(offer.result)) return offer.result;
    medium->tymed = offer.tymed;
    if (offer.tymed == dataobject::kTymedHGlobal) {
      medium->hglobal.assign(offer.bytes.begin(), offer.bytes.end());
    } else if (offer.tymed == dataobject::kTymedIStream) {
      medium->stream = std::make_unique<MemoryStream>(offer.bytes, offer.stream_fail_after,
                                                      offer.stream_failure, offer.on_stream_read);
    }
    return offer.result;
  }

  bool HasAsyncCapability() override { return false; }
  HRESULT GetAsyncMode(bool*) override { return E_NOINTERFACE; }
  HRESULT SetAsyncMode(bool) override { return E_NOINTERFACE; }
  HRESULT StartOperation() override { return E_NOINTERFACE; }
  HRESULT InOperation(bool*) override { return E_NOINTERFACE; }
  HRESULT EndOperation(HRESULT, std::uint32_t) override { return E_NOINTERFACE; }

  std::vector<std::pair<std::u16string, std::int32_t>> requests;

 private:
  static std::u16string StandardKey(std::uint16_t format) {
    std::u16string key = u"#";
    for (char c : std::to_string(format)) key.push_back(static_cast<char16_t>(c));
    return key;
  }

  std::map<std::pair<std::u16string, std::int32_t>, Offer> offers_;
};

}  // namespace velmora::transfer::testing
