// For tests of code that must never wait on a FIFO planted where a regular
// file is expected: runs the code on its own thread and tells whether it
// came back by itself. A call stuck on the FIFO is then freed by opening and
// closing the FIFO's other end, so a regression fails the test instead of
// hanging it.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>

namespace velmora::testing {

template <typename Call>
bool ReturnsWithoutWaitingOnFifo(const std::string& fifo, Call call) {
  auto done = std::async(std::launch::async, std::move(call));
  if (done.wait_for(std::chrono::seconds(10)) == std::future_status::ready) return true;
  for (int attempt = 0; attempt < 100; ++attempt) {
    // O_RDWR is a reader for a blocked writer and a writer for a blocked
    // reader; closing it then ends a blocked read.
    const int fd = ::open(fifo.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    if (fd >= 0) ::close(fd);
    if (done.wait_for(std::chrono::milliseconds(100)) == std::future_status::ready) break;
  }
  return false;
}

}  // namespace velmora::testing
