// vorn-peer-pki: writes a test CA and the standard leaves into a directory the caller owns.
//   vorn-peer-pki --dir DIR
// prints "CA <file>", then "<NAME> <cert file> <key file>" for GOOD, WRONG_NAME, EXPIRED and
// SELF_SIGNED, then "READY dir=DIR", and exits.
#include <iostream>

#include "command_reader.h"
#include "vorn/peers/test_pki.h"

using namespace vorn::peers;

int main(int argc, char** argv) {
  tools::Args args(argc, argv);
  auto dir = args.value("dir");
  if (!dir || dir->empty() || !args.unknown({"dir"}).empty()) {
    std::cerr << "usage: vorn-peer-pki --dir DIR\n";
    return 2;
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
  std::cout << "READY dir=" << *dir << std::endl;
  return 0;
}
