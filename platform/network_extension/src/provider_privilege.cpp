/*
 * Decides whether the provider program lacks the root privilege it needs and, if so, builds an
 * error saying why. The reason is either set-uid root on a nosuid mount, a file capability that is
 * not enough, or neither. The probe holds the effective uid and the two file checks as functions,
 * so of_this_process plugs in the real checks and others can be supplied.
 */
#include "vorn/network_extension/provider_privilege.h"

#include <endian.h>
#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <string>

namespace vorn::ne {

namespace {

std::uint32_t little_endian_word(std::string_view bytes, std::size_t index) {
  std::uint32_t v;
  // The caller must have checked that bytes extends through word index + 1.
  std::memcpy(&v, bytes.data() + index * sizeof v, sizeof v);
  return le32toh(v);
}

}  // namespace

NetworkAdminProbe NetworkAdminProbe::of_this_process() {
  NetworkAdminProbe probe;
  probe.euid = ::geteuid();
  probe.file_capability = file_capability_grants_network_admin;
  probe.nosuid_mount = on_nosuid_mount;
  return probe;
}

std::optional<ProviderError> check_network_admin(const std::filesystem::path& program, const NetworkAdminProbe& probe) {
  // The process already runs as root, so nothing is missing.
  if (probe.euid == 0) return std::nullopt;
  struct stat st {};
  // A program that cannot be stat'ed yields no error here.
  if (::stat(program.c_str(), &st) != 0) return std::nullopt;
  const std::string p = program.string();
  const std::string install = std::string(kInstallAdvice);
  if (st.st_uid == 0 && (st.st_mode & S_ISUID) != 0) {
    // Set-uid root works unless the mount ignores set-uid; a missing check counts as a mount that
    // honours it.
    if (!probe.nosuid_mount || !probe.nosuid_mount(program)) return std::nullopt;
    return network_admin_required(p + " cannot run as root: it is set-uid root on a file system mounted nosuid; " +
                                  install + " (with --prefix on a file system that honours set-uid)");
  }
  if (probe.file_capability && probe.file_capability(program)) {
    return network_admin_required(p + " cannot run as root: the file capability cap_net_admin+ep lets it make its "
                                      "interface but not write /var/lib/vornvpn or /etc/resolv.conf; " + install);
  }
  return network_admin_required(p + " cannot run as root: it is not set-uid root and the host does not run as root; " +
                                install);
}

bool capability_attribute_grants_network_admin(std::string_view attribute) {
  if (attribute.size() < sizeof(std::uint32_t)) return false;
  const std::uint32_t magic = little_endian_word(attribute, 0);
  std::size_t size = 0;
  switch (magic & VFS_CAP_REVISION_MASK) {
    case VFS_CAP_REVISION_1: size = XATTR_CAPS_SZ_1; break;
    case VFS_CAP_REVISION_2: size = XATTR_CAPS_SZ_2; break;
    case VFS_CAP_REVISION_3: size = XATTR_CAPS_SZ_3; break;
    default: return false;
  }
  // Each revision has its own length, which must be present. Without the effective flag, the
  // permitted capabilities are not raised at exec.
  if (attribute.size() < size || (magic & VFS_CAP_FLAGS_EFFECTIVE) == 0) return false;
  // The permitted set of the first 32 capabilities follows the magic word.
  return (little_endian_word(attribute, 1) & (std::uint32_t{1} << CAP_NET_ADMIN)) != 0;
}

bool file_capability_grants_network_admin(const std::filesystem::path& program) {
  // There is room for the largest revision; a larger attribute makes getxattr fail, which counts
  // as no grant.
  char buf[XATTR_CAPS_SZ_3 + 16];
  const ssize_t n = ::getxattr(program.c_str(), "security.capability", buf, sizeof buf);
  if (n <= 0) return false;
  return capability_attribute_grants_network_admin(std::string_view(buf, static_cast<std::size_t>(n)));
}

bool on_nosuid_mount(const std::filesystem::path& program) {
  struct statvfs vfs {};
  // Only a successful statvfs that reports ST_NOSUID counts as a nosuid mount.
  return ::statvfs(program.c_str(), &vfs) == 0 && (vfs.f_flag & ST_NOSUID) != 0;
}

}  // namespace vorn::ne
