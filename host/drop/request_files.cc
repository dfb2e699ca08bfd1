/*
 * Prepares the files through which the host and the helper talk during one drop. WorkFiles::Create
 * makes a private folder and fixes the paths in it; WriteRequestFiles then writes the request, an
 * empty cancel file and the marshal packet, and WriteCancel later replaces the cancel text. Create
 * has to succeed first, since the request text carries those paths. Some inputs deliberately yield
 * a broken setup, to exercise the helper's error handling.
 */
#include "host/drop/request_files.h"

#include <filesystem>
#include <fstream>
#include <utility>
#include <vector>

#include "dataobject/token.h"
#include "dataobject/wire.h"
#include "host/cli/numbers.h"
#include "host/serving/host_paths.h"
#include "platform/errors.h"
#include "platform/process/child_process.h"
#include "platform/text.h"

namespace velmora::host {
namespace {

namespace fs = std::filesystem;

// The helper refuses a marshal file larger than this.
constexpr std::size_t kMarshalLimit = 16 * 1024 * 1024;

// Replaces what the file held; empty `bytes` leave an empty file. A failed open or write leaves
// the stream in a failed state, so the one test after the flush covers all three steps.
bool WriteBytes(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return static_cast<bool>(out.flush());
}

// The two leading bytes are the byte order mark of little-endian UTF-16, matching the encoding of
// the text after it.
std::string Utf16File(const std::string& utf8_text) {
  return "\xFF\xFE" + platform::ToUtf16LeBytes(platform::FromUtf8(utf8_text));
}

}  // namespace

bool WorkFiles::Create(bool no_ready_folder, std::string* problem) {
  const HRESULT hr = CreatePrivateTempFolder("velmora-drop-", &folder);
  if (Failed(hr)) {
    *problem = "cannot create a work folder in the temporary folder (" +
               platform::ToUtf8(platform::SystemMessageText(hr)) + "); check $TMPDIR";
    return false;
  }
  request = folder + "/request.ini";
  marshal = folder + "/data-object.marshal";
  state = folder + "/state.ini";
  cancel = folder + "/cancel.txt";
  // Nothing creates "no-such-folder" here, so with `no_ready_folder` a ready file cannot be
  // created at this path until someone makes its parent.
  ready = folder + (no_ready_folder ? "/no-such-folder/ready" : "/ready");
  retry = folder + "/retry.credential";
  return true;
}

// Deletes the folder with everything in it. Errors are dropped, and a folder already gone is not
// one, so a second call is harmless.
void WorkFiles::Remove() const {
  std::error_code error;
  if (!folder.empty()) fs::remove_all(folder, error);
}

namespace {

// Where the helper stores a link's retry credential: the file --retry names;
// else the work folder's, but only when --keep keeps it, since a folder
// removed after the drop would take the credential with it, and writing it
// durably costs a link drop two of its flushes.
std::string RetryPathOf(const DropOptions& o, const WorkFiles& w) {
  if (!o.media.retry_path.empty()) return o.media.retry_path;
  return o.keep ? w.retry : std::string();
}

}  // namespace

// `o.adapter` must be set, as it is dereferenced here. RetryPath is written even when there is no
// path, with an empty value. TargetName is the last part of the target: "/data/in" gives "in".
std::string RequestText(const DropOptions& o, const WorkFiles& w, const std::string& target) {
  const std::pair<const char*, std::string> keys[] = {
      {"Protocol", "2"},
      {"BatchId", o.batch_id},
      {"Adapter", *o.adapter},
      {"TargetPath", target},
      {"TargetSourceId", "velmora-host"},
      {"TargetName", fs::path(target).filename().string()},
      {"MarshalPath", w.marshal},
      {"StatePath", w.state},
      {"CancelPath", w.cancel},
      {"ReadyPath", w.ready},
      {"RetryPath", RetryPathOf(o, w)},
      {"AllowHttp", o.media.allow_http ? "1" : "0"},
      {"MaxConcurrent", std::to_string(o.max_concurrent)},
  };
  std::string text = "[Transfer]\r\n";
  for (const auto& [key, value] : keys) text += std::string(key) + "=" + value + "\r\n";
  return text;
}

std::string MarshalFileBytes(const std::string& kind, const DropServer& server) {
  std::vector<std::uint8_t> packet = server.MarshalBytes();
  if (kind == "empty") return {};
  if (kind == "garbage") return "not a marshal packet";
  if (kind == "wrong-token") {
    auto token = server.token();
    // Flipping all bits of one byte guarantees a token that differs from the server's, while the
    // socket path stays right.
    token[0] ^= 0xFF;
    packet = dataobject::wire::EncodeMarshalPacket({server.socket_path(), token});
  }
  std::string bytes(packet.begin(), packet.end());
  // The two sizes sit on either side of the limit: 16777216 bytes is the largest file accepted by
  // size, and "huge" is one byte more. Zero bytes pad the real packet, which stays at the front.
  if (kind == "exact16mib") bytes.resize(kMarshalLimit, '\0');
  if (kind == "huge") bytes.resize(kMarshalLimit + 1, '\0');
  return bytes;
}

bool WriteRequestFiles(const DropOptions& o, const WorkFiles& w, const std::string& target,
                       const DropServer& server) {
  // Stops at the first file that fails. For the kind "missing" the marshal file is left out on
  // purpose and the result can still be true.
  bool written =
      WriteBytes(w.request, Utf16File(RequestText(o, w, target))) && WriteBytes(w.cancel, "");
  if (o.faults.marshal_kind != "missing") {
    written = written && WriteBytes(w.marshal, MarshalFileBytes(o.faults.marshal_kind, server));
  }
  return written;
}

bool WriteCancel(const WorkFiles& w, const std::string& text) { return WriteBytes(w.cancel, text); }

std::string RandomBatchId() {
  dataobject::wire::Token bits{};
  dataobject::NewDataObjectToken(&bits);
  std::string id = "drop-";
  static constexpr char kHex[] = "0123456789abcdef";
  // Six bytes give twelve hex digits, high half first: 0x3f adds "3f". The id is 17 characters
  // long with its prefix.
  for (int i = 0; i < 6; ++i) {
    id.push_back(kHex[bits[i] >> 4]);
    id.push_back(kHex[bits[i] & 15]);
  }
  return id;
}

}  // namespace velmora::host
