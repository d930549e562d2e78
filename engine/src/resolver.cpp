/*
 * Resolves a host name to IP addresses through getaddrinfo, and lets a process-wide hook replace
 * that resolver. set_system_resolver stores the hook under a mutex. installed_system_resolver
 * returns the hook, or resolve_with_system when no hook is set.
 */
#include "brimlet/resolver.h"

#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>

namespace brimlet {

namespace {

std::mutex g_resolver_mutex;
SystemResolver g_resolver;

}  // namespace

void set_system_resolver(SystemResolver resolver) {
  std::lock_guard lock(g_resolver_mutex);
  g_resolver = std::move(resolver);
}

SystemResolver installed_system_resolver() {
  std::lock_guard lock(g_resolver_mutex);
  // An empty function object counts as no hook, so installing an empty resolver falls back to
  // getaddrinfo.
  if (g_resolver) return g_resolver;
  return resolve_with_system;
}

vorn::Result<std::vector<asio::ip::address>, std::string> resolve_with_system(
    const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  // Service "0" only fills the port field. SOCK_STREAM keeps one entry per address instead of one
  // per socket type.
  int rc = ::getaddrinfo(host.c_str(), "0", &hints, &found);
  if (rc != 0) {
    // With EAI_SYSTEM the real cause is in errno, so the text comes from strerror instead of
    // gai_strerror.
    std::string reason = rc == EAI_SYSTEM ? std::strerror(errno) : ::gai_strerror(rc);
    return vorn::err(std::move(reason));
  }
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> guard(found, &::freeaddrinfo);
  std::vector<asio::ip::address> out;
  for (const addrinfo* ai = found; ai != nullptr; ai = ai->ai_next) {
    asio::ip::address a;
    // Entries of other families, or too short for their sockaddr, are skipped. A result with no
    // usable entry is still a success with an empty vector.
    if (ai->ai_family == AF_INET && ai->ai_addrlen >= sizeof(sockaddr_in)) {
      const auto* sa = reinterpret_cast<const sockaddr_in*>(ai->ai_addr);
      asio::ip::address_v4::bytes_type b;
      std::memcpy(b.data(), &sa->sin_addr, b.size());
      a = asio::ip::address_v4(b);
    } else if (ai->ai_family == AF_INET6 && ai->ai_addrlen >= sizeof(sockaddr_in6)) {
      const auto* sa = reinterpret_cast<const sockaddr_in6*>(ai->ai_addr);
      asio::ip::address_v6::bytes_type b;
      std::memcpy(b.data(), &sa->sin6_addr, b.size());
      a = asio::ip::address_v6(b, sa->sin6_scope_id);
    } else {
      continue;
    }
    out.push_back(a);
  }
  return out;
}

}  // namespace brimlet
