// scripts/install, run as root, refusing what would make its set-uid tunnel root's hole: a
// sanitizer build (its runtime takes a log file and more from any caller's environment) outside
// a directory that only the test's own processes reach, a provider that needs a library of ours
// or names a search path, and a prefix whose last directory is not root's alone however it is
// spelt. Each refusal comes before anything is installed.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "netns/netns_topology.h"
#include "private_install.h"
#include "vorn/file_io.h"

namespace vorn::tunnel_provider::testing {
namespace {

namespace fs = std::filesystem;

constexpr const char* kScript = VORN_SOURCE_DIR "/scripts/install";
constexpr const char* kSanitizerBuild =
    "it is a sanitizer build, whose runtime takes options from its caller's environment";

class InstallScript : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "the install runs as root";
    for (const char* tool : {"readelf", "getent", "cmake"}) {
      if (!brimlet::netns::ok({"sh", "-c", std::string("command -v ") + tool})) GTEST_SKIP() << tool << " is missing";
    }
    // The tests install the sanitizer build; it shows what is refused before anything is made.
    const brimlet::netns::RunResult symbols =
        brimlet::netns::run({"readelf", "--dyn-syms", "-W", VORN_BUILD_DIR "/app/vornvpn-tunnel"});
    if (symbols.out.find("__asan_") == std::string::npos) GTEST_SKIP() << "this build has no sanitizer runtime";
    group_ = unheld_group_id();
    private_ = fs::temp_directory_path() / ("vorn-install-script-" + std::to_string(::getpid()));
    ASSERT_EQ(make_private_directory(private_, group_), "");
  }
  void TearDown() override {
    std::error_code ec;
    if (!private_.empty()) fs::remove_all(private_, ec);
  }

  // scripts/install with `arguments`, started in `dir`; its standard output and error.
  brimlet::netns::RunResult install(const std::vector<std::string>& arguments, const fs::path& dir = "/") const {
    std::vector<std::string> argv = {"sh", "-c", "cd \"$1\" && shift && exec \"$@\" 2>&1", "sh", dir.string(), kScript};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    return brimlet::netns::run(argv, std::chrono::seconds(120));
  }
  // A directory in the test's own, owned and moded as given.
  fs::path directory(const std::string& name, uid_t owner, gid_t group, mode_t mode) const {
    const fs::path dir = private_ / name;
    EXPECT_EQ(::mkdir(dir.c_str(), 0700), 0) << dir;
    EXPECT_EQ(::chown(dir.c_str(), owner, group), 0) << dir;
    EXPECT_EQ(::chmod(dir.c_str(), mode), 0) << dir;
    return dir;
  }

  gid_t group_ = 0;
  fs::path private_;
};

TEST_F(InstallScript, ASanitizerBuildIsInstalledOnlyWhereTheTestsProcessesAloneReachIt) {
  const std::string g = std::to_string(group_);
  const gid_t users_group = ::getpwuid(65534) != nullptr ? ::getpwuid(65534)->pw_gid : 0;
  struct Case {
    std::string name;
    fs::path parent;
    bool for_tests;
    std::string said;
  } cases[] = {
      {"no switch", private_, false, kSanitizerBuild},
      {"0755", directory("open", 0, 0, 0755), true, "is not root's with mode 0750 or stricter (owner uid 0, mode 755)"},
      {"other may enter", directory("search", 0, group_, 0751), true, "mode 751)"},
      {"group may write", directory("group-write", 0, group_, 0770), true, "mode 770)"},
      {"a user's", directory("users", 65534, group_, 0750), true, "(owner uid 65534, mode 750)"},
      {"root's group", directory("root-group", 0, 0, 0750), true, "lets in group 0, which is a group of the machine"},
      {"a user's primary group", directory("primary", 0, users_group, 0750), true,
       "lets in group " + std::to_string(users_group) + ", which is a group of the machine"},
      {"not made beforehand", private_ / "missing", true, "is not a directory made beforehand"},
  };
  // An access control list can let in whom the mode does not name (user 65534 here).
  struct {
    std::uint32_t version = 2;
    struct Entry {
      std::uint16_t tag, perm;
      std::uint32_t id;
    } entries[5] = {{0x01, 7, ~0u}, {0x02, 5, 65534}, {0x04, 5, ~0u}, {0x10, 5, ~0u}, {0x20, 0, ~0u}};
  } acl;
  const fs::path listed = directory("acl", 0, group_, 0750);
  const bool acl_set = ::setxattr(listed.c_str(), "system.posix_acl_access", &acl, sizeof acl, 0) == 0;
  std::vector<Case> all(std::begin(cases), std::end(cases));
  if (acl_set) {
    all.push_back({"access control list", listed, true, "has an access control list"});
  } else {
    std::cerr << "no access control list case: " << std::strerror(errno) << "\n";
  }
  for (const auto& c : all) {
    SCOPED_TRACE(c.name);
    const fs::path prefix = c.parent / "vornvpn";
    std::vector<std::string> arguments = {"--build-dir", VORN_BUILD_DIR, "--prefix", prefix.string()};
    if (c.for_tests) arguments.push_back("--sanitized-for-tests");
    const auto r = install(arguments);
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_NE(r.out.find(c.said), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(VORN_BUILD_DIR "/app/vornvpn-tunnel is not installed set-uid"), std::string::npos) << r.out;
    EXPECT_FALSE(fs::exists(prefix)) << "something was made:\n" << r.out;
  }
}

