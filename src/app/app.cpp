/*
 * Flushes stdout and stderr by hand, because _exit skips stdio's buffers.
 */
#include "app/app.hpp"

#include <cstdio>
#include <unistd.h>

namespace app {

void exit_process(int code) {
  std::fflush(stdout);
  std::fflush(stderr);
  ::_exit(code);
}

}  // namespace app
