#include "transfer/state/state_writer.h"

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

}  // namespace

bool IsTerminalStatus(std::u16string_view status) {
  return status == kStatusCompleted || status == kStatusNeedsAttention || status == kStatusFailed ||
         status == kStatusCancelled;
}

StateWriter::StateWriter(const Request& request) : StateWriter(request, &platform::TickCount) {}

StateWriter::StateWriter(const Request& request, TickSource ticks)
    : request_(request), ticks_(std::move(ticks)), status_(kStatusPreparing) {}

void StateWriter::SetBatchStatus(std::u16string_view status, std::u16string_view error) {
  std::lock_guard lock(mutex_);
  status_ = status;
  error_ = error;
  if (started_.empty() && status_ != kStatusQueued) started_ = platform::LocalTimestamp();
  if (IsTerminalStatus(status_)) finished_ = platform::LocalTimestamp();
  WriteStateFile(true);
}

std::size_t StateWriter::AddItem(const ItemState& item) {
  std::lock_guard lock(mutex_);
  ItemState stored = item;
  if (stored.Created.empty()) stored.Created = platform::LocalTimestamp();
  if (stored.Started.empty() && stored.Status != kStatusQueued) stored.Started = stored.Created;
  items_.push_back(std::move(stored));
  WriteStateFile(true);
  return items_.size() - 1;
}

void StateWriter::UpdateItem(std::size_t index, const std::function<void(ItemState&)>& edit,
                             bool force) {
  std::lock_guard lock(mutex_);
  if (index >= items_.size()) return;
  ItemState& item = items_[index];
  edit(item);
  if (item.Started.empty() && item.Status != kStatusQueued) {
    item.Started = platform::LocalTimestamp();
  }
  if (item.Finished.empty() && IsTerminalStatus(item.Status)) {
    item.Finished = platform::LocalTimestamp();
  }
  WriteStateFile(force);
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
  return index < items_.size() ? items_[index] : ItemState{};
}

std::u16string StateWriter::RenderText() const {
  std::u16string text = u"[Batch]\r\n";
  AppendLine(&text, u"Protocol", u"2");
  AppendLine(&text, u"HelperVersion", kHelperVersion);
  AppendLine(&text, u"BatchId", request_.BatchId);
  AppendLine(&text, u"Status", status_);
  AppendLine(&text, u"Error", OneLine(error_));
  AppendLine(&text, u"Started", started_);
  AppendLine(&text, u"Finished", finished_);
  AppendLine(&text, u"ItemCount", Decimal(items_.size()));
  for (std::size_t i = 0; i < items_.size(); ++i) {
    const ItemState& item = items_[i];
    text.append(u"\r\n");
    text.append(SectionName(i + 1));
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
  }
  return text;
}

void StateWriter::WriteStateFile(bool force) {
  const std::uint32_t now = ticks_();
  if (!force && static_cast<std::uint32_t>(now - last_write_tick_) < kThrottleMs) return;
  // Counted before the file is touched, so a failing disk is not retried on
  // every progress tick.
  last_write_tick_ = now;
  if (request_.StatePath.empty()) return;

  const std::u16string temp_path = request_.StatePath + std::u16string(kTempSuffix);
  const std::string bytes = "\xFF\xFE" + platform::ToUtf16LeBytes(RenderText());
  platform::File file;
  if (Failed(platform::CreateOrTruncateFile(temp_path, &file))) return;
  std::size_t offset = 0;
  while (offset < bytes.size()) {
    std::size_t written = 0;
    if (Failed(file.Write(bytes.data() + offset, bytes.size() - offset, &written)) ||
        written == 0) {
      file.Close();
      platform::RemoveFile(temp_path);
      return;
    }
    offset += written;
  }
  if (Failed(file.Sync())) {
    file.Close();
    platform::RemoveFile(temp_path);
    return;
  }
  file.Close();
  // A failed rename leaves the temporary file for the next write to replace.
  platform::MoveReplacing(temp_path, request_.StatePath);
}

bool IsCancelled(const Request& request, std::u16string_view item_id) {
  if (request.CancelPath.empty()) return false;
  platform::FileAttributes attributes;
  if (Failed(platform::ReadAttributes(request.CancelPath, &attributes))) return false;
  std::string bytes;
  if (Failed(platform::ReadFileHead(request.CancelPath, kCancelReadBytes, &bytes))) return false;
  std::string_view data(bytes);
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