// The build's host stands in for a provider: it needs the libraries of ours beside it and names
// where they are.
TEST_F(InstallScript, AProviderThatNeedsALibraryOfOursOrNamesASearchPathIsRefused) {
  const fs::path build = private_ / "build";
  fs::create_directories(build / "app");
  fs::create_symlink(VORN_BUILD_DIR "/app/vornvpn", build / "app" / "vornvpn");
  fs::create_symlink(VORN_BUILD_DIR "/app/libvornvpn_app.so", build / "app" / "libvornvpn_app.so");
  fs::create_symlink(VORN_BUILD_DIR "/app/vornvpn", build / "app" / "vornvpn-tunnel");
  const fs::path prefix = private_ / "vornvpn";
  const auto r = install({"--build-dir", build.string(), "--prefix", prefix.string(), "--sanitized-for-tests"});
  EXPECT_EQ(r.status, 1) << r.out;
  const std::string provider = (build / "app" / "vornvpn-tunnel").string();
  for (const std::string said : {": it needs a library of ours (libvorn_", ": it carries a library search path",
                                 " is not installed set-uid"}) {
    EXPECT_NE(r.out.find(provider + said), std::string::npos) << said << "\n" << r.out;
  }
  EXPECT_EQ(r.out.find("sanitizer"), std::string::npos) << r.out;
  EXPECT_FALSE(fs::exists(prefix));
}

