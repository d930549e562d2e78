#include "ferrule/udp/udp_socket_state.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>

#include "cmsg/sockaddr.h"
#include "vorn/format.h"
#include "vorn/oslog/log.h"

namespace ferrule::udp {

struct UdpSocketState::Private {};

namespace {

// The kernel coalesces at most this many datagrams into one GRO buffer.
constexpr size_t kGroMaxSegments = 64;

vorn::Result<void, IoError> set_int_option(int fd, int level, int option, int value = 1) {
  if (setsockopt(fd, level, option, &value, sizeof value) != 0) {
    return vorn::err(IoError::last_os_error());
  }
  return {};
}

// True when set, false when the system says the option does not exist here.
vorn::Result<bool, IoError> set_int_option_supported(int fd, int level, int option, int value = 1) {
  auto r = set_int_option(fd, level, option, value);
  if (r) return true;
  int code = r.error().raw_os_error();
  if (code == ENOPROTOOPT || code == EOPNOTSUPP) return false;
  return vorn::err(r.error());
}

// Don't-fragment for the socket's family: IPv4 traffic probes the path (DF set, the cached
// path MTU ignored); IPv6 the same, plus IPV6_DONTFRAG. False when unsupported.
vorn::Result<bool, IoError> set_dont_fragment(int fd, bool ipv6, bool dual_stack) {
  bool supported = true;
  if (!ipv6 || dual_stack) {
    auto r = set_int_option_supported(fd, IPPROTO_IP, IP_MTU_DISCOVER, IP_PMTUDISC_PROBE);
    if (!r) return vorn::err(r.error());
    supported = supported && *r;
  }
  if (ipv6) {
    auto r = set_int_option_supported(fd, IPPROTO_IPV6, IPV6_MTU_DISCOVER, IPV6_PMTUDISC_PROBE);
    if (!r) return vorn::err(r.error());
    supported = supported && *r;
    auto d = set_int_option_supported(fd, IPPROTO_IPV6, IPV6_DONTFRAG);
    if (!d) return vorn::err(d.error());
    supported = supported && *d;
  }
  return supported;
}

// A bulk connection's packets and acknowledgements can arrive faster than the kernel's default
// receive buffer (about 200 KiB: a few milliseconds at a gigabit) holds while the driver is
// busy sending; the overflow is dropped, and the peer reads it as loss and slows down. Ask for
// tens of milliseconds of room: a privileged process may go past the system's limit, others
// get what the limit allows. The memory is only taken while datagrams wait.
void grow_receive_buffer(int fd) {
  int current = 0;
  socklen_t len = sizeof current;
  if (getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &current, &len) == 0 && current >= kFastReceiveBuffer) return;
  if (set_int_option(fd, SOL_SOCKET, SO_RCVBUFFORCE, kFastReceiveBuffer)) return;
  if (auto r = set_int_option(fd, SOL_SOCKET, SO_RCVBUF, kFastReceiveBuffer); !r) {
    VLOG_DEBUG("ferrule_udp", "Ignoring error growing the receive buffer: {}", r.error());
  }
}

}  // namespace

RecvErrorAction recv_error_action(const IoError& error) {
  switch (error.raw_os_error()) {
    case EPERM:
    case EACCES:
    case ECONNRESET:
    case EHOSTUNREACH:
    case ENETUNREACH:
    case ECONNABORTED:
    case ENOTCONN:
    case ENETDOWN:
    case EPIPE:
    case ENOSYS:
    case EOPNOTSUPP:
      return RecvErrorAction::kReturn;
    default:
      return RecvErrorAction::kDiscard;
  }
}

UdpSocketState::UdpSocketState(const Private&, int fd, AppleDatapath datapath,
                               UdpSettings settings)
    : fd_(fd), datapath_(datapath), settings_(settings) {
  auto now = std::chrono::steady_clock::now();
  // The first send error is always logged.
  last_send_error_ = now - settings_.send_error_log_interval - std::chrono::seconds(1);
  for (auto& t : last_recv_error_log_) t = now - settings_.recv_error_log_interval - std::chrono::seconds(1);
}

