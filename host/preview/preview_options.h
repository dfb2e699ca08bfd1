// The command line of `velmora-host preview`: its option table (for the
// parser, the help and the man page) and the options it gives.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "host/cli/options.h"

namespace velmora::host {

struct PreviewOptions {
  std::vector<std::string> files;
  std::uint32_t box_width = 256;
  std::uint32_t box_height = 256;
  std::string out_dir;        // empty: a new folder under the temporary folder
  bool out_dir_made = false;  // out_dir is that new folder
  bool overwrite = false;
  std::string cache_dir;
  bool use_cache = true;
  bool fill = false;
  std::uint32_t dpi = 96;
  bool json = false;
  std::string sheet;
  int timeout_seconds = 60;
  std::string helper;
  int verbosity = 0;

  // Test hooks that bend the protocol.
  std::vector<std::pair<std::size_t, std::uint32_t>> raw_fields;  // offset, value
  std::vector<std::string> omit;
  std::size_t block_bytes = 0;  // 0: the block's own size
  std::optional<std::vector<std::string>> helper_args;
  bool shutdown_with_request = false;
  bool change_token = false;
  std::optional<std::uint8_t> prefill;
  std::string dump_block;
};

const cli::CommandDef& PreviewCommandDef();

// Parses the command line (argv[0] is "preview"). On kRefused `*problem`
// says what is wrong, in a few words.
cli::ParseResult ParsePreviewOptions(int argc, char** argv, PreviewOptions* options,
                                     std::string* problem);

}  // namespace velmora::host
