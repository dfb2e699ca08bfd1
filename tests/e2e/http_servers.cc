/*
 * Serves scripted HTTP replies on the loopback address and prepares certificates for TLS tests.
 * Script stores a reply per path, Start opens the socket and an accept thread, and each connection
 * gets a thread of its own that reads one request, records it and sends the matching reply. Those
 * threads share the replies, requests and client sockets under one mutex, and Stop wakes and joins
 * them before it closes what is left. For TLS, MakeTestCa writes the certificates and a bundle,
 * and WithCaBundle builds the arguments that run a program with that bundle in place of the
 * system's.
 */
#include "tests/e2e/http_servers.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <sstream>

#include "tests/e2e/e2e_harness.h"

namespace velmora::e2e {
namespace fs = std::filesystem;
namespace {

constexpr char kSystemBundle[] = "/etc/ssl/certs/ca-certificates.crt";

// send may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a client that has gone
// into an error instead of a SIGPIPE that would end the test process. The rest is then dropped
// without a report.
void SendAll(int fd, const std::string& bytes) {
  std::size_t at = 0;
  while (at < bytes.size()) {
    const ssize_t n = ::send(fd, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
    if (n <= 0) return;
    at += static_cast<std::size_t>(n);
  }
}

bool RunOpenssl(const std::vector<std::string>& args, const fs::path& folder,
                std::string* problem) {
  const RunResult r = RunProgram("/usr/bin/openssl", args, folder, std::chrono::seconds(60));
  if (r.exit_code == 0) return true;
  *problem = "openssl " + args[0] + " failed: " + r.err;
  return false;
}

}  // namespace

// The threads use this object, so they must be joined before its members go.
ScriptedServer::~ScriptedServer() { Stop(); }

void ScriptedServer::Script(const std::string& path, ScriptedReply reply) {
  std::lock_guard lock(mutex_);
  replies_[path] = std::move(reply);
}

bool ScriptedServer::Start() {
  listen_fd_ = ListenLoopback(&port_);
  if (listen_fd_ < 0) return false;
  accept_thread_ = std::thread([this] {
    for (;;) {
      const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) {
        if (stopping_) return;
        continue;
      }
      // The flag is checked again under the lock, since a connection may be accepted just as Stop
      // begins.
      std::lock_guard lock(mutex_);
      if (stopping_) {
        ::close(fd);
        return;
      }
      clients_.push_back(fd);
      threads_.emplace_back([this, fd] { Serve(fd); });
    }
  });
  return true;
}

void ScriptedServer::Stop() {
  // Stop sets the descriptor to -1 at its end, so a second call, such as the destructor's, does
  // nothing.
  if (listen_fd_ < 0) return;
  // Set before the shutdown, so the accept thread sees it when accept4 fails and ends instead of
  // trying again.
  stopping_ = true;
  ::shutdown(listen_fd_, SHUT_RDWR);
  if (accept_thread_.joinable()) accept_thread_.join();
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mutex_);
    for (int fd : clients_) {
      if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
    }
    // Taken out under the lock but joined outside it: Serve locks the same mutex, so joining while
    // holding it could wait forever.
    threads.swap(threads_);
  }
  for (std::thread& t : threads) t.join();
  // Closed only after the joins, so no thread still uses a number that the system could give to
  // another socket. Entries of -1 were closed by Serve.
  for (int fd : clients_) {
    if (fd >= 0) ::close(fd);
  }
  clients_.clear();
  ::close(listen_fd_);
  listen_fd_ = -1;
}

std::string ScriptedServer::Url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}

std::vector<std::string> ScriptedServer::Requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

