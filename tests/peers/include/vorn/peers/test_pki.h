// Certificates made at test time: a throw-away CA in a temporary directory and leaf
// certificates signed by it (or self-signed), with IP and DNS subject alternative names and
// chosen validity. Files are written only below the PKI's own directory, never into the
// repository; the directory goes away with the TestPki object that made it.
#pragma once

#include <string>
#include <vector>

#include "vorn/result.h"

namespace vorn::peers {

struct CertFiles {
  std::string cert_file;  // PEM certificate
  std::string key_file;   // PEM private key (ECDSA P-256)
  std::string cert_pem() const;
};

struct LeafRequest {
  std::string common_name = "vorn test server";
  std::vector<std::string> dns_names;
  std::vector<std::string> ip_addresses;
  enum class Validity { kCurrent, kExpired, kNotYetValid };
  Validity validity = Validity::kCurrent;
  bool self_signed = false;  // signed by its own key instead of the CA
};

// The usual set: good leaves carry the SANs below; the others are what a client must refuse.
struct StandardCerts {
  CertFiles good;         // 127.0.0.1-127.0.0.16, ::1, localhost, api.vorn.test, *.vorn.test
  CertFiles wrong_name;   // only 192.0.2.1 and wrong.vorn.invalid
  CertFiles expired;      // good's names, validity ended in 2020
  CertFiles self_signed;  // good's names, not signed by the CA
};

class TestPki {
 public:
  // A new CA in a fresh directory below $TMPDIR (or /tmp), or in `dir` when given (which must
  // exist and is then left in place).
  static Result<TestPki, std::string> create(const std::string& dir = {});
  TestPki(TestPki&& other) noexcept;
  TestPki& operator=(TestPki&&) = delete;
  ~TestPki();

  const std::string& dir() const { return dir_; }
  // What a client trusts.
  const std::string& ca_file() const { return ca_.cert_file; }
  std::string ca_pem() const { return ca_.cert_pem(); }

  // Writes <name>.pem and <name>.key into the directory.
  Result<CertFiles, std::string> issue(const std::string& name, const LeafRequest& leaf);
  Result<StandardCerts, std::string> standard();

  // The names every good leaf carries.
  static LeafRequest good_leaf();

  // One PKI and its standard leaves for the whole test process, made on first use; throws
  // std::runtime_error when they cannot be made (a test cannot go on without them).
  static TestPki& process_pki();
  static const StandardCerts& process_certs();

 private:
  TestPki() = default;
  Result<void, std::string> run(const std::vector<std::string>& args) const;
  Result<std::string, std::string> make_key(const std::string& name) const;

  std::string dir_;
  bool owns_dir_ = false;
  CertFiles ca_;
};

}  // namespace vorn::peers
