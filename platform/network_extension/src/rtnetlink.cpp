/*
 * Reads and builds rtnetlink messages and exchanges them with the kernel over a NETLINK_ROUTE
 * socket. split_messages cuts a datagram into Message views that point into that buffer, so the
 * buffer must outlive them; OwnedMessage holds its own copy. split_attributes cuts a payload into
 * attributes, and the parse functions turn link, address, route, rule and error messages into
 * plain structs. Builder lays out a header and then attributes, and finish stamps length, sequence
 * and flags into a copy. Socket::request waits for the acknowledgement matching its sequence
 * number, and Socket::dump gathers replies until NLMSG_DONE.
 */
#include "vorn/network_extension/rtnetlink.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/fib_rules.h>
#include <linux/if_addr.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>

#include "vorn/file_io.h"

namespace vorn::ne::netlink {
namespace {

// Copies with memcpy, so bytes at any alignment can be read. Input shorter than T gives nullopt,
// and bytes beyond sizeof(T) are ignored.
template <class T>
std::optional<T> read_as(Bytes bytes) {
  if (bytes.size() < sizeof(T)) return std::nullopt;
  T v;
  std::memcpy(&v, bytes.data(), sizeof(T));
  return v;
}

std::optional<std::uint32_t> u32(Bytes b) { return read_as<std::uint32_t>(b); }
std::optional<std::uint8_t> u8(Bytes b) { return read_as<std::uint8_t>(b); }

// Skips a fixed header rounded up to a multiple of four bytes. A payload no longer than that
// padded header leaves nothing, which parses as no attributes.
Bytes after(Bytes payload, std::size_t fixed) {
  const std::size_t aligned = NLMSG_ALIGN(fixed);
  return payload.size() <= aligned ? Bytes{} : payload.subspan(aligned);
}

}  // namespace

// Stops at the first header whose length is below the header size or beyond the bytes left,
// dropping everything after it. Each step is the length rounded up to four: a 30-byte message
// advances 32 bytes, and a step that reaches the end ends the loop.
std::vector<Message> split_messages(Bytes datagram) {
  std::vector<Message> out;
  while (datagram.size() >= sizeof(nlmsghdr)) {
    // The loop condition guarantees a full header, so the optional always holds a value.
    auto h = *read_as<nlmsghdr>(datagram);
    if (h.nlmsg_len < sizeof(nlmsghdr) || h.nlmsg_len > datagram.size()) break;
    out.push_back(Message{h.nlmsg_type, h.nlmsg_flags, h.nlmsg_seq, h.nlmsg_pid,
                          datagram.subspan(NLMSG_HDRLEN, h.nlmsg_len - NLMSG_HDRLEN)});
    const std::size_t step = NLMSG_ALIGN(h.nlmsg_len);
    if (step >= datagram.size()) break;
    datagram = datagram.subspan(step);
  }
  return out;
}

std::vector<Attribute> split_attributes(Bytes bytes) {
  std::vector<Attribute> out;
  while (bytes.size() >= sizeof(nlattr)) {
    auto a = *read_as<nlattr>(bytes);
    if (a.nla_len < sizeof(nlattr) || a.nla_len > bytes.size()) break;
    // Masking with NLA_TYPE_MASK strips the nested and byte-order flag bits, so a flagged
    // attribute still compares equal to its plain type constant.
    out.push_back(Attribute{static_cast<std::uint16_t>(a.nla_type & NLA_TYPE_MASK),
                            bytes.subspan(NLA_HDRLEN, a.nla_len - NLA_HDRLEN)});
    const std::size_t step = NLA_ALIGN(a.nla_len);
    if (step >= bytes.size()) break;
    bytes = bytes.subspan(step);
  }
  return out;
}

std::string Address::to_string() const {
  // Every family other than AF_INET6 is printed as IPv4 from the first four bytes.
  if (family == AF_INET6) return IpAddress::v6(bytes).to_string();
  return IpAddress::v4({bytes[0], bytes[1], bytes[2], bytes[3]}).to_string();
}

std::optional<Address> Address::parse(std::string_view text) {
  if (std::optional<IpAddress> ip = IpAddress::parse(text)) return from(*ip);
  return std::nullopt;
}

Address Address::from(const IpAddress& ip) {
  Address a;
  a.family = ip.is_v4() ? AF_INET : AF_INET6;
  std::copy(ip.bytes().begin(), ip.bytes().end(), a.bytes.begin());
  return a;
}

// Families other than AF_INET and AF_INET6 are refused, as is a payload whose length differs from
// a.size(). A truncated address attribute therefore yields nullopt.
std::optional<Address> Address::from_bytes(int family, Bytes bytes) {
  Address a;
  a.family = family;
  if ((family != AF_INET && family != AF_INET6) || bytes.size() != a.size()) return std::nullopt;
  std::memcpy(a.bytes.data(), bytes.data(), a.size());
  return a;
}

std::optional<LinkInfo> parse_link(const Message& m) {
  if (m.type != RTM_NEWLINK && m.type != RTM_DELLINK) return std::nullopt;
  auto h = read_as<ifinfomsg>(m.payload);
  if (!h) return std::nullopt;
  LinkInfo info;
  info.deleted = m.type == RTM_DELLINK;
  info.index = h->ifi_index;
  info.flags = h->ifi_flags;
  for (const auto& a : split_attributes(after(m.payload, sizeof(ifinfomsg)))) {
    if (a.type == IFLA_IFNAME) {
      std::string name(reinterpret_cast<const char*>(a.payload.data()), a.payload.size());
      // The name attribute carries a terminating NUL, so the name is cut at the first one.
      info.name = name.substr(0, name.find('\0'));
    } else if (a.type == IFLA_MTU) {
      // The MTU stays empty when the attribute is missing or shorter than four bytes.
      info.mtu = u32(a.payload);
    }
  }
  return info;
}

std::optional<AddressInfo> parse_address(const Message& m) {
  if (m.type != RTM_NEWADDR && m.type != RTM_DELADDR) return std::nullopt;
  auto h = read_as<ifaddrmsg>(m.payload);
  if (!h) return std::nullopt;
  AddressInfo info;
  info.deleted = m.type == RTM_DELADDR;
  info.index = static_cast<int>(h->ifa_index);
  info.prefix_length = h->ifa_prefixlen;
  std::optional<Address> local, address;
  for (const auto& a : split_attributes(after(m.payload, sizeof(ifaddrmsg)))) {
    if (a.type == IFA_LOCAL) {
      local = Address::from_bytes(h->ifa_family, a.payload);
    } else if (a.type == IFA_ADDRESS) {
      address = Address::from_bytes(h->ifa_family, a.payload);
    } else if (a.type == IFA_PROTO) {
      info.protocol = u8(a.payload);
    }
  }
  // On a point-to-point link IFA_ADDRESS holds the peer, so IFA_LOCAL is preferred. A message with
  // neither attribute is not returned at all.
  if (local) {
    info.address = *local;
  } else if (address) {
    info.address = *address;
  } else {
    return std::nullopt;
  }
  return info;
}

std::optional<RouteInfo> parse_route(const Message& m) {
  if (m.type != RTM_NEWROUTE && m.type != RTM_DELROUTE) return std::nullopt;
  auto h = read_as<rtmsg>(m.payload);
  if (!h) return std::nullopt;
  RouteInfo info;
  info.deleted = m.type == RTM_DELROUTE;
  info.family = h->rtm_family;
  info.table = h->rtm_table;
  info.destination_length = h->rtm_dst_len;
  info.protocol = h->rtm_protocol;
  info.scope = h->rtm_scope;
  info.type = h->rtm_type;
  for (const auto& a : split_attributes(after(m.payload, sizeof(rtmsg)))) {
    switch (a.type) {
      case RTA_TABLE:
        // The header's table field is one byte, so RTA_TABLE replaces it with the full number for
        // tables above 255.
        if (auto t = u32(a.payload)) info.table = *t;
        break;
      case RTA_DST:
        info.destination = Address::from_bytes(h->rtm_family, a.payload);
        break;
      case RTA_GATEWAY:
        info.gateway = Address::from_bytes(h->rtm_family, a.payload);
        break;
      case RTA_PRIORITY:
        info.priority = u32(a.payload);
        break;
      case RTA_OIF:
        // interfaces collects the RTA_OIF index and the index of every multipath nexthop, in the
        // order they appear.
        if (auto i = u32(a.payload)) info.interfaces.push_back(static_cast<int>(*i));
        break;
      case RTA_MULTIPATH: {
        Bytes rest = a.payload;
        // Walks the nexthops with the same length checks and four-byte steps as split_messages.
        while (rest.size() >= sizeof(rtnexthop)) {
          auto nh = *read_as<rtnexthop>(rest);
          if (nh.rtnh_len < sizeof(rtnexthop) || nh.rtnh_len > rest.size()) break;
          info.interfaces.push_back(nh.rtnh_ifindex);
          const std::size_t step = RTNH_ALIGN(nh.rtnh_len);
          if (step >= rest.size()) break;
          rest = rest.subspan(step);
        }
        break;
      }
      default:
        break;
    }
  }
  return info;
}

std::optional<RuleInfo> parse_rule(const Message& m) {
  if (m.type != RTM_NEWRULE && m.type != RTM_DELRULE) return std::nullopt;
  auto h = read_as<fib_rule_hdr>(m.payload);
  if (!h) return std::nullopt;
  RuleInfo info;
  info.deleted = m.type == RTM_DELRULE;
  info.family = h->family;
  info.table = h->table;
  info.action = h->action;
  info.flags = h->flags;
  info.destination_length = h->dst_len;
  for (const auto& a : split_attributes(after(m.payload, sizeof(fib_rule_hdr)))) {
    switch (a.type) {
      case FRA_TABLE:
        // FRA_TABLE overrides the one-byte header table, as RTA_TABLE does for routes.
        if (auto t = u32(a.payload)) info.table = *t;
        break;
      case FRA_DST:
        info.destination = Address::from_bytes(h->family, a.payload);
        break;
      case FRA_PRIORITY:
        info.priority = u32(a.payload);
        break;
      case FRA_FWMARK:
        info.fwmark = u32(a.payload);
        break;
      case FRA_FWMASK:
        info.fwmask = u32(a.payload);
        break;
      case FRA_SUPPRESS_PREFIXLEN:
        info.suppress_prefix_length = u32(a.payload);
        break;
      case FRA_PROTOCOL:
        if (auto p = u8(a.payload)) info.protocol = *p;
        break;
      default:
        break;
    }
  }
  return info;
}

std::optional<int> parse_error(const Message& m) {
  if (m.type != NLMSG_ERROR) return std::nullopt;
  auto e = read_as<nlmsgerr>(m.payload);
  if (!e) return std::nullopt;
  // The kernel stores a negative errno, or zero for an acknowledgement. It is negated here, so -17
  // becomes 17 (EEXIST) and 0 still means success.
  return -e->error;
}

// The buffer starts as a zeroed header with NLM_F_REQUEST always set. The length and sequence
// number are filled in only by finish.
Builder::Builder(std::uint16_t type, std::uint16_t flags) : buffer_(NLMSG_HDRLEN, 0) {
  nlmsghdr h{};
  h.nlmsg_type = type;
  h.nlmsg_flags = static_cast<std::uint16_t>(NLM_F_REQUEST | flags);
  std::memcpy(buffer_.data(), &h, sizeof h);
}

// Each attribute starts at the aligned end of the buffer. nla_len counts the header plus the
// unpadded data, while the buffer grows by the padded size: a one-byte value gets nla_len 5 and
// adds 8 bytes.
void Builder::put(std::uint16_t type, const void* data, std::size_t size) {
  const std::size_t at = NLMSG_ALIGN(buffer_.size());
  buffer_.resize(at + NLA_HDRLEN + NLA_ALIGN(size), 0);
  nlattr a{};
  a.nla_len = static_cast<std::uint16_t>(NLA_HDRLEN + size);
  a.nla_type = type;
  std::memcpy(buffer_.data() + at, &a, sizeof a);
  if (size > 0) std::memcpy(buffer_.data() + at + NLA_HDRLEN, data, size);
}

std::uint16_t Builder::type() const { return read_as<nlmsghdr>(buffer_)->nlmsg_type; }

// Works on a copy, so the same Builder can be sent again with a new sequence number, as dump does
// on every retry.
std::vector<std::uint8_t> Builder::finish(std::uint32_t seq, std::uint16_t extra_flags) const {
  std::vector<std::uint8_t> out = buffer_;
  auto h = *read_as<nlmsghdr>(out);
  h.nlmsg_len = static_cast<std::uint32_t>(out.size());
  h.nlmsg_seq = seq;
  h.nlmsg_flags |= extra_flags;
  std::memcpy(out.data(), &h, sizeof h);
  return out;
}

// Any type other than the first three gets a fib_rule_hdr, which is the header RTM_GETRULE needs.
Builder dump_request(std::uint16_t type, int family) {
  Builder b(type, NLM_F_DUMP);
  // The family goes in the message type's own header: with strict checking the kernel
  // wants the full header, not only a family byte.
  if (type == RTM_GETLINK) {
    ifinfomsg h{};
    h.ifi_family = static_cast<unsigned char>(family);
    b.set_header(h);
  } else if (type == RTM_GETADDR) {
    ifaddrmsg h{};
    h.ifa_family = static_cast<std::uint8_t>(family);
    b.set_header(h);
  } else if (type == RTM_GETROUTE) {
    rtmsg h{};
    h.rtm_family = static_cast<unsigned char>(family);
    b.set_header(h);
  } else {
    fib_rule_hdr h{};
    h.family = static_cast<std::uint8_t>(family);
    b.set_header(h);
  }
  return b;
}

Message OwnedMessage::view() const {
  auto all = split_messages(bytes);
  // An OwnedMessage whose bytes do not hold one whole message yields an empty Message. The view
  // points into bytes, so it is valid only while this object lives.
  return all.empty() ? Message{} : all.front();
}

Result<Socket, std::error_code> Socket::open(std::uint32_t groups) {
  // Only a socket subscribed to groups is non-blocking. A request or dump socket blocks in receive
  // until the kernel answers.
  UniqueFd fd(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | (groups ? SOCK_NONBLOCK : 0), NETLINK_ROUTE));
  if (!fd) return err(last_error());
  int size = 1 << 20;
  (void)::setsockopt(fd.get(), SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  sockaddr_nl local{};
  local.nl_family = AF_NETLINK;
  local.nl_groups = groups;
  // A zero nl_pid lets the kernel assign the port id.
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) return err(last_error());
  return Socket(std::move(fd));
}

