/*
 * Applies per-link resolver settings by running the resolvectl program found at the given path,
 * naming each link by its numeric index. Each setter builds an argument list of program,
 * subcommand, index and values, and hands it to run. run gives each invocation ten seconds and
 * turns a failure to run the program, or a nonzero exit status, into an error string.
 */
#include <net/if.h>

#include "vorn/network_extension/process.h"
#include "vorn/network_extension/resolved_client.h"

namespace vorn::ne {
namespace {

using namespace std::chrono_literals;

// resolvectl names links by index as well as by name; the index leaves nothing to quote.
class ResolvectlClient final : public ResolvedClient {
 public:
  explicit ResolvectlClient(std::filesystem::path path) : path_(std::move(path)) {}

  Result<void, std::string> set_link_dns(int ifindex, const std::vector<IpAddress>& servers) override {
    std::vector<std::string> argv = {path_.string(), "dns", std::to_string(ifindex)};
    // Each server becomes one argument, so an empty list leaves the command as just "dns" and the
    // index.
    for (const IpAddress& server : servers) argv.push_back(server.to_string());
    return run(argv);
  }
  Result<void, std::string> set_link_domains(int ifindex, const std::vector<ResolvedDomain>& domains) override {
    std::vector<std::string> argv = {path_.string(), "domain", std::to_string(ifindex)};
    // A routing-only domain is passed with a leading "~": a routing-only "corp" becomes the
    // argument "~corp", and any other domain goes as its plain name.
    for (const auto& d : domains) argv.push_back((d.routing_only ? "~" : "") + d.name);
    return run(argv);
  }
  Result<void, std::string> set_link_default_route(int ifindex, bool enabled) override {
    return run({path_.string(), "default-route", std::to_string(ifindex), enabled ? "yes" : "no"});
  }
  Result<void, std::string> revert_link(int ifindex) override {
    return run({path_.string(), "revert", std::to_string(ifindex)});
  }

 private:
  Result<void, std::string> run(const std::vector<std::string>& argv) {
    auto r = run_command(argv, 10s);
    if (!r) return err(argv[0] + ": " + r.error().message());
    if (r->exit_code != 0) {
      // Only the first 400 characters of the program's output go into the error. Trailing newlines
      // and spaces are then dropped so the message ends on text.
      std::string out = r->output.substr(0, 400);
      while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
      // argv[1] is always the subcommand, so the message reads like "resolvectl dns failed: ...".
      return err(argv[0] + " " + argv[1] + " failed: " + out);
    }
    return {};
  }

  std::filesystem::path path_;
};

}  // namespace

std::unique_ptr<ResolvedClient> make_resolvectl_client(std::filesystem::path resolvectl) {
  return std::make_unique<ResolvectlClient>(std::move(resolvectl));
}

}  // namespace vorn::ne
