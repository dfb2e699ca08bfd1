#include "transfer/state/state_writer.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <string>

#include "platform/clock.h"
#include "platform/files.h"
#include "platform/random.h"
#include "platform/text.h"
#include "transfer/state/progress.h"

namespace velmora::transfer {
namespace {

constexpr std::u16string_view kHelperVersion = u"0.9.0";
constexpr std::u16string_view kTempSuffix = u".writing";
constexpr std::size_t kCancelReadBytes = 255;

// Values the host shows on one line: a line break would end the INI value.
std::u16string OneLine(std::u16string_view text) {
  std::u16string line(text);
  for (char16_t& c : line) {
    if (c == u'\r' || c == u'\n') c = u' ';
  }
  return line;
}

std::u16string Decimal(auto number) {
  const std::string digits = std::to_string(number);
  return std::u16string(digits.begin(), digits.end());
}

std::u16string SectionName(std::size_t position) {
  std::string digits = std::to_string(position);
  if (digits.size() < 3) digits.insert(0, 3 - digits.size(), '0');
  return u"[Item:" + std::u16string(digits.begin(), digits.end()) + u"]";
}

void AppendLine(std::u16string* text, std::u16string_view key, std::u16string_view value) {
  text->append(key);
  text->push_back(u'=');
  text->append(value);
  text->append(u"\r\n");
}

// Sections are kept as WTF-8 (UTF-8 that also spells a lone surrogate, as
// the file names that are not UTF-8 carry them, in three bytes), half the
// size of the UTF-16LE they are written as, and turned back unit for unit.
// The code point at text[*i], a surrogate pair taken as one (*i then moves
// to its second half), a lone surrogate as itself.
std::uint32_t CodePointAt(std::u16string_view text, std::size_t* i) {
  const std::uint32_t c = text[*i];
  if (c >= 0xD800 && c <= 0xDBFF && *i + 1 < text.size() && text[*i + 1] >= 0xDC00 &&
      text[*i + 1] <= 0xDFFF) {
    return 0x10000 + ((c - 0xD800) << 10) + (text[++*i] - 0xDC00);
  }
  return c;
}

std::size_t Wtf8Size(std::u16string_view text) {
  std::size_t size = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const std::uint32_t c = CodePointAt(text, &i);
    size += c < 0x80 ? 1 : c < 0x800 ? 2 : c < 0x10000 ? 3 : 4;
  }
  return size;
}

std::string ToWtf8(std::u16string_view text) {
  std::string out;
  // Exactly: a section is kept for the whole run, 100,000 of them in a large
  // drop, and a string grown past a guess would keep twice its size.
  out.reserve(Wtf8Size(text));
  for (std::size_t i = 0; i < text.size(); ++i) {
    const std::uint32_t c = CodePointAt(text, &i);
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (c >> 6)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (c >> 12)));
      out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (c >> 18)));
      out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
  }
  return out;
}

// The units ToWtf8 was given, each handed to `unit` in order.
template <typename Unit>
void FromWtf8(std::string_view bytes, Unit unit) {
  for (std::size_t i = 0; i < bytes.size();) {
    const auto b = static_cast<unsigned char>(bytes[i]);
    const auto next = [&](std::size_t k) {
      return i + k < bytes.size() ? static_cast<std::uint32_t>(bytes[i + k] & 0x3F) : 0u;
    };
    std::uint32_t c;
    if (b < 0x80) {
      c = b;
      i += 1;
    } else if (b < 0xE0) {
      c = ((b & 0x1Fu) << 6) | next(1);
      i += 2;
    } else if (b < 0xF0) {
      c = ((b & 0x0Fu) << 12) | (next(1) << 6) | next(2);
      i += 3;
    } else {
      c = ((b & 0x07u) << 18) | (next(1) << 12) | (next(2) << 6) | next(3);
      i += 4;
    }
    if (c >= 0x10000) {
      unit(static_cast<char16_t>(0xD800 + ((c - 0x10000) >> 10)));
      unit(static_cast<char16_t>(0xDC00 + ((c - 0x10000) & 0x3FF)));
    } else {
      unit(static_cast<char16_t>(c));
    }
  }
}

std::uint64_t ParseDecimal(std::u16string_view text) {
  std::uint64_t value = 0;
  for (char16_t c : text) {
    if (c < u'0' || c > u'9') break;
    value = value * 10 + static_cast<std::uint64_t>(c - u'0');
  }
  return value;
}