vorn::Result<std::shared_ptr<UdpSocketState>, IoError> UdpSocketState::create(
    int fd, AppleDatapath datapath, UdpSettings settings) {
  int flags = fcntl(fd, F_GETFL);
  if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) {
    return vorn::err(IoError::last_os_error());
  }

  sockaddr_storage local{};
  socklen_t local_len = sizeof local;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &local_len) != 0) {
    return vorn::err(IoError::last_os_error());
  }
  auto local_addr = decode_socket_addr(local);
  if (!local_addr) return vorn::err(local_addr.error());
  bool ipv6 = !local_addr->is_v4();

  bool dual_stack = false;
  if (ipv6) {
    int v6only = 0;
    socklen_t len = sizeof v6only;
    if (getsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &v6only, &len) != 0) {
      return vorn::err(IoError::last_os_error());
    }
    dual_stack = v6only == 0;
  }

  if (!ipv6 || dual_stack) {
    if (auto r = set_int_option(fd, IPPROTO_IP, IP_RECVTOS); !r) {
      VLOG_DEBUG("ferrule_udp", "Ignoring error setting IP_RECVTOS on socket: {}", r.error());
    }
    // IPv4 traffic reports its destination through IP_PKTINFO, on a dual-stack socket too.
    if (auto r = set_int_option(fd, IPPROTO_IP, IP_PKTINFO); !r) return vorn::err(r.error());
  }
  if (ipv6) {
    if (auto r = set_int_option(fd, IPPROTO_IPV6, IPV6_RECVPKTINFO); !r) return vorn::err(r.error());
    if (auto r = set_int_option(fd, IPPROTO_IPV6, IPV6_RECVTCLASS); !r) return vorn::err(r.error());
  }
  auto dont_fragment = set_dont_fragment(fd, ipv6, dual_stack);
  if (!dont_fragment) return vorn::err(dont_fragment.error());

  auto state = std::make_shared<UdpSocketState>(Private{}, fd, datapath, settings);
  state->ipv6_ = ipv6;
  state->may_fragment_ = !*dont_fragment;
  if (datapath == AppleDatapath::Fast) {
    state->max_gso_segments_ = kBatchSize;
    if (settings.gso) {
      // Kernels with UDP GSO answer this query; the send path falls back when a device
      // refuses segmentation later.
      int gso_size = 0;
      socklen_t len = sizeof gso_size;
      bool gso = getsockopt(fd, SOL_UDP, UDP_SEGMENT, &gso_size, &len) == 0;
      state->gso_enabled_.store(gso, std::memory_order_relaxed);
    }
    if (settings.gro && set_int_option(fd, SOL_UDP, UDP_GRO)) {
      state->gro_segments_ = kGroMaxSegments;
    }
    grow_receive_buffer(fd);
  }
  VLOG_DEBUG("ferrule_udp", "UDP socket ready: {:?}", *state);
  return state;
}

std::chrono::steady_clock::duration UdpSocketState::recv_error_backoff() const {
  uint32_t in_row = recv_errors_in_row_.load(std::memory_order_relaxed);
  if (in_row <= 1) return std::chrono::steady_clock::duration::zero();
  auto backoff = settings_.recv_error_backoff_min;
  for (uint32_t i = 2; i < in_row && backoff < settings_.recv_error_backoff_max; ++i) {
    backoff *= 2;
  }
  return std::min(backoff, settings_.recv_error_backoff_max);
}

void UdpSocketState::note_recv_error(const IoError& error) {
  recv_errors_in_row_.fetch_add(1, std::memory_order_relaxed);
  auto now = std::chrono::steady_clock::now();
  std::lock_guard lock(log_mu_);
  // One slot per error number seen; when all are taken the oldest-logged one is reused.
  size_t slot = 0;
  for (size_t i = 0; i < std::size(last_recv_error_code_); ++i) {
    if (last_recv_error_code_[i] == error.raw_os_error()) {
      slot = i;
      break;
    }
    if (last_recv_error_log_[i] < last_recv_error_log_[slot]) slot = i;
  }
  if (last_recv_error_code_[slot] == error.raw_os_error() &&
      now - last_recv_error_log_[slot] <= settings_.recv_error_log_interval) {
    return;
  }
  last_recv_error_code_[slot] = error.raw_os_error();
  last_recv_error_log_[slot] = now;
  VLOG_WARN("ferrule_udp", "recvmsg error: {}", error);
}

std::string UdpSocketState::debug_string() const {
  std::chrono::steady_clock::time_point last;
  {
    std::lock_guard lock(log_mu_);
    last = last_send_error_;
  }
  auto ago = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - last);
  return vorn::format(
      "UdpSocketState {{ last_send_error: {}ms ago, max_gso_segments: {}, gro_segments: {}, "
      "may_fragment: {}, apple_datapath: {}, sendmsg_einval: {}, gso: {} }}",
      ago.count(), max_gso_segments_, gro_segments_, may_fragment_, udp::debug_string(datapath_),
      sendmsg_einval(), gso_enabled());
}

}  // namespace ferrule::udp
