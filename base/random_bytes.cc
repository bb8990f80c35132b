/*
 * Calls getrandom until the span is full, retrying interrupts and resuming short reads; an error
 * or a zero return gives false.
 */
#include "base/random_bytes.h"

#include <sys/random.h>

#include <cerrno>

namespace pellora {

bool fill_random_bytes(std::span<uint8_t> bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::getrandom(bytes.data() + done, bytes.size() - done, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace pellora
