/*
 * Runs nginx as a child process on loopback ports picked just before launch. Start writes three
 * ports into the configuration, launches nginx and polls the HTTP port until it accepts a
 * connection or the child exits. A failed attempt is stopped and repeated with newly picked ports,
 * up to five times. The destructor stops the child, so the server lasts no longer than its owner.
 */
#include "tests/support/nginx_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <sstream>
#include <thread>

namespace velmora::e2e {
namespace fs = std::filesystem;
namespace {

bool Connects(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return ok;
}

std::string Replace(std::string text, const std::string& what, const std::string& with) {
  // The search resumes past the inserted text, so a replacement containing the marker cannot loop
  // forever: a five-digit port put in at offset 10 moves the next search to 15.
  for (std::size_t at = text.find(what); at != std::string::npos;
       at = text.find(what, at + with.size())) {
    text.replace(at, what.size(), with);
  }
  return text;
}

}  // namespace

int ListenLoopback(int* port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  // The port field is still 0 here, which makes the kernel choose one; getsockname then overwrites
  // the address with the real port.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(fd, 64) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    ::close(fd);
    return -1;
  }
  *port = ntohs(address.sin_port);
  return fd;
}

int FreeLoopbackPort() {
  int port = 0;
  const int fd = ListenLoopback(&port);
  // Closing the socket frees the port for nginx, but also for other programs. On failure the
  // result is 0.
  if (fd >= 0) ::close(fd);
  return port;
}

NginxServer::~NginxServer() { Stop(); }

bool NginxServer::Start(const fs::path& prefix, const std::string& server_blocks,
                        std::string* problem) {
  const fs::path nginx = "/usr/sbin/nginx";
  if (!fs::exists(nginx)) {
    *problem = "nginx is not installed (apt-get install nginx-light)";
    return false;
  }
  fs::create_directories(prefix / "logs");
  // A port taken by someone else between the probe and nginx's bind just
  // means another try.
  for (int attempt = 0; attempt < 5; ++attempt) {
    http_port_ = FreeLoopbackPort();
    https_port_ = FreeLoopbackPort();
    rogue_port_ = FreeLoopbackPort();
    // With daemon and master process off, the started child is the server itself, so killing it
    // leaves no workers behind. The caller's blocks go inside http, whose closing brace comes
    // last.
    std::string config =
        "daemon off;\nmaster_process off;\nworker_processes 1;\n"
        "error_log " +
        (prefix / "logs/error.log").string() +
        " warn;\n"
        "pid " +
        (prefix / "nginx.pid").string() +
        ";\n"
        "events { worker_connections 64; }\n"
        "http {\n  access_log off;\n  default_type application/octet-stream;\n"
        "  client_body_temp_path " +
        (prefix / "body").string() +
        ";\n"
        "  proxy_temp_path " +
        (prefix / "proxy").string() +
        ";\n"
        "  fastcgi_temp_path " +
        (prefix / "fastcgi").string() +
        ";\n"
        "  uwsgi_temp_path " +
        (prefix / "uwsgi").string() +
        ";\n"
        "  scgi_temp_path " +
        (prefix / "scgi").string() + ";\n" +
        Replace(Replace(Replace(server_blocks, "@HTTP@", std::to_string(http_port_)), "@HTTPS@",
                        std::to_string(https_port_)),
                "@ROGUE@", std::to_string(rogue_port_)) +
        "}\n";
    std::ofstream(prefix / "nginx.conf") << config;
    if (Failed(platform::ChildProcess::Start(
            {nginx.string(), "-p", prefix.string(), "-c", (prefix / "nginx.conf").string()},
            &child_, true))) {
      *problem = "nginx did not start";
      return false;
    }
    running_ = true;
    // Up to 200 polls 10 ms apart give each attempt about two seconds. Only the HTTP port is
    // probed, so the caller's blocks must listen on @HTTP@.
    for (int i = 0; i < 200; ++i) {
      int exit_code = 0;
      if (child_.TryWait(&exit_code) == S_OK) break;
      if (Connects(http_port_)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    Stop();
  }
  std::ifstream log(prefix / "logs/error.log");
  std::stringstream text;
  text << log.rdbuf();
  *problem = "nginx did not come up: " + text.str();
  return false;
}

void NginxServer::Stop() {
  // Lets the destructor follow an explicit Stop, or a failed Start, without killing twice.
  if (!running_) return;
  child_.Kill();  // reaps it too
  running_ = false;
}

}  // namespace velmora::e2e