// The item as its rendered section tells it, for an item whose fields were
// let go once it was finished. Exact for every field but the three that are
// written on one line (Name, Source, Error), whose line breaks the section
// already shows as blanks.
ItemState ParseSection(const std::string& wtf8) {
  ItemState item;
  std::u16string text;
  FromWtf8(wtf8, [&text](char16_t c) { text.push_back(c); });
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t end = text.find(u"\r\n", at);
    if (end == std::u16string::npos) end = text.size();
    const std::u16string_view line = std::u16string_view(text).substr(at, end - at);
    at = end + 2;
    const std::size_t equals = line.find(u'=');
    if (equals == std::u16string_view::npos) continue;
    const std::u16string_view key = line.substr(0, equals);
    const std::u16string_view value = line.substr(equals + 1);
    if (key == u"Id") item.Id = value;
    if (key == u"Name") item.Name = value;
    if (key == u"Source") item.Source = value;
    if (key == u"Status") item.Status = value;
    if (key == u"Done") item.Done = ParseDecimal(value);
    if (key == u"Total") {
      item.Total = value.starts_with(u"-")
                       ? -static_cast<std::int64_t>(ParseDecimal(value.substr(1)))
                       : static_cast<std::int64_t>(ParseDecimal(value));
    }
    if (key == u"Speed") item.Speed = ParseDecimal(value);
    if (key == u"Error") item.Error = value;
    if (key == u"ErrorCode") item.ErrorCode = value;
    if (key == u"FinalPath") item.FinalPath = value;
    if (key == u"Created") item.Created = value;
    if (key == u"Started") item.Started = value;
    if (key == u"Finished") item.Finished = value;
    if (key == u"Retryable") item.Retryable = value == u"1";
    if (key == u"Resumable") item.Resumable = value == u"1";
  }
  return item;
}

}  // namespace

bool IsTerminalStatus(std::u16string_view status) {
  return status == kStatusCompleted || status == kStatusNeedsAttention || status == kStatusFailed ||
         status == kStatusCancelled;
}

StateWriter::StateWriter(const Request& request)
    : StateWriter(request, &platform::TickCount, /*background=*/true) {}

StateWriter::StateWriter(const Request& request, TickSource ticks)
    : StateWriter(request, std::move(ticks), /*background=*/false) {}

StateWriter::StateWriter(const Request& request, TickSource ticks, bool background)
    : request_(request), ticks_(std::move(ticks)), status_(kStatusPreparing) {
  if (background) writer_thread_ = std::thread([this] { WriteWhenDue(); });
}

StateWriter::~StateWriter() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  if (writer_thread_.joinable()) writer_thread_.join();
  Flush();
}

void StateWriter::SetBatchStatus(std::u16string_view status, std::u16string_view error) {
  std::unique_lock lock(mutex_);
  status_ = status;
  error_ = error;
  if (started_.empty() && status_ != kStatusQueued) started_ = platform::LocalTimestamp();
  if (IsTerminalStatus(status_)) finished_ = platform::LocalTimestamp();
  pending_ = true;
  WriteStateFile(lock, /*flush=*/true);
}

std::size_t StateWriter::AddItem(const ItemState& item) {
  std::unique_lock lock(mutex_);
  ItemState stored = item;
  if (stored.Created.empty()) stored.Created = platform::LocalTimestamp();
  if (stored.Started.empty() && stored.Status != kStatusQueued) stored.Started = stored.Created;
  items_.push_back(std::make_unique<ItemState>(std::move(stored)));
  item_bytes_.emplace_back();
  item_changed_.push_back(false);
  const std::size_t index = items_.size() - 1;
  ItemChanged(index, lock);
  return index;
}

void StateWriter::UpdateItem(std::size_t index, const std::function<void(ItemState&)>& edit,
                             bool /*force*/) {
  std::unique_lock lock(mutex_);
  if (index >= items_.size()) return;
  if (!items_[index])
    items_[index] = std::make_unique<ItemState>(ParseSection(item_bytes_[index]->wtf8));
  ItemState& item = *items_[index];
  edit(item);
  if (item.Started.empty() && item.Status != kStatusQueued) {
    item.Started = platform::LocalTimestamp();
  }
  if (item.Finished.empty() && IsTerminalStatus(item.Status)) {
    item.Finished = platform::LocalTimestamp();
  }
  ItemChanged(index, lock);
}

void StateWriter::Flush() {
  std::unique_lock lock(mutex_);
  if (pending_) WriteStateFile(lock, /*flush=*/true);
}

std::u16string StateWriter::BatchStatus() const {
  std::lock_guard lock(mutex_);
  return status_;
}

