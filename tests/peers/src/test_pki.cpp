/*
 * Builds a throwaway certificate authority and leaf certificates by running the certtool command
 * line tool in a working directory. create makes or adopts the directory and a self-signed CA,
 * issue writes a template per leaf and signs it with that CA or by itself, and standard issues the
 * fixed set of good, wrong-name, expired and self-signed leaves. Every tool run appends its output
 * to one log in the directory. process_pki and process_certs build these once per process and
 * throw on failure.
 */
#include "vorn/peers/test_pki.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

// environ is passed to posix_spawnp so certtool inherits the test process's environment.
extern char** environ;

namespace vorn::peers {
namespace fs = std::filesystem;

std::string CertFiles::cert_pem() const {
  std::ifstream in(cert_file);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

Result<TestPki, std::string> TestPki::create(const std::string& dir) {
  TestPki pki;
  // An empty dir means a fresh temporary directory under TMPDIR (or /tmp when unset or empty) that
  // the object deletes on destruction; a given dir is used as is and left in place.
  if (dir.empty()) {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/vorn-pki-XXXXXX";
    if (!::mkdtemp(pattern.data())) return err("cannot create a directory from " + pattern);
    pki.dir_ = pattern;
    pki.owns_dir_ = true;
  } else {
    pki.dir_ = dir;
  }
  auto key = pki.make_key("ca");
  if (!key) return err(key.error());
  std::string tmpl = pki.dir_ + "/ca.tmpl";
  // The temporary stream is flushed and closed at the end of this statement, before certtool reads
  // the template.
  std::ofstream(tmpl) << "cn = \"Vorn Test CA\"\nca\ncert_signing_key\nexpiration_days = 30\n";
  std::string cert = pki.dir_ + "/ca.pem";
  if (auto r = pki.run({"certtool", "--generate-self-signed", "--load-privkey", *key, "--template",
                        tmpl, "--outfile", cert, "--no-text"});
      !r) {
    return err(r.error());
  }
  pki.ca_ = {cert, *key};
  return pki;
}

TestPki::TestPki(TestPki&& other) noexcept
    : dir_(std::move(other.dir_)), owns_dir_(other.owns_dir_), ca_(std::move(other.ca_)) {
  // The moved-from object must not delete the directory the new one now owns.
  other.owns_dir_ = false;
}

TestPki::~TestPki() {
  if (owns_dir_) {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
}

Result<void, std::string> TestPki::run(const std::vector<std::string>& args) const {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::string log = dir_ + "/certtool.log";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // stdout goes to the log, then fd 2 is made a copy of it, so both output streams of certtool
  // land there.
  posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  pid_t pid = 0;
  int rv = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rv != 0) return err(std::string("cannot run certtool"));
  int status = 0;
  // Retries the wait only when a signal interrupts it.
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return err("certtool failed, see " + log);
  }
  return {};
}

Result<std::string, std::string> TestPki::make_key(const std::string& name) const {
  std::string key = dir_ + "/" + name + ".key";
  if (auto r = run({"certtool", "--generate-privkey", "--key-type=ecdsa", "--curve=secp256r1",
                    "--outfile", key, "--no-text"});
      !r) {
    return err(r.error());
  }
  return key;
}

Result<CertFiles, std::string> TestPki::issue(const std::string& name, const LeafRequest& leaf) {
  auto key = make_key(name);
  if (!key) return err(key.error());
  std::string tmpl = dir_ + "/" + name + ".tmpl";
  {
    std::ofstream t(tmpl);
    t << "cn = \"" << leaf.common_name << "\"\n";
    for (const auto& d : leaf.dns_names) t << "dns_name = \"" << d << "\"\n";
    for (const auto& ip : leaf.ip_addresses) t << "ip_address = \"" << ip << "\"\n";
    t << "tls_www_server\nsigning_key\n";
    // The validity choice gives a window starting now for 30 days, or a fixed window lying wholly
    // in the past or wholly in the future.
    switch (leaf.validity) {
      case LeafRequest::Validity::kCurrent:
        t << "expiration_days = 30\n";
        break;
      case LeafRequest::Validity::kExpired:
        t << "activation_date = \"2019-01-01 00:00:00\"\nexpiration_date = \"2020-01-01 00:00:00\"\n";
        break;
      case LeafRequest::Validity::kNotYetValid:
        t << "activation_date = \"2099-01-01 00:00:00\"\nexpiration_date = \"2100-01-01 00:00:00\"\n";
        break;
    }
  }
  std::string cert = dir_ + "/" + name + ".pem";
  std::vector<std::string> args;
  if (leaf.self_signed) {
    args = {"certtool", "--generate-self-signed", "--load-privkey", *key};
  } else {
    args = {"certtool", "--generate-certificate", "--load-privkey", *key, "--load-ca-certificate",
            ca_.cert_file, "--load-ca-privkey", ca_.key_file};
  }
  args.insert(args.end(), {"--template", tmpl, "--outfile", cert, "--no-text"});
  if (auto r = run(args); !r) return err(r.error());
  return CertFiles{cert, *key};
}

LeafRequest TestPki::good_leaf() {
  LeafRequest leaf;
  leaf.dns_names = {"localhost", "api.vorn.test", "*.vorn.test"};
  for (int i = 1; i <= 16; ++i) leaf.ip_addresses.push_back("127.0.0." + std::to_string(i));
  leaf.ip_addresses.push_back("::1");
  return leaf;
}

Result<StandardCerts, std::string> TestPki::standard() {
  StandardCerts out;
  LeafRequest good = good_leaf();
  auto g = issue("good", good);
  if (!g) return err(g.error());
  out.good = *g;

  LeafRequest wrong;
  wrong.dns_names = {"wrong.vorn.invalid"};
  wrong.ip_addresses = {"192.0.2.1"};
  auto w = issue("wrong_name", wrong);
  if (!w) return err(w.error());
  out.wrong_name = *w;

  // The expired and self-signed leaves copy the good names, so each differs from the good leaf in
  // a single property.
  LeafRequest expired = good;
  expired.validity = LeafRequest::Validity::kExpired;
  auto e = issue("expired", expired);
  if (!e) return err(e.error());
  out.expired = *e;

  LeafRequest self = good;
  self.self_signed = true;
  auto s = issue("self_signed", self);
  if (!s) return err(s.error());
  out.self_signed = *s;
  return out;
}

TestPki& TestPki::process_pki() {
  // The function-local static is initialized once, on first call; a failed result stays cached, so
  // every later call throws again.
  static auto p = TestPki::create();
  if (!p) throw std::runtime_error("test PKI: " + p.error());
  return *p;
}

const StandardCerts& TestPki::process_certs() {
  static auto c = process_pki().standard();
  if (!c) throw std::runtime_error("test certificates: " + c.error());
  return *c;
}

}  // namespace vorn::peers
