// Makes the accepts of chosen threads fail as they fail in a process out of descriptors
// ("Too many open files"), without taking a single descriptor away.
//
// Exhausting the descriptor table for real also starves the sanitizer runtime in the same
// process: UBSan's vptr check opens a pipe to probe an object's memory, and with none free it
// reports "invalid vptr ... memory cannot be printed" for an object that is fine. So the
// kernel's answer is injected instead: a seccomp filter on the threads that `run_filtered`
// starts hands every accept to a supervisor thread, which answers EMFILE while `fail(true)`
// holds and lets the real accept run otherwise. A connection waits in the backlog meanwhile,
// exactly as it does while a process is out of descriptors.
//
//   AcceptFaults faults;
//   std::optional<ProxyHarness> proxy;
//   faults.run_filtered([&] { proxy.emplace(); });  // its runtime thread inherits the filter
//   faults.fail(true);
#pragma once

#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <stdexcept>
#include <string>
#include <thread>

namespace brimlet::testing {

class AcceptFaults {
 public:
  AcceptFaults() : stop_(::eventfd(0, EFD_CLOEXEC)) {
    if (stop_ < 0) throw std::runtime_error(std::string("eventfd: ") + std::strerror(errno));
  }
  ~AcceptFaults() {
    if (supervisor_.joinable()) {
      const std::uint64_t one = 1;
      (void)!::write(stop_, &one, sizeof one);
      supervisor_.join();
    }
    // Accepts still waiting for an answer fail with ENOSYS once the listener fd closes.
    if (notify_ >= 0) ::close(notify_);
    ::close(stop_);
  }
  AcceptFaults(const AcceptFaults&) = delete;
  AcceptFaults& operator=(const AcceptFaults&) = delete;

  // Runs `body` on a thread of its own under the filter; threads that `body` starts keep the
  // filter after it returns. Call once.
  template <class Body>
  void run_filtered(Body body) {
    std::string error;
    std::thread t([&] {
      // A filter is the calling thread's alone: the test's own thread never gets it.
      if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) {
        error = std::string("no_new_privs: ") + std::strerror(errno);
        return;
      }
      sock_filter filter[] = {
          BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
          BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
          BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
          BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
          BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_accept, 2, 0),
          BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_accept4, 1, 0),
          BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
          BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_USER_NOTIF),
      };
      sock_fprog program{static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
      notify_ = static_cast<int>(
          ::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_NEW_LISTENER, &program));
      if (notify_ < 0) {
        error = std::string("seccomp: ") + std::strerror(errno);
        return;
      }
      supervisor_ = std::thread([this] { supervise(); });
      body();
    });
    t.join();
    if (!error.empty()) throw std::runtime_error("cannot filter accepts: " + error);
  }

  // While true, every accept of the filtered threads fails with EMFILE.
  void fail(bool on) { failing_ = on; }

 private:
  void supervise() {
    for (;;) {
      pollfd fds[] = {{notify_, POLLIN, 0}, {stop_, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (fds[1].revents != 0) return;
      if (fds[0].revents & POLLIN) {
        answer();
      } else if (fds[0].revents != 0) {
        return;  // every filtered thread has ended
      }
    }
  }

  void answer() {
    seccomp_notif request;
    std::memset(&request, 0, sizeof request);
    // ENOENT: the accept was interrupted before it could be received.
    if (::ioctl(notify_, SECCOMP_IOCTL_NOTIF_RECV, &request) != 0) return;
    seccomp_notif_resp response;
    std::memset(&response, 0, sizeof response);
    response.id = request.id;
    if (failing_) {
      response.error = -EMFILE;
    } else {
      response.flags = SECCOMP_USER_NOTIF_FLAG_CONTINUE;
    }
    // ENOENT: the accept was interrupted meanwhile and needs no answer.
    (void)::ioctl(notify_, SECCOMP_IOCTL_NOTIF_SEND, &response);
  }

  int stop_;
  int notify_ = -1;
  std::atomic<bool> failing_{false};
  std::thread supervisor_;
};

}  // namespace brimlet::testing
