// The test servers the service's benchmarks talk to, on loopback: the test PKI, a DNS server
// that knows the API host, and the API server with the good certificate. A server that does
// not start ends the benchmark.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "vorn/peers/api_server.h"
#include "vorn/peers/dns_server.h"
#include "vorn/peers/test_pki.h"

namespace vorn::api::bench {

inline constexpr const char* kApiHost = "api.vorn.test";

struct BenchServers {
  BenchServers() {
    auto made = peers::TestPki::create();
    if (!made) fail("test PKI: " + made.error());
    pki = std::make_unique<peers::TestPki>(std::move(*made));
    auto certs = pki->standard();
    if (!certs) fail("test certificates: " + certs.error());
    peers::DnsOptions dns_options;
    dns_options.records[kApiHost] = {"127.0.0.1"};
    dns = std::make_unique<peers::DnsServer>(dns_options);
    peers::ApiOptions api_options;
    api_options.quic.cert_file = certs->good.cert_file;
    api_options.quic.key_file = certs->good.key_file;
    api = std::make_unique<peers::ApiServer>(api_options);
    if (auto r = dns->start(); !r) fail("DNS server: " + r.error());
    if (auto r = api->start(); !r) fail("API server: " + r.error());
  }

  std::string server_host() const { return std::string(kApiHost) + ":" + std::to_string(api->port()); }

  std::unique_ptr<peers::TestPki> pki;
  std::unique_ptr<peers::DnsServer> dns;
  std::unique_ptr<peers::ApiServer> api;

 private:
  [[noreturn]] static void fail(const std::string& why) {
    std::fprintf(stderr, "%s\n", why.c_str());
    std::exit(1);
  }
};

}  // namespace vorn::api::bench