// Small programs built here stand in for the provider. One linked statically has no dynamic
// section, or (static-pie) no program interpreter: what it links in is out of the checks'
// sight, and stripped, its symbols too. A sanitizer runtime linked in may show in the full
// symbol table alone (a static-pie build's dynamic one holds none of it).
TEST_F(InstallScript, AStaticProviderOrOneWhoseSymbolTableNamesASanitizerIsRefusedBeforeAnythingIsInstalled) {
  for (const char* tool : {"gcc", "strip"}) {
    if (!brimlet::netns::ok({"sh", "-c", std::string("command -v ") + tool})) GTEST_SKIP() << tool << " is missing";
  }
  const std::string no_dynamic_section = ": it has no dynamic section: a static build";
  const std::string no_interpreter = ": it names no program interpreter: a static-pie build";
  const std::string search_path = ": it carries a library search path";
  const std::string sanitizer = std::string(": ") + kSanitizerBuild;
  struct Case {
    std::string name;
    std::vector<std::string> flags;
    bool stripped;
    std::vector<std::string> said, not_said;
  } cases[] = {
      {"static-ubsan", {"-static", "-fsanitize=undefined"}, false, {no_dynamic_section, sanitizer}, {no_interpreter}},
      {"static-ubsan-stripped", {"-static", "-fsanitize=undefined"}, true, {no_dynamic_section}, {sanitizer}},
      {"static-pie-ubsan", {"-static-pie", "-fsanitize=undefined"}, false, {no_interpreter, sanitizer},
       {no_dynamic_section}},
      {"dynamic-ubsan-linked-in", {"-fsanitize=undefined", "-static-libubsan"}, false, {sanitizer},
       {no_dynamic_section, no_interpreter}},
      // A dynamic program without a sanitizer, refused here only for its search path.
      {"dynamic-search-path", {"-Wl,-rpath,/nowhere"}, false, {search_path},
       {no_dynamic_section, no_interpreter, sanitizer}},
  };
  const fs::path source = private_ / "provider.c";
  ASSERT_TRUE(write_file_atomic(source, "int main(int argc, char** argv) { (void)argv; return argc * 1000 + 1; }\n", 0644));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path build = private_ / c.name;
    fs::create_directories(build / "app");
    fs::create_symlink(VORN_BUILD_DIR "/app/vornvpn", build / "app" / "vornvpn");
    fs::create_symlink(VORN_BUILD_DIR "/app/libvornvpn_app.so", build / "app" / "libvornvpn_app.so");
    const std::string provider = (build / "app" / "vornvpn-tunnel").string();
    std::vector<std::string> compile = {"sh", "-c", "exec \"$@\" 2>&1", "sh", "gcc", "-o", provider, source.string()};
    compile.insert(compile.end(), c.flags.begin(), c.flags.end());
    const auto compiled = brimlet::netns::run(compile, std::chrono::seconds(120));
    if (compiled.status != 0) GTEST_SKIP() << "cannot build " << c.name << " here:\n" << compiled.out;
    if (c.stripped) {
      ASSERT_TRUE(brimlet::netns::ok({"strip", provider}));
    }

    const fs::path prefix = private_ / (c.name + "-installed") / "vornvpn";
    const auto r = install({"--build-dir", build.string(), "--prefix", prefix.string()});
    EXPECT_EQ(r.status, 1) << r.out;
    for (const auto& said : c.said) EXPECT_NE(r.out.find(provider + said), std::string::npos) << said << "\n" << r.out;
    for (const auto& other : c.not_said) EXPECT_EQ(r.out.find(provider + other), std::string::npos) << other << "\n" << r.out;
    EXPECT_NE(r.out.find(provider + " is not installed set-uid"), std::string::npos) << r.out;
    EXPECT_FALSE(fs::exists(prefix.parent_path())) << "something was made:\n" << r.out;
  }
}

// Whatever its slashes, the prefix's last directory is the one checked as the programs'; a
// relative --build-dir or --data is read from where the script was started.
TEST_F(InstallScript, APrefixIsCheckedAsSpeltPlainlyAndRelativeDirectoriesAreTheCallers) {
  const fs::path sticky = directory("sticky", 0, 0, 01777);
  for (const std::string& spelt : {sticky.string() + "//", private_.string() + "//sticky///"}) {
    SCOPED_TRACE(spelt);
    const auto r = install({"--build-dir", VORN_BUILD_DIR, "--prefix", spelt, "--sanitized-for-tests"});
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_NE(r.out.find(sticky.string() + " is not root's alone (owner uid 0, mode 1777)"), std::string::npos)
        << r.out;
    EXPECT_TRUE(fs::is_empty(sticky)) << r.out;
  }

  const fs::path build = VORN_BUILD_DIR;
  const auto from_build = install({"--build-dir", build.filename().string(), "--prefix", (private_ / "a").string()},
                                  build.parent_path());
  EXPECT_EQ(from_build.status, 1) << from_build.out;
  EXPECT_NE(from_build.out.find((build / "app/vornvpn-tunnel").string() + ": " + kSanitizerBuild), std::string::npos)
      << from_build.out;

  fs::create_directories(private_ / "data");
  const auto from_data =
      install({"--build-dir", VORN_BUILD_DIR, "--data", "data", "--prefix", (private_ / "a").string()}, private_);
  EXPECT_EQ(from_data.status, 1) << from_data.out;
  EXPECT_NE(from_data.out.find("no " + (private_ / "data").string() + "/geo.mmdb"), std::string::npos) << from_data.out;
  EXPECT_FALSE(fs::exists(private_ / "a"));
}

}  // namespace
}  // namespace vorn::tunnel_provider::testing
