/*
 * Turns each signal in kSignals into a byte on a pipe: the handler writes one byte to the write
 * end, and the read end is left for a loop to wait on. The constructor installs the handlers and
 * the destructor restores the earlier ones.
 */
#include "vorn/stop_signals.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace vorn {
namespace {

int g_signal_pipe = -1;

void on_stop_signal(int) {
  const int saved = errno;
  const char b = 1;
  (void)!::write(g_signal_pipe, &b, 1);
  errno = saved;
}

}  // namespace

StopSignals::StopSignals() {
  int fds[2];
  // If the pipe cannot be made, no handler is installed and write_ stays empty, which the
  // destructor takes as nothing to undo.
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return;
  read_.reset(fds[0]);
  write_.reset(fds[1]);
  g_signal_pipe = write_.get();
  struct sigaction sa {};
  sa.sa_handler = on_stop_signal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  for (std::size_t i = 0; i < kSignals.size(); ++i) ::sigaction(kSignals[i], &sa, &old_[i]);
}

StopSignals::~StopSignals() {
  if (!write_) return;
  for (std::size_t i = 0; i < kSignals.size(); ++i) ::sigaction(kSignals[i], &old_[i], nullptr);
  g_signal_pipe = -1;
}

}  // namespace vorn
