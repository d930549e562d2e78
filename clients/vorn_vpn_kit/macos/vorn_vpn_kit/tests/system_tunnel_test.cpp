// The tunnel manager over the real preferences file and provider session, with the
// platform's scripted test provider standing where vornvpn-tunnel stands: what the UI is
// told for each way a provider run can go, and what the preferences file holds.
#include "vorn/vpn_kit/system_tunnel_preferences.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <iostream>
#include <regex>
#include <fstream>
#include <sstream>
#include <system_error>

#include <nlohmann/json.hpp>

#include "vorn/channels/testing/qt_test.h"
#include "vorn/channels/testing/scratch_dir.h"
#include "vorn/network_extension/provider_privilege.h"
#include "vorn/network_extension/testing/provider_record.h"
#include "vorn/oslog/oslog.h"
#include "vorn/testing/bounded_wait.h"
#include "vorn/vpn_kit/tunnel_manager.h"

namespace vorn::vpn_kit {
namespace {

using namespace std::chrono_literals;
using channels::testing::ScratchDir;
using channels::testing::wait_until;
using Json = nlohmann::json;

// The start text every test sends. Its auth value is the string that the command-line and log
// checks search for. The first test expects the provider to record these keys in sorted order, so
// the provider receives a re-serialised object, not this text as written.
constexpr const char* kConfig = R"({"server_ip": "10.0.0.1", "auth": "node-secret", "server_port": 443})";
// A report with neither an error type nor a detail is what a clean connect and a user's stop are
// expected to produce.
const StateReport kConnected{"Connected", std::nullopt, std::nullopt};
const StateReport kDisconnected{"Disconnected", std::nullopt, std::nullopt};

// Reads the whole file into a string. Failures print it as a diagnostic, and stored() parses it.
std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Each test builds its preferences and manager through make. Every state report is kept, and
// beside it whether the provider had already recorded its cleanup at that moment. The two vectors
// are indexed together.
class SystemTunnel : public ::testing::Test {
 protected:
  // Each run points at the scripted provider, which writes what it sees to record_file and follows
  // the named behaviour script. The socket goes under the test's own scratch directory, so runs
  // never share one.
  SystemTunnelSettings settings(const std::string& behaviour) const {
    SystemTunnelSettings s;
    s.preferences_file = preferences_file;
    s.session.provider = VORN_TEST_PROVIDER;
    s.session.arguments = {"--record", record_file.string(), "--behaviour", behaviour};
    s.session.socket_parent = scratch.path();
    // What the passing path must beat is long, for a sanitizer-built provider on a loaded
    // machine; a test about a deadline firing shortens it with a provider late on purpose.
    s.session.connect_timeout = vorn::bounded_wait::kPassingPathLimit;
    s.session.stop_grace = vorn::bounded_wait::kPassingPathLimit;
    // Judging by the log lines that a later test expects, this is how long a provider may ignore
    // SIGTERM before it is sent SIGKILL.
    s.session.term_grace = 2s;
    return s;
  }
  void make(const std::string& behaviour) { make(settings(behaviour)); }
  // The test keeps its own pointer to the preferences, so it can call load_all or shut_down beside
  // the manager. Calling make again replaces both objects, and with them the callback that feeds
  // reports.
  void make(SystemTunnelSettings s) {
    preferences = std::make_shared<SystemTunnelPreferences>(std::move(s));
    manager = std::make_unique<TunnelManager>(preferences);
    manager->set_on_state_changed([this](const StateReport& r) {
      reports.push_back(r);
      // What had happened by the time the UI heard of it.
      cleaned_up_at_report.push_back(recorded("cleanup"));
    });
  }
  // The manager goes before the preferences it shares. Tests that loop over cases call this
  // themselves at the end of each case.
  void TearDown() override {
    manager.reset();
    preferences.reset();
  }

