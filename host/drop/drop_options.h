// The command line of `velmora-host drop`: its option table (for the parser,
// the help and the man page) and the options it gives, grouped by what
// they shape: what is dropped, the request, the run, the browser-like
// source and the faults tests bend the source with.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "host/cli/options.h"
#include "host/serving/drop_server.h"
#include "host/serving/offers.h"
#include "platform/hresult.h"

namespace velmora::host {

// Pictures and links: --png, --dib, --dibv5, --url, --retry, --allow-http.
struct MediaDrop {
  std::string url;
  std::string retry_path;
  bool allow_http = false;
  std::optional<PictureFormat> picture;
  std::string picture_path;

  // The Adapter key these options ask for; empty when they ask for none.
  std::string Adapter() const;
};

// --files and the browser-like source's habits (host/serving/
// browser_source.h).
struct FileListOptions {
  bool files = false;  // --files or --files-from given, possibly with no paths
  std::vector<std::string> paths;
  std::string paths_file;  // --files-from
  bool via_temp = false;
  bool list_target_writes = false;
  std::vector<int> vanish;                                     // listed indices
  std::vector<std::pair<int, int>> write_slowly;               // index, ms
  std::vector<std::pair<std::string, int>> write_into_target;  // path, ms
  std::vector<std::pair<std::string, int>> write_late;         // path, ms after the end
};

struct DescriptorFault {
  bool unterminated = false;
  bool folder = false;
  std::optional<std::optional<std::uint64_t>> declared;  // set: none or a size
};

struct GetDataFault {
  std::string format;  // a name, or a standard format's number
  std::int32_t index = -1;
  bool any_index = true;
  HRESULT hr = E_FAIL;
  bool die = false;  // the source dies instead of failing
};

// How the source misbehaves, for tests.
struct SourceFaults {
  std::vector<GetDataFault> getdata;
  std::map<int, std::uint64_t> fail_after;  // -1: every stream
  HRESULT stream_hr = E_FAIL;
  bool last_with_sfalse = false;
  std::uint32_t stream_chunk = 0;
  int slow_stream_ms = 0;
  std::map<int, std::uint64_t> die_after;
  bool no_async = false;
  std::optional<HRESULT> get_async_mode_hr;
  std::optional<HRESULT> start_operation_hr;
  std::optional<std::uint32_t> descriptor_count;
  bool descriptor_short = false;
  std::map<int, DescriptorFault> descriptors;
  bool no_ready_folder = false;
  std::string marshal_kind;  // empty: the real packet
  bool unchecked = false;    // offer links and pictures without the host's checks
};

struct DropOptions {
  std::string into;
  bool virtual_files = false;  // --virtual given, possibly with no paths
  std::vector<std::string> virtual_paths;
  Offer::Medium virtual_medium = Offer::Medium::kStream;
  std::string source_url;
  std::optional<std::string> adapter;
  std::string batch_id;
  int max_concurrent = 3;
  std::string transfer;
  std::optional<int> cancel_after_ms;
  std::optional<int> cancel_item;
  bool keep = false;
  bool json = false;
  std::optional<int> timeout_ms;
  int verbosity = 0;
  MediaDrop media;
  FileListOptions file_list;
  SourceFaults faults;
};

const cli::CommandDef& DropCommandDef();

// Parses the command line (argv[0] is "drop"). On kRefused `*problem` says
// what is wrong, in a few words.
cli::ParseResult ParseDropOptions(int argc, char** argv, DropOptions* options,
                                  std::string* problem);

}  // namespace velmora::host
