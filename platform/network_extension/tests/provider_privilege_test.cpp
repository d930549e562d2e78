// Whether the host can see before a launch that the provider will not run as root: the
// verdict over the host's uid and the program's owner, mode, mount and file capabilities.
#include "vorn/network_extension/provider_privilege.h"

#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "vorn/network_extension/process.h"

namespace vorn::ne {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class ProviderPrivilege : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("vorn-privilege-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Creates a stub script owned by `owner` with the given mode. Giving it to a uid other than our
  // own needs root.
  fs::path program(const std::string& name, mode_t mode, uid_t owner) const {
    const fs::path p = dir_ / name;
    std::ofstream(p) << "#!/bin/sh\n";
    EXPECT_EQ(::chown(p.c_str(), owner, static_cast<gid_t>(-1)), 0);
    EXPECT_EQ(::chmod(p.c_str(), mode), 0);  // after chown, which clears set-uid
    return p;
  }

  fs::path dir_;
};

// Each case gives the host's euid, what the probe reports about file capabilities and nosuid, and
// the program's mode and owner. It expects check_network_admin to return either nothing or a
// refusal that starts with the given reason.
TEST_F(ProviderPrivilege, TheStartIsRefusedUnlessTheProgramWillRunAsRoot) {
  struct Case {
    const char* name;
    uid_t host_euid;
    bool file_capability;  // what the stand-in readers say
    bool nosuid;
    mode_t mode;
    uid_t owner;
    const char* refusal;  // nullptr: it may start
  } cases[] = {
      {"host runs as root", 0, false, false, 0755, 0, nullptr},
      {"user host, plain program", 1000, false, false, 0755, 0, "it is not set-uid root and the host does not run as root"},
      {"user host, cap_net_admin+ep on the program", 1000, true, false, 0755, 0,
       "the file capability cap_net_admin+ep lets it make its interface but not write /var/lib/vornvpn or "
       "/etc/resolv.conf"},
      {"user host, set-uid root program", 1000, false, false, 04755, 0, nullptr},
      {"user host, set-uid root program on a nosuid mount", 1000, false, true, 04755, 0,
       "it is set-uid root on a file system mounted nosuid"},
      {"user host, set-uid program of another user", 1000, false, false, 04755, 65534,
       "it is not set-uid root and the host does not run as root"},
      {"user host, set-gid root program", 1000, false, false, 02755, 0,
       "it is not set-uid root and the host does not run as root"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every owner here is 0 or 65534, so a run that is not root and is neither of those uids skips
    // all cases.
    if (c.owner != ::geteuid() && ::geteuid() != 0) {
      std::cout << "skipped without root (needs a program owned by " << c.owner << "): " << c.name << "\n";
      continue;
    }
    const fs::path p = program("provider", c.mode, c.owner);
    // The probe replaces the host's euid, its file-capability reader and its nosuid check. The
    // lambdas capture c by reference, which stays valid for the call.
    NetworkAdminProbe probe;
    probe.euid = c.host_euid;
    probe.file_capability = [&](const fs::path&) { return c.file_capability; };
    probe.nosuid_mount = [&](const fs::path&) { return c.nosuid; };
    auto verdict = check_network_admin(p, probe);
    ASSERT_EQ(verdict.has_value(), c.refusal != nullptr);
    if (verdict) {
      EXPECT_TRUE(is_network_admin_required(*verdict));
      EXPECT_EQ(verdict->domain, kNetworkPrivilegeErrorDomain);
      EXPECT_EQ(verdict->code, kNetworkAdminRequired);
      // rfind(…, 0) == 0 is a prefix test: the description must begin with "<path> cannot run as
      // root: <reason>".
      EXPECT_EQ(verdict->description.rfind(p.string() + " cannot run as root: " + c.refusal, 0), 0u)
          << verdict->description;
      // Every refusal names the install that works.
      EXPECT_NE(verdict->description.find(kInstallAdvice), std::string::npos);
    }
    // Removing the file means each case creates its program anew.
    fs::remove(p);
  }
}

// A path that does not exist gives no verdict.
TEST_F(ProviderPrivilege, AProgramThatCannotBeExaminedIsLeftToItsLaunch) {
  NetworkAdminProbe probe;
  probe.euid = 1000;
  probe.file_capability = [](const fs::path&) { return false; };
  // The launch reports the missing program with its own error.
  EXPECT_EQ(check_network_admin(dir_ / "no-such-provider", probe), std::nullopt);
}

// Encodes each word little-endian, the byte order of the file-capability attribute. For example,
// VFS_CAP_REVISION_2 | VFS_CAP_FLAGS_EFFECTIVE (0x02000001) becomes 01 00 00 02.
std::string attribute(std::vector<std::uint32_t> words) {
  std::string bytes;
  for (std::uint32_t w : words) {
    for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<char>((w >> (8 * i)) & 0xff));
  }
  return bytes;
}

// After the magic word comes the first permitted word, then the first inheritable word. Revision 1
// has 3 words, revision 2 has 5 and revision 3 has 6. Network admin counts only when the effective
// flag is set and bit CAP_NET_ADMIN is in the permitted word, and a length that does not fit the
// revision is rejected.
TEST(CapabilityAttribute, GrantsNetworkAdminOnlyWhenPermittedAndEffective) {
  constexpr std::uint32_t net_admin = 1u << CAP_NET_ADMIN;
  constexpr std::uint32_t net_raw = 1u << CAP_NET_RAW;
  struct Case {
    const char* name;
    std::string bytes;
    bool grants;
  } cases[] = {
      {"revision 2, +ep", attribute({VFS_CAP_REVISION_2 | VFS_CAP_FLAGS_EFFECTIVE, net_admin, 0, 0, 0}), true},
      {"revision 2, among others",
       attribute({VFS_CAP_REVISION_2 | VFS_CAP_FLAGS_EFFECTIVE, net_raw | net_admin, 0, 0, 0}), true},
      {"revision 2, +p without the effective flag", attribute({VFS_CAP_REVISION_2, net_admin, 0, 0, 0}), false},
      {"revision 2, inheritable only", attribute({VFS_CAP_REVISION_2 | VFS_CAP_FLAGS_EFFECTIVE, 0, net_admin, 0, 0}),
       false},
      {"revision 2, another capability", attribute({VFS_CAP_REVISION_2 | VFS_CAP_FLAGS_EFFECTIVE, net_raw, 0, 0, 0}),
       false},
      {"revision 1, +ep", attribute({VFS_CAP_REVISION_1 | VFS_CAP_FLAGS_EFFECTIVE, net_admin, 0}), true},
      {"revision 3, +ep", attribute({VFS_CAP_REVISION_3 | VFS_CAP_FLAGS_EFFECTIVE, net_admin, 0, 0, 0, 0}), true},
      {"revision 2, cut short", attribute({VFS_CAP_REVISION_2 | VFS_CAP_FLAGS_EFFECTIVE, net_admin, 0}), false},
      {"unknown revision", attribute({0x04000000u | VFS_CAP_FLAGS_EFFECTIVE, net_admin, 0, 0, 0, 0}), false},
      {"empty", "", false},
      {"three bytes", std::string("\x01\x00\x00", 3), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(capability_attribute_grants_network_admin(c.bytes), c.grants) << c.name;
  }
}

TEST_F(ProviderPrivilege, ReadsTheCapabilitiesThatSetcapWrites) {
  // Prefers /usr/sbin/setcap and falls back to /sbin/setcap; the skip below covers the case where
  // neither can be run.
  const fs::path setcap = ::access("/usr/sbin/setcap", X_OK) == 0 ? "/usr/sbin/setcap" : "/sbin/setcap";
  if (::geteuid() != 0 || ::access(setcap.c_str(), X_OK) != 0) GTEST_SKIP() << "needs root and setcap";
  const fs::path p = program("provider", 0755, 0);
  // A freshly written program has no capability attribute.
  EXPECT_FALSE(file_capability_grants_network_admin(p));
  struct Case {
    const char* capabilities;
    bool grants;
  } cases[] = {{"cap_net_admin+ep", true}, {"cap_net_admin+p", false}, {"cap_net_raw,cap_net_admin+ep", true},
               {"cap_net_raw+ep", false}};
  for (const auto& c : cases) {
    // Each run of setcap replaces the program's whole capability set, so the cases do not add up.
    auto r = run_command({setcap.string(), c.capabilities, p.string()}, 10s);
    ASSERT_TRUE(r && r->exit_code == 0) << (r ? r->output : r.error().message());
    EXPECT_EQ(file_capability_grants_network_admin(p), c.grants) << c.capabilities;
  }
  // A file that does not exist reads as granting nothing.
  EXPECT_FALSE(file_capability_grants_network_admin(dir_ / "no-such-provider"));
}

}  // namespace
}  // namespace vorn::ne