Result<void, std::error_code> Socket::send(const Builder& message, std::uint32_t seq, std::uint16_t flags) {
  const auto bytes = message.finish(seq, flags);
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  // The zeroed address sends to port id 0, the kernel; the send is retried only on EINTR.
  for (;;) {
    ssize_t n = ::sendto(fd_.get(), bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&kernel),
                         sizeof kernel);
    if (n >= 0) return {};
    if (errno != EINTR) return err(last_error());
  }
}

Result<std::vector<std::uint8_t>, std::error_code> Socket::receive() {
  // A reply larger than 64 KiB sets MSG_TRUNC and becomes EMSGSIZE, so a cut-off message is never
  // parsed.
  std::vector<std::uint8_t> buf(64 * 1024);
  for (;;) {
    iovec iov{buf.data(), buf.size()};
    msghdr msg{};
    sockaddr_nl from{};
    msg.msg_name = &from;
    msg.msg_namelen = sizeof from;
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    ssize_t n = ::recvmsg(fd_.get(), &msg, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return err(last_error());
    }
    if (msg.msg_flags & MSG_TRUNC) return err(std::error_code(EMSGSIZE, std::generic_category()));
    // Only the kernel speaks rtnetlink to us; anything from a user-space sender is dropped.
    if (from.nl_pid != 0) continue;
    buf.resize(static_cast<std::size_t>(n));
    return buf;
  }
}