std::u16string StateWriter::BatchError() const {
  std::lock_guard lock(mutex_);
  return error_;
}

std::u16string StateWriter::BatchStarted() const {
  std::lock_guard lock(mutex_);
  return started_;
}

std::u16string StateWriter::BatchFinished() const {
  std::lock_guard lock(mutex_);
  return finished_;
}

std::size_t StateWriter::ItemCount() const {
  std::lock_guard lock(mutex_);
  return items_.size();
}

ItemState StateWriter::Item(std::size_t index) const {
  std::lock_guard lock(mutex_);
  if (index >= items_.size()) return ItemState{};
  return items_[index] ? *items_[index] : ParseSection(item_bytes_[index]->wtf8);
}

void StateWriter::ItemChanged(std::size_t index, std::unique_lock<std::mutex>& lock) {
  if (!item_changed_[index]) {
    item_changed_[index] = true;
    changed_items_.push_back(index);
  }
  const bool was_pending = pending_;
  pending_ = true;
  if (writer_thread_.joinable()) {
    // The thread already waits for the end of the window of an earlier
    // change; waking it for every further one would cost two context
    // switches per change and write nothing sooner.
    if (!was_pending) changed_.notify_all();
  } else if (WindowPassed()) {
    WriteStateFile(lock, /*flush=*/false);
  }
}

bool StateWriter::WindowPassed() const {
  return static_cast<std::uint32_t>(ticks_() - last_write_tick_) >= window_ms_;
}

StateWriter::Snapshot StateWriter::RenderBytes() {
  for (const std::size_t index : changed_items_) {
    const ItemState& item = *items_[index];
    std::u16string text = u"\r\n";
    text.append(SectionName(index + 1));
    text.append(u"\r\n");
    AppendLine(&text, u"Id", item.Id);
    AppendLine(&text, u"Name", OneLine(item.Name));
    AppendLine(&text, u"Source", OneLine(item.Source));
    AppendLine(&text, u"Status", item.Status);
    AppendLine(&text, u"Done", Decimal(item.Done));
    AppendLine(&text, u"Total", Decimal(item.Total));
    AppendLine(&text, u"Speed", Decimal(item.Speed));
    AppendLine(&text, u"Error", OneLine(item.Error));
    AppendLine(&text, u"ErrorCode", item.ErrorCode);
    AppendLine(&text, u"FinalPath", item.FinalPath);
    AppendLine(&text, u"Created", item.Created);
    AppendLine(&text, u"Started", item.Started);
    AppendLine(&text, u"Finished", item.Finished);
    AppendLine(&text, u"Retryable", item.Retryable ? u"1" : u"0");
    AppendLine(&text, u"Resumable", item.Resumable ? u"1" : u"0");
    item_bytes_[index] = std::make_shared<const Section>(Section{ToWtf8(text), 2 * text.size()});
    item_changed_[index] = false;
    // A finished item rarely changes again (a late picture may still replace
    // it): its section is all that is kept of it until then, so a drop of
    // 100,000 files holds its state file's text and little more.
    if (IsTerminalStatus(item.Status)) items_[index].reset();
  }
  changed_items_.clear();

  std::u16string header = u"[Batch]\r\n";
  AppendLine(&header, u"Protocol", u"2");
  AppendLine(&header, u"HelperVersion", kHelperVersion);
  AppendLine(&header, u"BatchId", request_.BatchId);
  AppendLine(&header, u"Status", status_);
  AppendLine(&header, u"Error", OneLine(error_));
  AppendLine(&header, u"Started", started_);
  AppendLine(&header, u"Finished", finished_);
  AppendLine(&header, u"ItemCount", Decimal(items_.size()));
  Snapshot snapshot;
  snapshot.head = "\xFF\xFE" + platform::ToUtf16LeBytes(header);
  snapshot.sections = item_bytes_;
  snapshot.size = snapshot.head.size();
  // Every item is rendered before its first write; an empty slot stays empty.
  for (const auto& section : item_bytes_) snapshot.size += section ? section->file_bytes : 0;
  return snapshot;
}

