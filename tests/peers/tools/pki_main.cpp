// vorn-peer-pki: writes a test CA and the standard leaves into a directory the caller owns.
//   vorn-peer-pki --dir DIR [--leaf NAME=SAN[,SAN...]]...
// prints "CA <file>", then "<NAME> <cert file> <key file>" for GOOD, WRONG_NAME, EXPIRED and
// SELF_SIGNED and for each extra leaf (SANs that parse as IP addresses become IP SANs, the
// rest DNS names), then "READY dir=DIR", and exits.
#include <arpa/inet.h>

#include <iostream>
#include <sstream>

#include "command_reader.h"
#include "vorn/peers/test_pki.h"

using namespace vorn::peers;

int main(int argc, char** argv) {
  tools::Args args(argc, argv);
  auto dir = args.value("dir");
  if (!dir || dir->empty() || !args.unknown({"dir", "leaf"}).empty()) {
    std::cerr << "usage: vorn-peer-pki --dir DIR [--leaf NAME=SAN[,SAN...]]...\n";
    return 2;
  }
  std::vector<std::pair<std::string, LeafRequest>> leaves;
  for (const auto& entry : args.values("leaf")) {
    const auto eq = entry.find('=');
    if (eq == std::string::npos || eq == 0 || entry.find_first_of("/ ") != std::string::npos) {
      std::cerr << "bad --leaf " << entry << "\n";
      return 2;
    }
    LeafRequest leaf;
    std::istringstream sans(entry.substr(eq + 1));
    for (std::string san; std::getline(sans, san, ',');) {
      unsigned char buf[16];
      const bool ip = inet_pton(AF_INET, san.c_str(), buf) == 1 || inet_pton(AF_INET6, san.c_str(), buf) == 1;
      (ip ? leaf.ip_addresses : leaf.dns_names).push_back(san);
    }
    leaves.emplace_back(entry.substr(0, eq), std::move(leaf));
  }
  auto pki = TestPki::create(*dir);
  if (!pki) {
    std::cerr << pki.error() << "\n";
    return 1;
  }
  auto certs = pki->standard();
  if (!certs) {
    std::cerr << certs.error() << "\n";
    return 1;
  }
  std::cout << "CA " << pki->ca_file() << "\n";
  for (auto& [name, files] : {std::pair{"GOOD", certs->good}, {"WRONG_NAME", certs->wrong_name},
                              {"EXPIRED", certs->expired}, {"SELF_SIGNED", certs->self_signed}}) {
    std::cout << name << " " << files.cert_file << " " << files.key_file << "\n";
  }
  for (const auto& [name, leaf] : leaves) {
    auto files = pki->issue(name, leaf);
    if (!files) {
      std::cerr << files.error() << "\n";
      return 1;
    }
    std::cout << name << " " << files->cert_file << " " << files->key_file << "\n";
  }
  std::cout << "READY dir=" << *dir << std::endl;
  return 0;
}
