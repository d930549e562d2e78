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

// A copy of the build's host stands in for a provider: it needs the libraries of ours beside
// it and names where they are.
TEST_F(InstallScript, AProviderThatNeedsALibraryOfOursOrNamesASearchPathIsRefused) {
  const fs::path build = private_ / "build";
  fs::create_directories(build / "app");
  fs::create_symlink(VORN_BUILD_DIR "/app/vornvpn", build / "app" / "vornvpn");
  fs::create_symlink(VORN_BUILD_DIR "/app/libvornvpn_app.so", build / "app" / "libvornvpn_app.so");
  fs::copy_file(VORN_BUILD_DIR "/app/vornvpn", build / "app" / "vornvpn-tunnel");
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

// Stand-in build trees of small programs built here: a host and its UI library, a provider,
// and an install script of the build's own form (cmake's file(INSTALL) of the component
// "vornvpn"). Beside them lie a user's files (uid 65534), as a user's copy of an interpreter
// would: the install must leave them as they are.
class InstallOfStandIns : public InstallScript {
 protected:
  static constexpr uid_t kUser = 65534;

  void SetUp() override {
    InstallScript::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    if (!brimlet::netns::ok({"sh", "-c", "command -v gcc"})) GTEST_SKIP() << "gcc is missing";
    source_ = private_ / "program.c";
    ASSERT_TRUE(write_file_atomic(source_, "int main(int argc, char** argv) { (void)argv; return argc * 1000 + 1; }\n", 0644));
    ASSERT_TRUE(write_file_atomic(private_ / "library.c", "int library_answer(void) { return 42; }\n", 0644));
    users_ = private_ / "users";
    fs::create_directories(users_);
    ASSERT_EQ(compile(users_ / "program", {source_.string()}), "");
    ASSERT_EQ(compile(users_ / "libx.so", {"-shared", "-fPIC", (private_ / "library.c").string()}), "");
    for (const fs::path& file : {users_ / "program", users_ / "libx.so"}) {
      ASSERT_EQ(::chown(file.c_str(), kUser, kUser), 0) << file;
      ASSERT_EQ(::chmod(file.c_str(), 0755), 0) << file;
    }
    clean_ = private_ / "clean";
    fs::create_directories(clean_);
    ASSERT_EQ(compile(clean_ / "vornvpn-tunnel", {source_.string()}), "");
  }

  // Builds `out` with gcc in `dir`; what the compiler said when it failed, else "".
  std::string compile(const fs::path& out, const std::vector<std::string>& arguments, const fs::path& dir = "/") const {
    std::vector<std::string> argv = {"sh", "-c", "cd \"$1\" && shift && exec \"$@\" 2>&1", "sh", dir.string(),
                                     "gcc", "-o", out.string()};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    const auto r = brimlet::netns::run(argv, std::chrono::seconds(120));
    return r.status == 0 ? "" : "gcc: " + r.out;
  }

  // A build tree in `dir` whose provider is `provider` (copied as it is, a link as a link) and
  // whose install puts `installed` into the prefix as the provider.
  void stand_in_build(const fs::path& dir, const fs::path& provider, const fs::path& installed) const {
    fs::create_directories(dir / "app");
    fs::copy_file(users_ / "program", dir / "app" / "vornvpn");
    fs::copy_file(users_ / "libx.so", dir / "app" / "libvornvpn_app.so");
    fs::copy(provider, dir / "app" / "vornvpn-tunnel", fs::copy_options::copy_symlinks);
    ASSERT_EQ(installed.filename(), "vornvpn-tunnel");
    const std::string app = (dir / "app").string();
    ASSERT_TRUE(write_file_atomic(
        dir / "cmake_install.cmake",
        "if(CMAKE_INSTALL_COMPONENT STREQUAL \"vornvpn\")\n"
        "  file(INSTALL DESTINATION \"${CMAKE_INSTALL_PREFIX}\" TYPE EXECUTABLE FILES \"" + app + "/vornvpn\" \"" +
            installed.string() + "\")\n"
        "  file(INSTALL DESTINATION \"${CMAKE_INSTALL_PREFIX}\" TYPE SHARED_LIBRARY FILES \"" + app +
            "/libvornvpn_app.so\")\n"
        "endif()\n",
        0644));
  }

  // Every set-uid file under `root`, links not followed.
  static std::vector<std::string> set_uid_files(const fs::path& root) {
    std::vector<std::string> out;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
      struct stat st {};
      if (::lstat(entry.path().c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & (S_ISUID | S_ISGID)) != 0) {
        out.push_back(entry.path().string());
      }
    }
    return out;
  }
  // The user's files as they were made: theirs, 0755.
  void expect_users_files_untouched() const {
    for (const fs::path& file : {users_ / "program", users_ / "libx.so"}) {
      struct stat st {};
      ASSERT_EQ(::lstat(file.c_str(), &st), 0) << file;
      EXPECT_EQ(st.st_uid, kUser) << file;
      EXPECT_EQ(st.st_gid, kUser) << file;
      EXPECT_EQ(st.st_mode & 07777, 0755u) << file;
    }
  }

  fs::path source_, users_, clean_;
};