void ScriptedServer::Pause(std::chrono::milliseconds delay) const {
  const auto end = std::chrono::steady_clock::now() + delay;
  // Sleeps in steps of 5 ms, so Stop need not wait for the end of a long delay.
  while (!stopping_ && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

void ScriptedServer::Serve(int fd) {
  std::string request;
  char buffer[4096];
  while (request.find("\r\n\r\n") == std::string::npos) {
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) return;
    request.append(buffer, static_cast<std::size_t>(n));
  }
  request.resize(request.find("\r\n\r\n"));
  // For "GET /a.jpg HTTP/1.1" the path starts at 4 and the next space is at 10, which gives
  // "/a.jpg". A query string stays part of the path that is looked up.
  const std::size_t path_start = request.find(' ') + 1;
  std::string path = request.substr(path_start, request.find(' ', path_start) - path_start);
  ScriptedReply reply;
  {
    std::lock_guard lock(mutex_);
    requests_.push_back(request);
    const auto it = replies_.find(path);
    if (it == replies_.end()) {
      reply.status = "404 Not Found";
      reply.body = "no such script";
    } else {
      reply = it->second;
    }
  }
  std::string head = "HTTP/1.1 " + reply.status + "\r\n";
  for (const auto& [name, value] : reply.headers) head += name + ": " + value + "\r\n";
  // -2 announces the real size of the body and any other negative value leaves the header out.
  // Other values are sent as they are, so a reply can promise 100 bytes and deliver 10.
  const long long length = reply.declared_length == -2 ? static_cast<long long>(reply.body.size())
                                                       : reply.declared_length;
  if (length >= 0) head += "Content-Length: " + std::to_string(length) + "\r\n";
  head += "Connection: close\r\n\r\n";
  SendAll(fd, head);
  if (reply.stall) {
    Pause(std::chrono::hours(1));
    return;
  }
  // A body of 10 with a chunk of 4 goes out as 4, 4 and 2, with the delay before each part. An
  // empty body makes the step 0, but the loop then ends before its first round.
  const std::size_t chunk = reply.chunk == 0 ? reply.body.size() : reply.chunk;
  for (std::size_t at = 0; at < reply.body.size() && !stopping_; at += chunk) {
    Pause(reply.delay);
    SendAll(fd, reply.body.substr(at, chunk));
  }
  if (reply.reset) {
    // A socket closed with a zero linger time sends RST, not FIN.
    const linger abort{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    // The entry is cleared and the socket closed under one lock, so Stop cannot shut down a number
    // that is already in use again.
    std::lock_guard lock(mutex_);
    std::replace(clients_.begin(), clients_.end(), fd, -1);
    ::close(fd);
    return;
  }
  ::shutdown(fd, SHUT_WR);
  // Let the client read everything before the socket goes.
  while (::recv(fd, buffer, sizeof buffer, 0) > 0) {
  }
}

// The server certificate is signed by the test CA. The rogue one signs itself and is left out of
// the bundle, yet names the same address, so a client can object to its issuer but not to its
// name.
bool MakeTestCa(const fs::path& folder, TestCa* ca, std::string* problem) {
  fs::create_directories(folder);
  ca->ca_cert = folder / "ca.pem";
  ca->server_cert = folder / "server.pem";
  ca->server_key = folder / "server.key";
  ca->rogue_cert = folder / "rogue.pem";
  ca->rogue_key = folder / "rogue.key";
  ca->bundle = folder / "bundle.pem";
  std::ofstream(folder / "server.ext")
      << "subjectAltName=IP:127.0.0.1,DNS:localhost\nbasicConstraints=CA:FALSE\n";
  const std::string ca_key = (folder / "ca.key").string();
  const std::string csr = (folder / "server.csr").string();
  // The order matters: the CA and the request must exist before the third command signs. The first
  // failure ends the chain and leaves its text in `problem`.
  if (!RunOpenssl({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                   "-keyout", ca_key, "-out", ca->ca_cert.string(), "-days", "2", "-subj",
                   "/CN=Velmora Test CA"},
                  folder, problem) ||
      !RunOpenssl({"req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                   "-keyout", ca->server_key.string(), "-out", csr, "-subj", "/CN=127.0.0.1"},
                  folder, problem) ||
      !RunOpenssl({"x509", "-req", "-in", csr, "-CA", ca->ca_cert.string(), "-CAkey", ca_key,
                   "-CAcreateserial", "-out", ca->server_cert.string(), "-days", "2", "-extfile",
                   (folder / "server.ext").string()},
                  folder, problem) ||
      !RunOpenssl({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                   "-keyout", ca->rogue_key.string(), "-out", ca->rogue_cert.string(), "-days", "2",
                   "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1"},
                  folder, problem)) {
    return false;
  }
  std::ofstream bundle(ca->bundle, std::ios::binary);
  bundle << std::ifstream(kSystemBundle, std::ios::binary).rdbuf();
  bundle << std::ifstream(ca->ca_cert, std::ios::binary).rdbuf();
  return static_cast<bool>(bundle.flush());
}

bool CanReplaceSystemCaBundle(std::string* why) {
  if (::geteuid() != 0) {
    *why = "needs root to bind-mount a test CA over the system bundle in a private namespace";
    return false;
  }
  if (!fs::exists(kSystemBundle) || !fs::exists("/usr/bin/unshare")) {
    *why = std::string("needs ") + kSystemBundle + " and unshare(1)";
    return false;
  }
  // Being root is not enough everywhere, for instance in a container, so a private mount namespace
  // is really tried.
  const RunResult r = RunProgram("/usr/bin/unshare", {"-m", "true"}, "/", std::chrono::seconds(10));
  if (r.exit_code != 0) {
    *why = "unshare -m is not permitted here: " + r.err;
    return false;
  }
  return true;
}

// These are arguments for unshare, whose own name is not included. The shell gets the bundle as $0
// and the program with its arguments as "$@", so paths with spaces survive. exec replaces the
// shell, so the exit code is the program's own, and private propagation keeps the mount inside the
// namespace.
std::vector<std::string> WithCaBundle(const fs::path& bundle, const fs::path& program,
                                      const std::vector<std::string>& args) {
  std::vector<std::string> command = {
      "-m",
      "--propagation",
      "private",
      "/bin/sh",
      "-c",
      std::string("mount --bind \"$0\" ") + kSystemBundle + " && exec \"$@\"",
      bundle.string(),
      program.string()};
  command.insert(command.end(), args.begin(), args.end());
  return command;
}

}  // namespace velmora::e2e
