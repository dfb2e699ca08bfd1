#include "transfer/state/progress.h"

#include <algorithm>
#include <cstdio>
#include <memory>

#include "platform/errors.h"

namespace velmora::transfer {

Progress::Progress(const Request& request, StateWriter& writer, std::size_t index,
                   std::u16string item_id)
    : request_(request),
      writer_(writer),
      index_(index),
      item_id_(std::move(item_id)),
      start_(std::chrono::steady_clock::now()),
      last_tick_(start_) {}

bool Progress::Add(std::uint64_t bytes) {
  done_ += bytes;
  window_ += bytes;
  const auto now = std::chrono::steady_clock::now();
  const auto elapsed =
      std::chrono::duration_cast<std::chrono::milliseconds>(now - last_tick_).count();
  if (elapsed >= kWindowMs) {
    speed_ = window_ * 1000u / static_cast<std::uint64_t>(elapsed);
    last_tick_ = now;
    window_ = 0;
    writer_.UpdateItem(
        index_,
        [this](ItemState& item) {
          item.Done = done_;
          item.Speed = speed_;
          item.Status = kStatusReceiving;
        },
        false);
  }
  return !IsCancelled(request_, item_id_);
}

HRESULT WriteWithProgress(platform::File& file, const void* buffer, std::size_t length,
                          Progress& progress) {
  const auto* next = static_cast<const unsigned char*>(buffer);
  while (length > 0) {
    std::size_t written = 0;
    const HRESULT hr = file.Write(next, std::min(length, kCopyChunkBytes), &written);
    if (Failed(hr)) return hr;
    if (written == 0) return kHrWriteFault;
    next += written;
    length -= written;
    if (!progress.Add(written)) return kHrCancelled;
  }
  return S_OK;
}

HRESULT WriteBlockWithProgress(platform::File& file, const dataobject::MemoryBlock& block,
                               Progress& progress) {
  std::size_t offset = 0;
  while (offset < block.size()) {
    std::size_t written = 0;
    const HRESULT hr =
        block.WriteTo(file, offset, std::min(block.size() - offset, kCopyChunkBytes), &written);
    if (Failed(hr)) return hr;
    if (written == 0) return kHrWriteFault;
    offset += written;
    if (!progress.Add(written)) return kHrCancelled;
    // Each step but the last is sent on to the disk at once, so the part
    // file's final fsync waits for little more than the last step rather
    // than for the whole block (the last it starts itself). A failure to
    // start only costs speed; the fsync reports what matters.
    if (offset < block.size()) file.StartWriteback();
  }
  return S_OK;
}

namespace {

// A stream that moves its bytes into the file itself (a pipe spliced into
// the part file), in steps of at most 1 MiB with the progress and the cancel
// check between steps. E_NOTIMPL before the first step: the stream cannot.
HRESULT MoveStreamWithProgress(platform::ByteStream& stream, platform::File& file,
                               Progress& progress) {
  while (true) {
    std::uint32_t written = 0;
    const HRESULT hr = stream.ReadToFile(file, kCopyChunkBytes, &written);
    if (Failed(hr)) return hr;
    if (written > 0 && !progress.Add(written)) return kHrCancelled;
    if (hr == S_FALSE || written == 0) return S_OK;
    // As for a block, the final fsync then has less to wait for; only after
    // a whole step, since a stream that fits in one (most small files) ends
    // with the next call and its fsync follows at once.
    if (written == kCopyChunkBytes) file.StartWriteback();
  }
}

}  // namespace

HRESULT CopyStreamWithProgress(platform::ByteStream& stream, platform::File& file,
                               Progress& progress) {
  const HRESULT moved = MoveStreamWithProgress(stream, file, progress);
  if (moved != E_NOTIMPL) return moved;
  const auto buffer = std::make_unique<unsigned char[]>(kCopyChunkBytes);  // zero-filled
  while (true) {
    std::uint32_t read = 0;
    const HRESULT hr = stream.Read(buffer.get(), kCopyChunkBytes, &read);
    if (Failed(hr)) return hr;
    // A stream must not claim more than it was asked for; never trust it to.
    read = std::min<std::uint32_t>(read, kCopyChunkBytes);
    if (read > 0) {
      const HRESULT written = WriteWithProgress(file, buffer.get(), read, progress);
      if (Failed(written)) return written;
    }
    if (hr == S_FALSE || read == 0) return S_OK;
  }
}

std::u16string HResultText(HRESULT hr) {
  char code[24];
  std::snprintf(code, sizeof code, "0x%08X", static_cast<unsigned>(hr));
  std::u16string text(code, code + std::char_traits<char>::length(code));
  const std::u16string message = platform::SystemMessageText(hr);
  if (!message.empty()) {
    text.push_back(u' ');
    text.append(message);
  }
  while (!text.empty() && (text.back() == u'\r' || text.back() == u'\n')) text.pop_back();
  return text;
}

std::u16string TrimWhitespace(std::u16string_view text) {
  const auto is_space = [](char16_t c) { return c == u' ' || (c >= u'\t' && c <= u'\r'); };
  while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
  return std::u16string(text);
}

}  // namespace velmora::transfer