  // This is true once at least n reports have arrived within the limit. With a short limit and n
  // one past the expected count, a false result is how the tests show that nothing further was
  // reported.
  bool wait_for_reports(std::size_t n, std::chrono::milliseconds limit = vorn::bounded_wait::kPassingPathLimit) {
    return wait_until([&] { return reports.size() >= n; }, limit);
  }
  bool recorded(const std::string& prefix) const { return record.has(prefix); }
  // Counts the record's "pid " entries, which these tests take as the number of provider launches.
  // A start refused before launch leaves the count unchanged.
  std::size_t provider_launches() const { return record.count("pid "); }
  // Throws if the file is missing or is not JSON, so call it only after a start that saved a
  // configuration.
  Json stored() const { return Json::parse(read_text(preferences_file)); }
  // Seeds the preferences file before make, so that the manager's load sees this content.
  // Directories are created first, because a fresh scratch directory has no config folder.
  void store(const Json& file) {
    std::filesystem::create_directories(preferences_file.parent_path());
    std::ofstream(preferences_file) << file.dump();
  }

  // Declared before the paths that are built from it, so the member initialisation order makes
  // those paths valid.
  ScratchDir scratch;
  std::filesystem::path preferences_file = scratch.path() / "config" / "vornvpn" / "tunnel-preferences.json";
  std::filesystem::path record_file = scratch.path() / "record.txt";
  ne::testing::ProviderRecord record{record_file};
  std::shared_ptr<SystemTunnelPreferences> preferences;
  std::unique_ptr<TunnelManager> manager;
  // Reports arrive through the state callback. Each entry at index i pairs with
  // cleaned_up_at_report[i].
  std::vector<StateReport> reports;
  std::vector<bool> cleaned_up_at_report;
};

TEST_F(SystemTunnel, AReadyProviderIsConnectedTakesMessagesAndIsDisconnectedAfterItsCleanUp) {
  oslog::CaptureSink log;
  make("ready");
  manager->start_vpn(kConfig);
  // On failure, the provider's record is printed to show how far the run got.
  ASSERT_TRUE(wait_for_reports(1)) << read_text(record_file);
  EXPECT_EQ(reports[0], kConnected);

  manager->send_message("setFastestMode:true");
  manager->send_message("setClusterEnabled:false");
  // The test waits only for the later message and then checks the earlier one, which relies on
  // messages reaching the provider in the order they were sent.
  ASSERT_TRUE(wait_until([&] { return recorded("message setClusterEnabled:false"); }));
  EXPECT_TRUE(recorded("message setFastestMode:true"));

  manager->stop_vpn();
  ASSERT_TRUE(wait_for_reports(2));
  EXPECT_EQ(reports, (std::vector<StateReport>{kConnected, kDisconnected}));
  // Disconnected reached the UI only once the provider had stopped and been cleaned up.
  EXPECT_EQ(cleaned_up_at_report, (std::vector<bool>{false, true}));
  EXPECT_TRUE(recorded("stop user initiated"));

  // The options went over the control socket only; the auth text is on no command line and
  // in no log line.
  const auto lines = record.lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines[0].find("node-secret"), std::string::npos) << lines[0];
  // The options arrive with their keys sorted (auth, server_ip, server_port), not in kConfig's
  // order.
  EXPECT_TRUE(recorded(R"(start {"auth":"node-secret","server_ip":"10.0.0.1","server_port":443})"));
  for (const auto& text : log.texts()) EXPECT_EQ(text.find("node-secret"), std::string::npos) << text;

