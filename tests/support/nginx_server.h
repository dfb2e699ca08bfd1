// Debian's nginx on loopback with a configuration of the caller's own in a
// private prefix, started and stopped by its owner on ports the kernel hands
// out. Shared by the download tests and the download benchmark, so it needs
// nothing of a test framework.
#pragma once

#include <filesystem>
#include <string>

#include "platform/process/child_process.h"

namespace velmora::e2e {

// A socket listening on 127.0.0.1 at a port the kernel chose (`*port`); -1
// when that fails.
int ListenLoopback(int* port);

// A port that was free a moment ago on 127.0.0.1 (for programs that cannot
// be told to take port 0 and report it).
int FreeLoopbackPort();

class NginxServer {
 public:
  NginxServer() = default;
  ~NginxServer();
  NginxServer(const NginxServer&) = delete;
  NginxServer& operator=(const NginxServer&) = delete;

  // Starts nginx in `prefix` with `server_blocks` (the "server { ... }"
  // parts, where "@HTTP@", "@HTTPS@" and "@ROGUE@" stand for three ports). False,
  // with `*problem` set, when nginx is missing or does not come up.
  bool Start(const std::filesystem::path& prefix, const std::string& server_blocks,
             std::string* problem);
  void Stop();

  int http_port() const { return http_port_; }
  int https_port() const { return https_port_; }
  int rogue_port() const { return rogue_port_; }

 private:
  platform::ChildProcess child_;
  bool running_ = false;
  int http_port_ = 0;
  int https_port_ = 0;
  int rogue_port_ = 0;
};

}  // namespace velmora::e2e
