// Loopback servers for the download tests, each started and stopped by the
// test that uses it, on ports the kernel hands out.
//
// - NginxServer (tests/support/): Debian's nginx with a configuration of
//   the test's own in a private prefix, for plain files, redirect chains and
//   TLS.
// - ScriptedServer: a small HTTP/1.1 server in the test process whose every
//   path answers as the test scripts it, for the faults nginx will not make
//   (a body shorter than its Content-Length, no Content-Length, chunks cut
//   short, a connection reset, a slow or stalled body).
// - TestCa: a certificate authority made with openssl at test time, and a
//   bundle of the system's CAs plus it for a private mount namespace.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/support/nginx_server.h"

namespace velmora::e2e {

// What the scripted server answers for one path.
struct ScriptedReply {
  std::string status = "200 OK";
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // The Content-Length sent: the body's size unless set; -1 sends none.
  long long declared_length = -2;
  // The body goes out `chunk` bytes at a time with `delay` before each.
  std::size_t chunk = 0;
  std::chrono::milliseconds delay{0};
  // After the headers nothing more is sent until the server stops.
  bool stall = false;
  // After the body the connection is reset (RST) instead of closed.
  bool reset = false;
};

class ScriptedServer {
 public:
  ScriptedServer() = default;
  ~ScriptedServer();
  ScriptedServer(const ScriptedServer&) = delete;
  ScriptedServer& operator=(const ScriptedServer&) = delete;

  void Script(const std::string& path, ScriptedReply reply);
  // Listens on 127.0.0.1, port 0.
  bool Start();
  void Stop();
  int port() const { return port_; }
  std::string Url(const std::string& path) const;
  // The request lines and headers received, one string per request.
  std::vector<std::string> Requests() const;

 private:
  void Serve(int fd);
  void Pause(std::chrono::milliseconds delay) const;

  mutable std::mutex mutex_;
  std::map<std::string, ScriptedReply> replies_;
  std::vector<std::string> requests_;
  std::vector<int> clients_;
  std::vector<std::thread> threads_;
  std::thread accept_thread_;
  std::atomic<bool> stopping_{false};
  int listen_fd_ = -1;
  int port_ = 0;
};

struct TestCa {
  std::filesystem::path ca_cert;
  std::filesystem::path server_cert;  // for 127.0.0.1 and localhost, signed by the CA
  std::filesystem::path server_key;
  std::filesystem::path rogue_cert;  // self-signed, trusted by nobody
  std::filesystem::path rogue_key;
  std::filesystem::path bundle;  // the system's CAs and ca_cert
};

// Makes the CA and certificates in `folder`; false with `*problem` set when
// openssl fails.
bool MakeTestCa(const std::filesystem::path& folder, TestCa* ca, std::string* problem);

// Whether this process may run a program with the system CA bundle replaced
// in a private mount namespace (root, and unshare permitted); `*why` says
// why not.
bool CanReplaceSystemCaBundle(std::string* why);

// The command line that runs `program args...` with `bundle` bind-mounted
// over the system CA bundle, visible to that program alone.
std::vector<std::string> WithCaBundle(const std::filesystem::path& bundle,
                                      const std::filesystem::path& program,
                                      const std::vector<std::string>& args);

}  // namespace velmora::e2e
