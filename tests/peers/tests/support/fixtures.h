// Shared set-up of the peers' tests: one test PKI per test process and small helpers.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "varint.h"
#include "vorn/peers/test_pki.h"

namespace vorn::peers::testing {

class PkiTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite();
  static void TearDownTestSuite();

  static const TestPki& pki() { return *pki_; }
  static const StandardCerts& certs() { return *certs_; }

 private:
  static std::optional<TestPki> pki_;
  static std::optional<StandardCerts> certs_;
};

// A tunnel request header: type varint, address length varint, address.
inline std::string tunnel_header(std::uint64_t type, const std::string& address) {
  std::string out;
  append_varint(out, type);
  append_varint(out, address.size());
  return out + address;
}
inline std::string tcp_header(const std::string& address) { return tunnel_header(0x403, address); }
inline std::string udp_header(const std::string& address) { return tunnel_header(0x402, address); }
inline std::string udp_frame(const std::string& payload) {
  std::string out(2, '\0');
  out[0] = static_cast<char>(payload.size() >> 8);
  out[1] = static_cast<char>(payload.size() & 0xff);
  return out + payload;
}

}  // namespace vorn::peers::testing