void StateWriter::WriteStateFile(std::unique_lock<std::mutex>& lock, bool flush) {
  lock.unlock();
  std::lock_guard write_lock(write_mutex_);
  lock.lock();
  // A write that started after our change has taken it along.
  if (!pending_) return;
  pending_ = false;
  const std::uint32_t started = ticks_();
  // Counted before the file is touched, so a failing disk is not retried on
  // every change.
  last_write_tick_ = started;
  if (request_.StatePath.empty()) return;
  const Snapshot bytes = RenderBytes();
  lock.unlock();
  WriteFile(bytes, flush);
  const std::uint32_t cost = ticks_() - started;
  lock.lock();
  // A large file is rewritten less often: writing the state never takes
  // more than a fraction of the time, and never more than 512 KiB per window
  // of 125 ms, so the bytes a drop writes grow with its items, not with
  // their square.
  constexpr std::uint32_t kLongestCostMs = 60'000;
  const std::uint32_t by_cost = std::min(cost, kLongestCostMs) * kWriteCostFactor;
  const auto by_size = static_cast<std::uint32_t>(
      std::min<std::size_t>(bytes.size / kBytesPerWindow, 480) * kThrottleMs);
  window_ms_ = std::max({kThrottleMs, by_cost, by_size});
}

void StateWriter::WriteFile(const Snapshot& bytes, bool flush) const {
  const std::u16string temp_path = request_.StatePath + std::u16string(kTempSuffix);
  // The sections go out through one buffer of at most 1 MiB: a few large
  // writes, and never the whole file in memory at once.
  const auto write = [&bytes](int fd) {
    constexpr std::size_t kWriteBuffer = 1 << 20;
    std::string buffer;
    buffer.reserve(std::min(bytes.size, kWriteBuffer));
    HRESULT written = S_OK;
    // Room for `more` bytes, the buffer written out first when it has none.
    const auto make_room = [&](std::size_t more) {
      if (buffer.size() + more > kWriteBuffer && !buffer.empty()) {
        if (Succeeded(written)) written = platform::WriteWhole(fd, buffer.data(), buffer.size());
        buffer.clear();
      }
    };
    make_room(bytes.head.size());
    buffer.append(bytes.head);
    for (const auto& section : bytes.sections) {
      if (!section) continue;
      // A section as the UTF-16LE the file holds: twice its units.
      make_room(section->file_bytes);
      FromWtf8(section->wtf8, [&buffer](char16_t c) {
        buffer.push_back(static_cast<char>(c & 0xFF));
        buffer.push_back(static_cast<char>(c >> 8));
      });
    }
    if (Succeeded(written)) written = platform::WriteWhole(fd, buffer.data(), buffer.size());
    return written;
  };
  // Only batch status changes are flushed. An fsync on ext4 commits the
  // journal and with it the data of every file being written, so flushing
  // each coalesced item change would flush the part file under copy with
  // it, many times a second. The rename alone keeps readers seeing whole
  // files; the next batch status makes it all durable.
  // A failed rename leaves the temporary file for the next write to replace.
  platform::ReplaceFileWith(
      request_.StatePath, temp_path, write,
      flush ? platform::ReplaceFlush::kContentAndName : platform::ReplaceFlush::kNone);
}

void StateWriter::WriteWhenDue() {
  std::unique_lock lock(mutex_);
  while (!stopping_) {
    if (!pending_) {
      changed_.wait(lock);
      continue;
    }
    const std::uint32_t elapsed = ticks_() - last_write_tick_;
    if (elapsed < window_ms_) {
      changed_.wait_for(lock, std::chrono::milliseconds(window_ms_ - elapsed));
      continue;
    }
    WriteStateFile(lock, /*flush=*/false);
  }
}

bool IsCancelled(const Request& request, std::u16string_view item_id) {
  if (request.CancelPath.empty()) return false;
  platform::FileAttributes attributes;
  if (Failed(platform::ReadAttributes(request.CancelPath, &attributes))) return false;
  // Asked after every chunk of every copy, and the cancel file is empty
  // until the host cancels: an empty file cancels nothing, so it need not be
  // opened.
  if (attributes.size == 0) return false;
  std::vector<std::uint8_t> bytes;
  if (Failed(platform::ReadFileHead(request.CancelPath, kCancelReadBytes, &bytes))) return false;
  std::string_view data(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  if (data.size() > 2 && data.starts_with("\xEF\xBB\xBF")) data.remove_prefix(3);
  data = data.substr(0, data.find_first_of("\r\n"));
  std::u16string line;
  line.reserve(data.size());
  for (char c : data) line.push_back(static_cast<unsigned char>(c));
  const std::u16string text = TrimWhitespace(line);
  if (text == u"BATCH") return true;
  return !item_id.empty() && text == item_id;
}

std::u16string NewItemId() {
  platform::Guid guid{};
  if (Failed(platform::NewGuid(&guid))) platform::NewGuid(&guid);
  return u"item-" + platform::GuidText(guid);
}

}  // namespace velmora::transfer
