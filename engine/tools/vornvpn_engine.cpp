// vornvpn-engine: runs the tunnel engine with its local SOCKS and HTTP proxies on 127.0.0.1
// and every connection routed directly, so the engine can be tried without a TUN device or a
// node:
//
//   vornvpn-engine --socks-port 1086 &
//   curl --socks5-hostname 127.0.0.1:1086 http://example.com/
//
// The engine's log goes to stderr. Ctrl-C (SIGINT) or SIGTERM stops it.
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "brimlet/config/config.h"
#include "brimlet/outbound.h"
#include "brimlet/runtime.h"
#include "brimlet/session.h"
#include "vorn/oslog/oslog.h"

namespace {

constexpr std::uint16_t kRuntimeId = 1;

constexpr const char* kUsage = R"(Usage: vornvpn-engine [options]

Runs the tunnel engine with its local proxies on 127.0.0.1 and every connection routed
directly (no TUN device, no tunnel node). Stop it with Ctrl-C.

Options:
  --socks-port PORT   local SOCKS4/4a/5 proxy port (default 1086; 0 turns it off)
  --http-port PORT    local HTTP proxy port, CONNECT and plain requests (default 1087;
                      0 turns it off)
  --dns LIST          comma-separated DNS server addresses (port 53) for the engine's own
                      dispatched lookups (default 1.1.1.1); the names that clients connect
                      to are resolved by the system's resolver
  --log-level LEVEL   trace, debug, info, warn or error (default info)
  --help              show this text

Example:
  vornvpn-engine --socks-port 1086 --http-port 1087
  curl --socks5-hostname 127.0.0.1:1086 http://example.com/
  curl -x http://127.0.0.1:1087 http://example.com/
)";

constexpr std::string_view kLogLevels[] = {"trace", "debug", "info", "warn", "error"};

struct Options {
  std::uint16_t socks_port = 1086;
  std::uint16_t http_port = 1087;
  std::string dns = "1.1.1.1";
  std::string log_level = "info";
};

std::optional<std::uint16_t> parse_port(std::string_view text) {
  std::uint16_t port = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return port;
}

bool fail(std::string_view why) {
  std::cerr << "vornvpn-engine: " << why << " (see --help)\n";
  return false;
}

// Checks one option's value into `o`; false after printing why it is refused.
bool take_value(std::string_view arg, std::string_view value, Options& o) {
  // A value that looks like the next option means this one's value was left out.
  if (value.starts_with("--")) return fail(std::string(arg) + " needs a value, not " + std::string(value));
  if (arg == "--socks-port" || arg == "--http-port") {
    std::optional<std::uint16_t> port = parse_port(value);
    if (!port) return fail(std::string(arg) + ": not a port: " + std::string(value));
    (arg == "--socks-port" ? o.socks_port : o.http_port) = *port;
    return true;
  }
  if (arg == "--dns") {
    // An empty list would quietly fall back to the built-in public resolver.
    const std::vector<std::string> servers = brimlet::parse_dns_servers(value);
    if (value.empty() || servers.empty()) return fail("--dns needs at least one address");
    for (const std::string& server : servers) {
      if (!brimlet::parse_ip_literal(server)) {
        return fail("--dns: not an IP address: " + server);
      }
    }
    o.dns = value;
    return true;
  }
  if (std::find(std::begin(kLogLevels), std::end(kLogLevels), value) == std::end(kLogLevels)) {
    return fail("--log-level: not a level: " + std::string(value));
  }
  o.log_level = value;
  return true;
}

// Options, or nothing after printing why not.
std::optional<Options> parse_options(int argc, char** argv, bool* help) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      *help = true;
      return o;
    }
    if (arg != "--socks-port" && arg != "--http-port" && arg != "--dns" && arg != "--log-level") {
      fail("unknown option " + std::string(arg));
      return std::nullopt;
    }
    if (i + 1 >= argc) {
      fail(std::string(arg) + " needs a value");
      return std::nullopt;
    }
    if (!take_value(arg, argv[++i], o)) return std::nullopt;
  }
  if (o.socks_port == 0 && o.http_port == 0) {
    fail("--socks-port and --http-port are both 0: nothing would listen");
    return std::nullopt;
  }
  return o;
}

// Many proxied connections hold two descriptors each: the soft limit (often 1024) is raised
// to the hard one, so that the listeners meet their limit much later.
void raise_descriptor_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
  limit.rlim_cur = limit.rlim_max;
  if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) {
    std::cerr << "vornvpn-engine: cannot raise the open-file limit: " << std::strerror(errno) << "\n";
  }
}

brimlet::Config engine_config(const Options& o) {
  brimlet::Config config;
  config.outbounds.push_back(
      {std::string(brimlet::kDirectProtocol), std::string(brimlet::kDirectTag), std::nullopt});
  config.dns = brimlet::DnsConfig{brimlet::parse_dns_servers(o.dns), {}};
  config.log_level = brimlet::parse_log_level(o.log_level);
  config.http_proxy_port = o.http_port;
  config.socks_proxy_port = o.socks_port;
  return config;
}

}  // namespace

int main(int argc, char** argv) {
  bool help = false;
  std::optional<Options> options = parse_options(argc, argv, &help);
  if (help) {
    std::cout << kUsage;
    return 0;
  }
  if (!options) return 2;

  raise_descriptor_limit();
  vorn::oslog::configure({.syslog = false, .mirror_stderr = true});

  // The signals are taken by a thread of their own, which asks the engine to stop; every
  // other thread (the engine's included) inherits the mask.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  std::thread stopper([stop_signals] {
    int signal = 0;
    if (sigwait(&stop_signals, &signal) != 0) return;
    // A second signal ends the process the default way, should the stop hang.
    pthread_sigmask(SIG_UNBLOCK, &stop_signals, nullptr);
    // The start registers itself early; a signal that comes sooner waits for it.
    while (!brimlet::runtime::shutdown(kRuntimeId)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  });
  stopper.detach();

  brimlet::StartOptions start;
  start.config = engine_config(*options);
  vorn::Result<void, std::string> result = brimlet::runtime::start(kRuntimeId, std::move(start));
  if (!result) {
    std::cerr << "vornvpn-engine: start failed: " << result.error() << "\n";
    return 1;
  }
  return 0;
}
