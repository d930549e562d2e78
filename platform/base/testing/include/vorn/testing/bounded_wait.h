// Waits that every test uses where it waits on another thread or process: each has a limit,
// and when the limit passes the test fails at once, saying what it waited for, instead of
// hanging until ctest kills it. Limits guard passing paths, so they are generous (tens of
// seconds: a loaded machine is slow); a case that is about a deadline firing makes the other
// side late on purpose rather than racing it.
#pragma once

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <future>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>

namespace vorn::bounded_wait {

// Long enough for a sanitizer build of a process to start and do its work on a machine whose
// CPU is shared with a parallel build: what a passing path is given to beat.
inline constexpr std::chrono::seconds kPassingPathLimit{60};

inline std::string waited_for(std::chrono::milliseconds limit, std::string_view what) {
  return "waited " + std::to_string(limit.count()) + " ms for " + std::string(what);
}

// Whether `f` became ready within `limit`; a test failure naming `what` if not.
template <class Future>
[[nodiscard]] bool ready_within(const Future& f, std::string_view what,
                                std::chrono::milliseconds limit = kPassingPathLimit) {
  if (f.wait_for(limit) == std::future_status::ready) return true;
  ADD_FAILURE() << waited_for(limit, what);
  return false;
}

// The value of `f` once it is ready. A value a test goes on with cannot be had when the limit
// passes: the test body ends there with an exception that says what it waited for (GoogleTest
// reports it as the test's failure). Taken by reference: the future of std::async would block
// in its destructor, on the very thing that did not come.
template <class Future>
decltype(auto) get_within(Future&& f, std::string_view what, std::chrono::milliseconds limit = kPassingPathLimit) {
  if (f.wait_for(limit) != std::future_status::ready) throw std::runtime_error(waited_for(limit, what));
  return f.get();
}

// The wait status of child `pid` once it has ended. Past the limit the child is killed and
// reaped (nothing of the test is left running) and the test fails naming `what`.
inline std::optional<int> exit_status_within(pid_t pid, std::string_view what,
                                             std::chrono::milliseconds limit = kPassingPathLimit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int status = 0;
    const pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) return status;
    if (r < 0 && errno != EINTR) {
      ADD_FAILURE() << "waitpid(" << pid << ") failed while waiting for " << what << ": errno " << errno;
      return std::nullopt;
    }
    if (std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ADD_FAILURE() << waited_for(limit, what) << "; killed it";
  ::kill(pid, SIGKILL);
  while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
  return std::nullopt;
}

// Whether `fd` became readable (data or its end) within `limit`, so that a read after it does
// not block; a test failure naming `what` if not.
[[nodiscard]] inline bool readable_within(int fd, std::string_view what,
                                          std::chrono::milliseconds limit = kPassingPathLimit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd p{fd, POLLIN, 0};
    const int r = ::poll(&p, 1, left.count() > 0 ? static_cast<int>(left.count()) : 0);
    if (r > 0) return true;
    if (r == 0 || errno != EINTR) break;
  }
  ADD_FAILURE() << waited_for(limit, what);
  return false;
}

}  // namespace vorn::bounded_wait