// A provider that is a link to a user's program, that needs a library by a path (relative:
// from the caller's directory; or absolute, outside the system's directories), or that names
// a program interpreter of a user's: each would run the user's code as root. Refused in the
// build before anything is made, and refused installed, before the set-uid bit, when the
// install put it in the prefix in place of the provider that was checked.
TEST_F(InstallOfStandIns, AProviderThatWouldRunAUsersCodeIsRefusedInTheBuildAndAgainInstalled) {
  const std::string users_library = (users_ / "libx.so").string();
  const std::string users_interpreter = (users_ / "ld.so").string();
  struct Case {
    std::string name;
    std::vector<std::string> flags;  // none: a link to the user's program
    std::string said;
  } cases[] = {
      {"link", {}, "it is a symbolic link: only a copy of the build's own program is made set-uid"},
      {"relative-library", {"-Wl,--no-as-needed", "./libx.so"},
       "it needs a library by a path, not by a plain file name (./libx.so): the loader opens it there"},
      {"absolute-library", {"-Wl,--no-as-needed", users_library},
       "it needs a library by a path, not by a plain file name (" + users_library + "): the loader opens it there"},
      {"interpreter", {"-Wl,--dynamic-linker=" + users_interpreter},
       "its program interpreter " + users_interpreter + " is not the system's (/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path dir = private_ / c.name;
    const fs::path made = dir / "made";
    fs::create_directories(made);
    if (c.flags.empty()) {
      fs::create_symlink(users_ / "program", made / "vornvpn-tunnel");
    } else {
      fs::copy_file(users_ / "libx.so", made / "libx.so");
      std::vector<std::string> arguments = {source_.string()};
      arguments.insert(arguments.end(), c.flags.begin(), c.flags.end());
      ASSERT_EQ(compile(made / "vornvpn-tunnel", arguments, made), "");
    }

    // In the build.
    const fs::path build = dir / "build";
    stand_in_build(build, made / "vornvpn-tunnel", build / "app" / "vornvpn-tunnel");
    const fs::path prefix = dir / "installed" / "vornvpn";
    const auto refused = install({"--build-dir", build.string(), "--prefix", prefix.string()});
    const std::string provider = (build / "app" / "vornvpn-tunnel").string();
    EXPECT_EQ(refused.status, 1) << refused.out;
    EXPECT_NE(refused.out.find(provider + ": " + c.said), std::string::npos) << refused.out;
    EXPECT_NE(refused.out.find(provider + " is not installed set-uid"), std::string::npos) << refused.out;
    EXPECT_FALSE(fs::exists(prefix.parent_path())) << "something was made:\n" << refused.out;

    // Put in the prefix by an install of a build whose own provider passed.
    const fs::path changed = dir / "changed";
    stand_in_build(changed, clean_ / "vornvpn-tunnel", made / "vornvpn-tunnel");
    const fs::path prefix_after = dir / "installed-after" / "vornvpn";
    const auto refused_after = install({"--build-dir", changed.string(), "--prefix", prefix_after.string()});
    const std::string installed = (prefix_after / "vornvpn-tunnel").string();
    EXPECT_EQ(refused_after.status, 1) << refused_after.out;
    EXPECT_NE(refused_after.out.find(installed + ": " + c.said), std::string::npos) << refused_after.out;
    EXPECT_NE(refused_after.out.find(installed + " is not installed set-uid"), std::string::npos) << refused_after.out;
    EXPECT_EQ(refused_after.out.find((changed / "app" / "vornvpn-tunnel").string() + ":"), std::string::npos)
        << refused_after.out;

    EXPECT_EQ(set_uid_files(private_), std::vector<std::string>{}) << refused_after.out;
    expect_users_files_untouched();
  }
}

// A good build is installed as a copy of its provider, root's and set-uid, with owners changed
// on the links themselves: the build's host that is a link to a user's program, and the
// provider's link that an earlier install of a linked build left in the prefix (its target
// as old as the new provider, so that cmake takes it for up to date) is replaced.
TEST_F(InstallOfStandIns, AGoodProviderIsInstalledAsACopyAndNothingIsChangedThroughALink) {
  const fs::path build = private_ / "build";
  stand_in_build(build, clean_ / "vornvpn-tunnel", build / "app" / "vornvpn-tunnel");
  fs::remove(build / "app" / "vornvpn");
  fs::create_symlink(users_ / "program", build / "app" / "vornvpn");
  const fs::path prefix = directory("good", 0, 0, 0755) / "vornvpn";
  ASSERT_EQ(::mkdir(prefix.c_str(), 0755), 0);
  fs::create_symlink(users_ / "program", prefix / "vornvpn-tunnel");
  fs::last_write_time(users_ / "program", fs::last_write_time(build / "app" / "vornvpn-tunnel"));

  const auto r = install({"--build-dir", build.string(), "--prefix", prefix.string()});
  ASSERT_EQ(r.status, 0) << r.out;
  struct stat st {};
  ASSERT_EQ(::lstat((prefix / "vornvpn-tunnel").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_gid, 0u);
  EXPECT_EQ(st.st_mode & 07777, 04755u);
  EXPECT_EQ(read_file(prefix / "vornvpn-tunnel").value_or("<missing>"), read_file(clean_ / "vornvpn-tunnel").value_or(""));
  ASSERT_EQ(::lstat((prefix / "vornvpn").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(set_uid_files(private_), std::vector<std::string>{(prefix / "vornvpn-tunnel").string()});
  expect_users_files_untouched();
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