Result<void, std::error_code> Socket::request(const Builder& message) {
  // Every request takes the next sequence number. Replies carrying any other number, such as
  // leftovers from earlier requests, are skipped while waiting.
  const std::uint32_t seq = ++seq_;
  // With the acknowledgement asked for, success is reported too, not only failure.
  auto sent = send(message, seq, NLM_F_ACK);
  if (!sent) return sent;
  for (;;) {
    auto datagram = receive();
    if (!datagram) return err(datagram.error());
    for (const auto& m : split_messages(*datagram)) {
      if (m.seq != seq) continue;
      if (auto e = parse_error(m)) {
        if (*e == 0) return {};
        return err(std::error_code(*e, std::generic_category()));
      }
    }
  }
}

Result<std::vector<OwnedMessage>, std::error_code> Socket::dump(const Builder& message) {
  // Up to eight attempts are made, each with a new sequence number and an empty result. After
  // eight interrupted dumps the call fails with EAGAIN.
  for (int attempt = 0; attempt < 8; ++attempt) {
    const std::uint32_t seq = ++seq_;
    if (auto sent = send(message, seq, 0); !sent) return err(sent.error());
    std::vector<OwnedMessage> out;
    bool interrupted = false;
    for (bool done = false; !done;) {
      auto datagram = receive();
      if (!datagram) return err(datagram.error());
      for (const auto& m : split_messages(*datagram)) {
        if (m.seq != seq) continue;
        // An interruption is only noted here. The dump is still read through to NLMSG_DONE before
        // retrying, so no stale replies remain queued on the socket.
        if (m.flags & NLM_F_DUMP_INTR) interrupted = true;
        if (m.type == NLMSG_DONE) {
          done = true;
          break;
        }
        if (auto e = parse_error(m)) {
          // An error message carrying zero is skipped; any other error ends the dump.
          if (*e != 0) return err(std::error_code(*e, std::generic_category()));
          continue;
        }
        // split_messages took the payload from just after the header, so stepping back
        // NLMSG_HDRLEN copies the whole message, header included, without padding.
        const auto* begin = m.payload.data() - NLMSG_HDRLEN;
        out.push_back(OwnedMessage{std::vector<std::uint8_t>(begin, m.payload.data() + m.payload.size())});
      }
    }
    if (!interrupted) return out;
  }
  return err(std::error_code(EAGAIN, std::generic_category()));
}

}  // namespace vorn::ne::netlink