  // The configuration made for the start is in the preferences file, enabled.
  const Json file = stored();
  ASSERT_EQ(file["configurations"].size(), 1u) << file.dump();
  EXPECT_EQ(file["configurations"][0]["enabled"], true);
  EXPECT_EQ(file["configurations"][0]["provider_bundle_identifier"], "com.dorvex.vpn1.Tunnel");
}

TEST_F(SystemTunnel, EachEndOfAProviderRunIsReportedAsDisconnectedWithItsReason) {
  // Builds the report expected for any run that ends in failure: Disconnected,
  // GenericCreateTunError, and the given reason as detail.
  auto failed = [](const std::string& why) { return StateReport{"Disconnected", "GenericCreateTunError", why}; };
  struct Case {
    const char* behaviour;
    std::vector<StateReport> reports;
    const char* logged;
  };
  // The first two behaviours fail before connecting and give one report. The last two connect
  // first and give Connected followed by the failure.
  const Case cases[] = {
      {"fail-start", {failed("VPN connection timed out")}, "tunnel disconnected: VPN connection timed out"},
      {"exit-before-connect", {failed("the tunnel provider exited unexpectedly (exit code 3)")},
       "tunnel disconnected: the tunnel provider exited unexpectedly (exit code 3)"},
      {"crash-when-connected", {kConnected, failed("the tunnel provider exited unexpectedly (signal 9)")},
       "tunnel disconnected: the tunnel provider exited unexpectedly (signal 9)"},
      {"fail-when-connected", {kConnected, failed("The tunnel engine stopped")},
       "tunnel disconnected: The tunnel engine stopped"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.behaviour);
    oslog::CaptureSink log;
    // The fixture is shared by all the cases, so the reports, the cleanup flags and the provider
    // record are emptied first. This keeps recorded("cleanup") and the report checks specific to
    // this case.
    reports.clear();
    cleaned_up_at_report.clear();
    record.clear();
    make(c.behaviour);
    manager->start_vpn(kConfig);
    ASSERT_TRUE(wait_for_reports(c.reports.size()));
    // Nothing follows the last report.
    EXPECT_FALSE(wait_for_reports(c.reports.size() + 1, 200ms));
    EXPECT_EQ(reports, c.reports);
    // The final report reached the UI only after the provider's cleanup had been recorded.
    EXPECT_TRUE(cleaned_up_at_report.back());
    EXPECT_TRUE(log.contains(c.logged));
    // This stops this case's manager before the next case makes its own.
    TearDown();
  }
}

TEST_F(SystemTunnel, AProviderWithoutNetworkAdminIsReportedOnceAsAdminRequiredAfterItsCleanUp) {
  oslog::CaptureSink log;
  make("fail-start-admin");
  manager->start_vpn(kConfig);
  ASSERT_TRUE(wait_for_reports(1));
  EXPECT_FALSE(wait_for_reports(2, 200ms));
  // Missing network privilege is reported as AdminRequired rather than GenericCreateTunError.
  EXPECT_EQ(reports, (std::vector<StateReport>{
                         {"Disconnected", "AdminRequired", "add address 10.7.0.2: Operation not permitted"}}));
  EXPECT_TRUE(cleaned_up_at_report.back());
  // The log line carries the error's domain and code after the text, while the UI detail holds the
  // text alone.
  EXPECT_TRUE(
      log.contains("tunnel disconnected: add address 10.7.0.2: Operation not permitted (vorn.NetworkPrivilege 1)"));
}

TEST_F(SystemTunnel, AProviderThatCannotGetNetworkAdminIsNotLaunchedAndTheStartReportsAdminRequired) {
  auto s = settings("ready");
  // As a user's host sees the provider: not root, no capability on the program, not set-uid.
  s.session.preflight = [](const std::filesystem::path& provider) {
    ne::NetworkAdminProbe probe;
    probe.euid = 1000;
    probe.file_capability = [](const std::filesystem::path&) { return false; };
    return ne::check_network_admin(provider, probe);
  };
  make(std::move(s));
  manager->start_vpn(kConfig);
  ASSERT_TRUE(wait_for_reports(1));
  EXPECT_FALSE(wait_for_reports(2, 200ms));
  EXPECT_EQ(reports, (std::vector<StateReport>{
                         {"Disconnected", "AdminRequired",
                          std::string(VORN_TEST_PROVIDER) +
                              " cannot run as root: it is not set-uid root and the host does not run as root; " +
                              ne::kInstallAdvice}}));
  // No launch, no cleanup, and a saved configuration whose session shows Disconnected, not
  // Invalid. The refusal therefore comes after the configuration was saved.
  EXPECT_EQ(provider_launches(), 0u);
  EXPECT_FALSE(recorded("cleanup"));
  EXPECT_EQ(preferences->load_all()->front()->session()->status(), TunnelStatus::kDisconnected);
}

// A configuration whose start the provider would not read (20,000 long IPv6 DNS servers make
// it larger than the control channel takes) launches nothing: the UI hears of it as of any
// start that failed, with the reason.
TEST_F(SystemTunnel, AStartOverTheControlChannelsLimitLaunchesNothingAndIsReportedWithTheReason) {
  oslog::CaptureSink log;
  Json config = Json::parse(kConfig);
  Json servers = Json::array();
  // Each entry is about forty bytes, and i % 10000 repeats values, so duplicates are allowed. The
  // count is chosen to push the framed start message past the channel's limit.
  for (int i = 0; i < 20000; ++i) servers.push_back("2001:db8:ffff:ffff:ffff:ffff:ffff:" + std::to_string(i % 10000));
  config["remoteDnsServers"] = servers;
  make("ready");
  manager->start_vpn(config.dump());
  ASSERT_TRUE(wait_for_reports(1));
  EXPECT_FALSE(wait_for_reports(2, 200ms));
  ASSERT_TRUE(reports[0].error_detail);
  EXPECT_EQ(reports[0].state, "Disconnected");
  EXPECT_EQ(reports[0].error_type, "GenericCreateTunError");
  // Any seven-digit size is accepted, so the exact size of the framed message is not pinned.
  EXPECT_TRUE(std::regex_match(*reports[0].error_detail,
                               std::regex("control message too large: [0-9]{7} bytes, more than the 1048576 that "
                                          "the tunnel provider reads")))
      << *reports[0].error_detail;
  // As with the privilege error, the log adds the error's domain and code to the same detail.
  EXPECT_TRUE(log.contains("tunnel provider not started: " + *reports[0].error_detail + " (vorn.ControlChannel 1)"));
  EXPECT_EQ(provider_launches(), 0u);
  EXPECT_FALSE(recorded("cleanup"));
  EXPECT_EQ(preferences->load_all()->front()->session()->status(), TunnelStatus::kDisconnected);
}

TEST_F(SystemTunnel, AProviderThatNeverGetsReadyIsNeitherReportedNorSentMessagesUntilStopped) {
  make("never-ready");
  manager->start_vpn(kConfig);
  // The test waits until the provider has the start, so the message below is sent while the run is
  // still connecting.
  ASSERT_TRUE(wait_until([&] { return recorded("start "); }));
  // Connecting is not reported, and a message while connecting never reaches the provider.
  manager->send_message("setFastestMode:true");
  EXPECT_FALSE(wait_for_reports(1, 300ms));
  manager->stop_vpn();
  ASSERT_TRUE(wait_for_reports(1));
  EXPECT_EQ(reports, std::vector<StateReport>{kDisconnected});
  // The message sent while connecting left no trace in the record, even after the stop.
  EXPECT_FALSE(recorded("message"));
}

TEST_F(SystemTunnel, AProviderThatIgnoresTheStopIsKilledBeforeDisconnectedIsReported) {
  oslog::CaptureSink log;
  auto s = settings("ignore-stop");
  // Both grace periods are short, so the escalation to SIGTERM and then SIGKILL finishes well
  // inside the wait below.
  s.session.stop_grace = 100ms;
  s.session.term_grace = 100ms;
  make(std::move(s));
  manager->start_vpn(kConfig);
  ASSERT_TRUE(wait_for_reports(1));
  manager->stop_vpn();
  // Disconnecting is not reported while the stop escalates.
  ASSERT_TRUE(wait_for_reports(2));
  EXPECT_EQ(reports, (std::vector<StateReport>{kConnected, kDisconnected}));
  EXPECT_TRUE(log.contains("tunnel provider did not stop in time: SIGTERM"));
  EXPECT_TRUE(log.contains("tunnel provider ignored SIGTERM: SIGKILL"));
  EXPECT_TRUE(cleaned_up_at_report.back());
}

TEST_F(SystemTunnel, ASecondStartWhileTheTunnelRunsLaunchesNoSecondProvider) {
  make("ready");
  manager->start_vpn(kConfig);
  ASSERT_TRUE(wait_for_reports(1));
  manager->start_vpn(kConfig);
  ASSERT_TRUE(wait_for_reports(2));
  // The second start is refused with its own error report. The first tunnel's Connected stays the
  // only report before it.
  EXPECT_EQ(reports[1], (StateReport{"Disconnected", "GenericCreateTunError", "the tunnel is already running"}));
  EXPECT_EQ(provider_launches(), 1u);
  // The running tunnel is untouched and stops as usual.
  manager->stop_vpn();
  ASSERT_TRUE(wait_for_reports(3));
  EXPECT_EQ(reports[2], kDisconnected);
}

TEST_F(SystemTunnel, AProviderProgramThatCannotBeStartedIsTheSystemRefusingTheStart) {
  auto s = settings("ready");
  // The directory "app" is never created under scratch, so launching fails with ENOENT. The detail
  // quotes the full path and the system's text.
  s.session.provider = scratch.path() / "app" / kProviderProgram;
  make(std::move(s));
  manager->start_vpn(kConfig);
  ASSERT_TRUE(wait_for_reports(1));
  EXPECT_EQ(reports[0], (StateReport{"Disconnected", "GenericCreateTunError",
                                     "cannot start the tunnel provider " +
                                         (scratch.path() / "app" / kProviderProgram).string() +
                                         ": No such file or directory"}));
}

TEST_F(SystemTunnel, TheConfigurationsInTheFileDecideWhatAStartUses) {
  const Json entry_a{{"identifier", "A"}, {"enabled", true}, {"provider_bundle_identifier", "com.dorvex.vpn1.Tunnel"}};
  const Json entry_b{{"identifier", "B"}, {"enabled", true}, {"provider_bundle_identifier", "com.dorvex.vpn1.Tunnel"}};
  const Json disabled{{"identifier", "D"}, {"enabled", false}, {"provider_bundle_identifier", "com.dorvex.vpn1.Tunnel"}};
  struct Case {
    const char* name;
    std::optional<Json> file;
    // When kept is empty, the checks below only require an identifier other than A or B, plus the
    // defaults of a new configuration.
    std::optional<std::string> kept;  // the identifier the start used, none for a fresh one
  };
  const Case cases[] = {
      {"none", std::nullopt, std::nullopt},
      {"one", Json{{"configurations", {entry_a}}}, "A"},
      {"a disabled one is enabled and saved", Json{{"configurations", {disabled}}}, "D"},
      {"two are removed and a fresh one made", Json{{"configurations", {entry_a, entry_b}}}, std::nullopt},
      {"a corrupt file is replaced", Json("not preferences"), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reports.clear();
    // The previous case's file is removed. Otherwise the "none" case, and any case that seeds no
    // file, would see leftovers.
    std::filesystem::remove(preferences_file);
    if (c.file) store(*c.file);
    make("ready");
    manager->start_vpn(kConfig);
    ASSERT_TRUE(wait_for_reports(1));
    EXPECT_EQ(reports[0], kConnected);
    const Json file = stored();
    // Whatever was on file, a start leaves exactly one configuration there, and it is enabled.
    ASSERT_EQ(file["configurations"].size(), 1u) << file.dump();
    const Json& used = file["configurations"][0];
    EXPECT_EQ(used["enabled"], true);
    if (c.kept) {
      EXPECT_EQ(used["identifier"], *c.kept);
    } else {
      EXPECT_NE(used["identifier"], "A");
      EXPECT_NE(used["identifier"], "B");
      // These are the defaults a freshly created configuration is saved with.
      EXPECT_EQ(used["localized_description"], "VornVPN");
      EXPECT_EQ(used["server_address"], "VornVPN");
      EXPECT_EQ(used["exclude_local_networks"], true);
    }
    TearDown();
  }
}

TEST_F(SystemTunnel, APreferencesFileThatCannotBeWrittenFailsTheStart) {
  // A directory cannot be made under a regular file, whoever runs the test.
  std::ofstream(scratch.path() / "plain") << "x";
  auto s = settings("ready");
  // The folder would have to be created inside the regular file "plain", which fails with ENOTDIR.
  s.preferences_file = scratch.path() / "plain" / "vornvpn" / "tunnel-preferences.json";
  make(std::move(s));
  manager->start_vpn(kConfig);
  ASSERT_TRUE(wait_for_reports(1));
  // The report names the directory and the system's error, with its number for the UI.
  EXPECT_EQ(reports[0], (StateReport{"Disconnected", "GenericCreateTunError",
                                     "Failed to create VPN manager: cannot save the tunnel configuration in " +
                                         (scratch.path() / "plain" / "vornvpn").string() + ": " +
                                         std::generic_category().message(ENOTDIR) + " (errno " +
                                         std::to_string(ENOTDIR) + ")"}));
  EXPECT_EQ(provider_launches(), 0u);
}

// The preferences' folder is ours alone: a folder open to others is made private by the
// start, and a link, a file or another user's folder in its place is refused with the
// reason, nothing being read or written through it.
TEST_F(SystemTunnel, TheConfigFolderIsMadePrivateAndWhatStandsInItsPlaceIsRefused) {
  const std::filesystem::path folder = preferences_file.parent_path();
  const std::filesystem::path elsewhere = scratch.path() / "elsewhere";
  struct Case {
    const char* name;
    // Returns false when the setup needs privileges the runner lacks; the case is then skipped
    // rather than failed.
    std::function<bool()> arrange;
    std::optional<std::string> refusal;  // the report's cause; none: the start goes on
  };
  const Case cases[] = {
      {"a folder open to others",
       [&] {
         std::filesystem::create_directories(folder);
         // Mode 0755 gives read and execute to group and others; the start must tighten it to
         // 0700.
         return ::chmod(folder.c_str(), 0755) == 0;
       },
       std::nullopt},
      {"a link to a folder",
       [&] {
         std::filesystem::create_directories(elsewhere);
         std::filesystem::create_directories(folder.parent_path());
         // The folder's own path becomes a symlink to another directory.
         std::filesystem::create_directory_symlink(elsewhere, folder);
         return true;
       },
       ": not a directory"},
      {"a file",
       [&] {
         std::filesystem::create_directories(folder.parent_path());
         std::ofstream(folder) << "x";
         return true;
       },
       ": not a directory"},
      {"another user's folder",
       [&] {
         std::filesystem::create_directories(folder);
         // Handing the folder to uid 65534 needs root. Without root, chown fails and the case is
         // skipped.
         return ::chown(folder.c_str(), 65534, 65534) == 0;
       },
       ": owned by uid 65534"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reports.clear();
    // Both removals start each case from nothing. remove_all on the symlink deletes the link
    // itself, not the directory it points to.
    std::filesystem::remove_all(scratch.path() / "config");
    std::filesystem::remove_all(elsewhere);
    if (!c.arrange()) {
      std::cerr << "skipped (needs root): " << c.name << "\n";
      continue;
    }
    oslog::CaptureSink log;
    // The record is not cleared between these cases, so the launch count is taken before the start
    // and compared afterwards.
    const std::size_t launched = provider_launches();
    make("ready");
    manager->start_vpn(kConfig);
    ASSERT_TRUE(wait_for_reports(1));
    if (c.refusal) {
      const std::string why = "cannot save the tunnel configuration in " + folder.string() + *c.refusal;
      EXPECT_EQ(reports[0], (StateReport{"Disconnected", "GenericCreateTunError", "Failed to create VPN manager: " + why}));
      EXPECT_TRUE(log.contains(why));
      EXPECT_EQ(provider_launches(), launched);
      // Nothing was created through the link in the directory it pointed to.
      EXPECT_TRUE(!std::filesystem::exists(elsewhere) || std::filesystem::is_empty(elsewhere));
    } else {
      EXPECT_EQ(reports[0], kConnected);
      struct stat st {};
      // lstat does not follow links, so this inspects the folder itself. The 07777 mask includes
      // the set-id and sticky bits, which must all be clear.
      ASSERT_EQ(::lstat(folder.c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 07777, 0700u);
      EXPECT_EQ(stored()["configurations"].size(), 1u);
    }
    TearDown();
  }
}

TEST_F(SystemTunnel, ShuttingDownStopsTheRunningTunnelAndWaitsForIt) {
  make("ready");
  manager->start_vpn(kConfig);
  ASSERT_TRUE(wait_for_reports(1));
  manager.reset();
  preferences->shut_down();
  // By the time it returns the provider is gone and cleaned up.
  EXPECT_TRUE(recorded("stop user initiated"));
  // The provider process ended with status 0, having stopped on request rather than by a signal.
  EXPECT_TRUE(recorded("exit 0"));
  EXPECT_TRUE(recorded("cleanup"));
}

// The preferences on their own: a configuration's status follows the file.
TEST_F(SystemTunnel, AConfigurationIsInvalidUntilSavedAndAfterRemovalAndDisabledOnesDoNotStart) {
  preferences = std::make_shared<SystemTunnelPreferences>(settings("ready"));
  // A configuration just created and not yet saved is Invalid, and its session refuses to start.
  auto fresh = preferences->create(NewTunnelConfiguration{});
  ASSERT_NE(fresh, nullptr);
  EXPECT_EQ(fresh->session()->status(), TunnelStatus::kInvalid);
  auto unsaved = fresh->session()->start_tunnel({});
  ASSERT_FALSE(unsaved);
  EXPECT_EQ(unsaved.error().description, "The tunnel configuration is invalid");

  // Once saved, even while disabled, the status becomes Disconnected. The start is then refused
  // for being disabled instead.
  fresh->set_enabled(false);
  ASSERT_TRUE(preferences->save(*fresh));
  EXPECT_EQ(fresh->session()->status(), TunnelStatus::kDisconnected);
  auto disabled = fresh->session()->start_tunnel({});
  ASSERT_FALSE(disabled);
  EXPECT_EQ(disabled.error().description, "The tunnel configuration is disabled");

  auto loaded = preferences->load_all();
  ASSERT_TRUE(loaded);
  ASSERT_EQ(loaded->size(), 1u);
  EXPECT_FALSE(loaded->front()->enabled());
  // Removing the loaded copy turns the original object's session back to Invalid. Status therefore
  // follows the file, not the particular object.
  ASSERT_TRUE(preferences->remove(*loaded->front()));
  EXPECT_EQ(fresh->session()->status(), TunnelStatus::kInvalid);
  EXPECT_TRUE(preferences->load_all()->empty());
  EXPECT_EQ(provider_launches(), 0u);
}

TEST(SystemTunnelSettings, TheProviderIsTheProgramBesideTheHostAndThePreferencesAreTheUsers) {
  const char* saved = std::getenv("XDG_CONFIG_HOME");
  // The value is copied at once, because setenv may invalidate the pointer getenv returned.
  const std::string restore = saved ? saved : "";
  ::setenv("XDG_CONFIG_HOME", "/x/config", 1);
  const auto s = system_tunnel_settings("/opt/vornvpn", "/run/user/1000/vornvpn");
  // The provider is the program named vornvpn-tunnel in the host directory. The socket parent is
  // passed through unchanged.
  EXPECT_EQ(s.session.provider, "/opt/vornvpn/vornvpn-tunnel");
  EXPECT_TRUE(s.session.arguments.empty());
  EXPECT_EQ(s.session.socket_parent, "/run/user/1000/vornvpn");
  EXPECT_EQ(s.session.stop_grace, 5s);
  EXPECT_EQ(s.session.term_grace, 3s);
  EXPECT_TRUE(s.session.preflight);  // a provider that cannot get CAP_NET_ADMIN is not launched
  // The preferences path is built from XDG_CONFIG_HOME. The variable is restored, or unset,
  // afterwards, because it is process-wide.
  EXPECT_EQ(s.preferences_file, "/x/config/vornvpn/tunnel-preferences.json");
  if (saved) {
    ::setenv("XDG_CONFIG_HOME", restore.c_str(), 1);
  } else {
    ::unsetenv("XDG_CONFIG_HOME");
  }
}

}  // namespace
}  // namespace vorn::vpn_kit
