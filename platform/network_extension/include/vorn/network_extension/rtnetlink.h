// A small rtnetlink client: a socket that makes requests and dumps, a builder for request
// messages and bounds-checked parsers for the link, address, route and rule messages the
// kernel sends. The parsers copy what they keep, never read past their input and accept any
// bytes (they are fed from the kernel, and fuzzed).
//
//   auto nl = netlink::Socket::open();
//   netlink::Builder b(RTM_NEWRULE, NLM_F_CREATE | NLM_F_EXCL);
//   b.set_header(fib_rule_hdr{...});
//   b.put_u32(FRA_PRIORITY, 20000);
//   auto ok = nl->request(b);                   // the kernel's errno as the error
//   auto rules = nl->dump(netlink::dump_request(RTM_GETRULE, AF_INET));
#pragma once

#include <linux/netlink.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "vorn/ip_address.h"
#include "vorn/result.h"
#include "vorn/unique_fd.h"

namespace vorn::ne::netlink {

using Bytes = std::span<const std::uint8_t>;

struct Message {
  std::uint16_t type = 0;
  std::uint16_t flags = 0;
  std::uint32_t seq = 0;
  std::uint32_t pid = 0;
  Bytes payload;  // after the message header, as long as the header says
};

// The messages of one datagram, in order. Stops at the first header that does not fit.
std::vector<Message> split_messages(Bytes datagram);

struct Attribute {
  std::uint16_t type = 0;  // without the nested and byte-order flags
  Bytes payload;
};

// The attributes in `bytes`, in order. Stops at the first one that does not fit.
std::vector<Attribute> split_attributes(Bytes bytes);

// An IPv4 or IPv6 address as its bytes (4 or 16 used).
struct Address {
  int family = 0;
  std::array<std::uint8_t, 16> bytes{};

  std::size_t size() const { return family == 10 ? 16 : 4; }
  // The canonical text (vorn/ip_address.h).
  std::string to_string() const;
  // The whole text, an IP literal by the shared reader's rules; none for anything else.
  static std::optional<Address> parse(std::string_view text);
  static Address from(const IpAddress& ip);
  static std::optional<Address> from_bytes(int family, Bytes bytes);
  friend bool operator==(const Address&, const Address&) = default;
  friend auto operator<=>(const Address&, const Address&) = default;
};

struct LinkInfo {
  bool deleted = false;
  int index = 0;
  std::uint32_t flags = 0;  // IFF_*
  std::string name;
  std::optional<std::uint32_t> mtu;
};

struct AddressInfo {
  bool deleted = false;
  int index = 0;
  std::uint8_t prefix_length = 0;
  std::optional<std::uint8_t> protocol;
  Address address;  // the local address (IFA_LOCAL, else IFA_ADDRESS)
};

struct RouteInfo {
  bool deleted = false;
  int family = 0;
  std::uint32_t table = 0;  // RTA_TABLE when given, else the header's
  std::uint8_t destination_length = 0;
  std::uint8_t protocol = 0;
  std::uint8_t scope = 0;
  std::uint8_t type = 0;  // RTN_*
  std::optional<Address> destination;
  std::optional<Address> gateway;
  std::optional<std::uint32_t> priority;
  std::vector<int> interfaces;  // RTA_OIF, or each next hop's of a multipath route
};

struct RuleInfo {
  bool deleted = false;
  int family = 0;
  std::uint32_t table = 0;
  std::uint8_t action = 0;
  std::uint32_t flags = 0;  // FIB_RULE_*
  std::uint8_t destination_length = 0;
  std::optional<Address> destination;
  std::optional<std::uint32_t> priority;
  std::optional<std::uint32_t> fwmark;
  std::optional<std::uint32_t> fwmask;
  std::optional<std::uint32_t> suppress_prefix_length;
  std::uint8_t protocol = 0;
};

std::optional<LinkInfo> parse_link(const Message& m);
std::optional<AddressInfo> parse_address(const Message& m);
std::optional<RouteInfo> parse_route(const Message& m);
std::optional<RuleInfo> parse_rule(const Message& m);
// For an NLMSG_ERROR message: the (positive) errno it carries, 0 for an acknowledgement.
std::optional<int> parse_error(const Message& m);

// Builds one request message: a fixed header of the message type, then attributes.
class Builder {
 public:
  Builder(std::uint16_t type, std::uint16_t flags);

  // The message type's fixed header (ifinfomsg, rtmsg, ...); once, before any attribute.
  template <class T>
  void set_header(const T& h) {
    buffer_.resize(NLMSG_HDRLEN + NLMSG_ALIGN(sizeof(T)), 0);
    std::memcpy(buffer_.data() + NLMSG_HDRLEN, &h, sizeof(T));
  }
  void put(std::uint16_t type, const void* data, std::size_t size);
  void put_u8(std::uint16_t type, std::uint8_t v) { put(type, &v, 1); }
  void put_u32(std::uint16_t type, std::uint32_t v) { put(type, &v, 4); }
  void put_string(std::uint16_t type, const std::string& v) { put(type, v.c_str(), v.size() + 1); }
  void put_address(std::uint16_t type, const Address& a) { put(type, a.bytes.data(), a.size()); }

  std::uint16_t type() const;
  // The finished message with its sequence number and further header flags.
  std::vector<std::uint8_t> finish(std::uint32_t seq, std::uint16_t extra_flags = 0) const;

 private:
  std::vector<std::uint8_t> buffer_;
};

// A dump request of one message type for one address family.
Builder dump_request(std::uint16_t type, int family);

// A received message that owns its bytes.
struct OwnedMessage {
  std::vector<std::uint8_t> bytes;  // the whole message, header included
  Message view() const;
};

class Socket {
 public:
  // A NETLINK_ROUTE socket, subscribed to the RTMGRP_* bits in `groups` (0: none).
  static Result<Socket, std::error_code> open(std::uint32_t groups = 0);

  int fd() const { return fd_.get(); }
  // Sends the message and waits for the kernel's acknowledgement.
  Result<void, std::error_code> request(const Builder& message);
  // Sends a dump request and collects every message of the answer (a dump that the kernel
  // reports as interrupted by a change is asked again).
  Result<std::vector<OwnedMessage>, std::error_code> dump(const Builder& message);
  // One datagram of events (non-blocking socket: EAGAIN when none is waiting).
  Result<std::vector<std::uint8_t>, std::error_code> receive();

 private:
  explicit Socket(UniqueFd fd) : fd_(std::move(fd)) {}
  Result<void, std::error_code> send(const Builder& message, std::uint32_t seq, std::uint16_t flags);

  UniqueFd fd_;
  std::uint32_t seq_ = 0;
};

}  // namespace vorn::ne::netlink
