/*
 * Asks the kernel's socket diagnostics over netlink about one Unix socket at a time: `peer_socket`
 * finds the inode of the socket at the other end of a connected one, and `unread_at` reads how
 * many bytes wait in a socket's receive queue. Each question opens its own netlink socket, sends
 * one request and reads one reply without blocking. Any failure along the way yields nothing
 * rather than an error.
 */
#include "ipc/peer_queue.h"

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sock_diag.h>
#include <linux/unix_diag.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <cstring>

#include "vorn/unique_fd.h"

namespace vorn::api {

namespace {

// Each member is set only when the answer carried that attribute with a payload large enough to
// hold it.
struct Found {
  std::optional<std::uint32_t> peer;
  std::optional<std::uint32_t> unread;
};

// One question about the Unix socket `ino` (what `show` asks for) and its answer.
std::optional<Found> ask(std::uint32_t ino, std::uint32_t show) {
  // The descriptor closes when `fd` goes out of scope, on every return path.
  UniqueFd fd(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  if (!fd) return std::nullopt;
  struct {
    nlmsghdr header;
    unix_diag_req request;
  } question{};
  question.header.nlmsg_len = sizeof question;
  question.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  question.header.nlmsg_flags = NLM_F_REQUEST;
  question.request.sdiag_family = AF_UNIX;
  question.request.udiag_ino = ino;
  question.request.udiag_show = show;
  question.request.udiag_cookie[0] = question.request.udiag_cookie[1] = ~0U;  // any socket of that number
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(fd.get(), &question, sizeof question, 0, reinterpret_cast<const sockaddr*>(&kernel), sizeof kernel) !=
      static_cast<ssize_t>(sizeof question)) {
    return std::nullopt;
  }
  // The kernel answers within the send: the answer is there, or there is none.
  alignas(nlmsghdr) char buffer[1024];
  const ssize_t got = ::recv(fd.get(), buffer, sizeof buffer, MSG_DONTWAIT);
  if (got <= 0) return std::nullopt;
  const auto* answer = reinterpret_cast<const nlmsghdr*>(buffer);
  if (!NLMSG_OK(answer, static_cast<unsigned>(got)) || answer->nlmsg_type != SOCK_DIAG_BY_FAMILY ||
      answer->nlmsg_len < NLMSG_LENGTH(sizeof(unix_diag_msg))) {
    return std::nullopt;
  }
  const auto* about = static_cast<const unix_diag_msg*>(NLMSG_DATA(answer));
  // An answer about some other socket is treated as no answer.
  if (about->udiag_ino != ino) return std::nullopt;
  Found found;
  // `left` is the bytes of attributes after the fixed header; `RTA_OK` stops the walk at their end
  // or at an attribute whose length does not fit.
  int left = static_cast<int>(answer->nlmsg_len - NLMSG_LENGTH(sizeof(unix_diag_msg)));
  for (const auto* attr = reinterpret_cast<const rtattr*>(about + 1); RTA_OK(attr, left); attr = RTA_NEXT(attr, left)) {
    if (attr->rta_type == UNIX_DIAG_PEER && RTA_PAYLOAD(attr) >= sizeof(std::uint32_t)) {
      std::uint32_t peer = 0;
      std::memcpy(&peer, RTA_DATA(attr), sizeof peer);
      found.peer = peer;
    } else if (attr->rta_type == UNIX_DIAG_RQLEN && RTA_PAYLOAD(attr) >= sizeof(unix_diag_rqlen)) {
      unix_diag_rqlen lengths{};
      std::memcpy(&lengths, RTA_DATA(attr), sizeof lengths);
      found.unread = lengths.udiag_rqueue;
    }
  }
  return found;
}

}  // namespace

std::optional<ino_t> peer_socket(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISSOCK(st.st_mode)) return std::nullopt;
  // The request's inode field is 32 bits, so the inode is narrowed to fit it.
  auto found = ask(static_cast<std::uint32_t>(st.st_ino), UDIAG_SHOW_PEER);
  // A peer of 0 is taken as no peer at all.
  if (!found || !found->peer || *found->peer == 0) return std::nullopt;
  return static_cast<ino_t>(*found->peer);
}

std::optional<std::uint64_t> unread_at(ino_t peer) {
  auto found = ask(static_cast<std::uint32_t>(peer), UDIAG_SHOW_RQLEN);
  if (!found || !found->unread) return std::nullopt;
  return *found->unread;
}

}  // namespace vorn::api
