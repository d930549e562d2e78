// vornctl: hosts the local API service (`serve`, through the call behind vorn_api_start) or
// talks to a running one as a UI would, for trying the service by hand and for end-to-end
// tests.
#include <signal.h>

#include <google/protobuf/text_format.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <algorithm>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "vorn/api/ipc_client.h"
#include "vorn/api/service.h"
#include "vorn/oslog/oslog.h"
#include "vorn/runtime_dir.h"
#include "vorn/wire/message_type.h"

namespace {

using vorn::PbMessage;
using vorn::api::IpcClient;
using namespace std::chrono_literals;

// These exit statuses are the ones the help text lists; main maps a UsageError to kUsage and any
// other exception to kFailed.
constexpr int kOk = 0;
constexpr int kFailed = 1;
constexpr int kUsage = 2;

constexpr const char* kHelp = R"(usage:
  vornctl serve [--socket PATH] [--resolver ADDRESS:PORT] [--ca FILE] [--log-level LEVEL]
  vornctl [options] COMMAND [ARGUMENTS]

serve hosts the local API service on PATH until interrupted; its log goes to stderr. It
fails (exit status 1) when it cannot listen there, also when another server does or when
something other than a socket is at PATH (which it leaves as it is).
  --resolver   the DNS server the link asks for the API server's address (8.8.8.8:53)
  --ca         trust only the PEM roots in FILE for the API server (tests)
  --log-level  the service's log level from its start: trace, debug, info (the default),
               warn or error; LOCAL_START does not change it

Every other command connects as a UI (LOCAL_START first):
  --socket PATH        the service's socket (the runtime directory's vv.s)
  --server HOST:PORT   the API server named in LOCAL_START (required)
  --device-id ID       the device identifier (VORNCTL-DEVICE)
  --log-level LEVEL    the service's log level, fixed by its first LOCAL_START (info)
  --timeout SECONDS    how long to wait for an answer (610: longer than the service takes
                       to give up on the API server, so that its own error is printed)

commands:
  config                       print the client configuration the service fetches
  nodes                        print the node list
  speed-test                   probe the nodes and print their results
  status [--connected] [--node-ip IP] [--node-country CC] [--node-name NAME]
                               report the VPN status
  stats [TEXT]                 send a statistics report (UserStatisticsRequest as text)
  foreground                   tell the service the app came to the foreground
  network-change               tell the service the network changed
  ping                         one LOCAL_PING round trip
  watch [--count N]            print pushes as they come, pinging every 10 s
  chat CALL [TEXT] [--file F] [--out F]
                               a chat request; CALL is one of register, rooms, messages, send,
                               pin, delete, upload (--file), user-info, admin-activate,
                               read-receipt, create-private, download (--out), transfer;
                               TEXT is its payload in protobuf text format
  request TYPE [TEXT]          any request: TYPE a message type name or number, TEXT the
                               envelope's fields in protobuf text format

exit status: 0 success, 1 an error reply or no response, 2 a usage error
)";

// Does not derive from std::exception, so only main's first handler catches it, and that handler
// prints the help and exits with 2.
struct UsageError {
  std::string what;
};

// Options of the form --name VALUE or --flag, anywhere after the command word.
struct Args {
  std::vector<std::string> positional;
  std::map<std::string, std::string> options;
  std::vector<std::string> flags;

  // argv[0] is skipped, and any word without a leading "--" is positional, the command included. A
  // name in `flag_names` takes no value; every other "--" word takes the next word as its value,
  // even when that word starts with "--". For example, "--socket /x ping" gives options {--socket:
  // /x} and positional {ping}. When an option is repeated, its last value wins.
  static Args parse(int argc, char** argv, const std::vector<std::string>& flag_names) {
    Args a;
    for (int i = 1; i < argc; ++i) {
      std::string word = argv[i];
      if (word.rfind("--", 0) != 0) {
        a.positional.push_back(word);
        continue;
      }
      if (std::find(flag_names.begin(), flag_names.end(), word) != flag_names.end()) {
        a.flags.push_back(word);
        continue;
      }
      if (i + 1 >= argc) throw UsageError{word + " needs a value"};
      a.options[word] = argv[++i];
    }
    return a;
  }
  // Returns a copy of the value, or nullopt when the option was not given.
  std::optional<std::string> option(const std::string& name) const {
    auto it = options.find(name);
    if (it == options.end()) return std::nullopt;
    return it->second;
  }
  bool flag(const std::string& name) const { return std::find(flags.begin(), flags.end(), name) != flags.end(); }
};

// The options each command takes besides --help; any other is a usage error.
std::vector<std::string> options_of(const std::string& command) {
  // serve shares none of the client options: --server, --timeout and the like are usage errors for
  // it.
  if (command == "serve") return {"--socket", "--resolver", "--ca", "--log-level"};
  std::vector<std::string> options = {"--socket", "--server", "--device-id", "--log-level", "--timeout"};
  if (command == "status") options.insert(options.end(), {"--connected", "--node-ip", "--node-country", "--node-name"});
  if (command == "watch") options.push_back("--count");
  if (command == "chat") options.insert(options.end(), {"--file", "--out"});
  return options;
}

// Runs before any connection or service start, so a misspelt option fails with exit 2 before
// anything has been done.
void check_options(const Args& args, const std::string& command) {
  const std::vector<std::string> allowed = options_of(command);
  auto check = [&](const std::string& name) {
    if (name != "--help" && std::find(allowed.begin(), allowed.end(), name) == allowed.end()) {
      throw UsageError{"unknown option " + name + " for " + command};
    }
  };
  for (const auto& [name, value] : args.options) check(name);
  for (const std::string& name : args.flags) check(name);
}

// The socket given, else vv.s in the runtime directory: only then is that directory made
// or checked, so a --socket elsewhere works whatever state the runtime directory is in.
std::string socket_of(const Args& args) {
  // Given first and checked before the runtime directory is looked up, so --socket works even when
  // that directory cannot be used.
  if (auto given = args.option("--socket")) return *given;
  auto dir = vorn::user_runtime_dir();
  if (!dir) throw UsageError{"no runtime directory (" + dir.error().message() + "); give --socket"};
  return *dir + "/vv.s";
}

std::string text_of(const google::protobuf::Message& m) {
  std::string out;
  google::protobuf::TextFormat::Printer printer;
  printer.SetSingleLineMode(true);
  printer.PrintToString(m, &out);
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

// ---- serve ---------------------------------------------------------------------------------

asio::ip::udp::endpoint parse_resolver(const std::string& text) {
  // rfind splits at the last colon, so IPv6 colons stay in the host: "[::1]:5353" gives host "::1"
  // and port 5353.
  const std::size_t colon = text.rfind(':');
  if (colon == std::string::npos) throw UsageError{"--resolver wants ADDRESS:PORT"};
  std::string host = text.substr(0, colon);
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  std::error_code ec;
  const auto address = asio::ip::make_address(host, ec);
  // atoi yields 0 for text with no leading digits, and the range check below turns that into a
  // usage error.
  const int port = std::atoi(text.c_str() + colon + 1);
  if (ec || port <= 0 || port > 65535) throw UsageError{"--resolver wants ADDRESS:PORT"};
  return {address, static_cast<std::uint16_t>(port)};
}

int serve(const Args& args) {
  // positional[0] is the word "serve" itself, so any second positional word is rejected.
  if (args.positional.size() > 1) throw UsageError{"serve takes no arguments"};
  vorn::api::ServiceSettings settings;
  settings.log_level = args.option("--log-level").value_or("info");
  if (!vorn::api::is_log_level(*settings.log_level)) {
    throw UsageError{"--log-level wants trace, debug, info, warn or error"};
  }
  if (auto r = args.option("--resolver")) settings.link.resolver = parse_resolver(*r);
  if (auto ca = args.option("--ca")) {
    std::ifstream in(*ca);
    if (!in) throw UsageError{"cannot read " + *ca};
    // Reads the whole file as PEM text; its contents are not checked here.
    settings.trust_roots_pem = std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  // The socket is decided only after every option has been validated, so option errors are
  // reported before runtime-directory errors.
  const std::string socket = socket_of(args);

  // Starts from the current oslog settings and changes only the stderr mirroring, so the log also
  // shows on the terminal.
  vorn::oslog::Settings log = vorn::oslog::settings();
  log.mirror_stderr = true;
  vorn::oslog::configure(log);

  // The service's threads inherit this mask, so the signals reach sigwait below.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  // The mask must be set before the service starts its threads; a thread that did not block these
  // signals could receive SIGINT with its default action and end the process without stop_service.
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  vorn::api::configure_service(std::move(settings));
  // Even a failed start is followed by stop_service, which undoes whatever part of the service had
  // been set up.
  if (auto started = vorn::api::start_service(socket); !started) {
    std::cerr << "vornctl: cannot serve on " << socket << ": " << started.error() << "\n";
    vorn::api::stop_service();
    return kFailed;
  }
  std::cerr << "vornctl: serving on " << socket << "\n";
  int signal = 0;
  // Either signal ends the wait the same way; which of them came is not used.
  sigwait(&stop, &signal);
  vorn::api::stop_service();
  return kOk;
}

// ---- client commands -----------------------------------------------------------------------

struct Session {
  IpcClient ui;
  // Every wait of the session uses this limit: LOCAL_START, requests, pings and pushes.
  IpcClient::ms timeout;
};

// Longer than the service's own limit for a forwarded request (a second attempt after a
// first that failed just short of the link's request limit): the service answers with its
// own error before this runs out.
IpcClient::ms default_timeout() {
  using vorn::api::LinkSettings;
  // Derived from the link's default request timeout; for example, a request_timeout of 300 s gives
  // 2 × 300 + 10 = 610 s, the figure the help gives.
  return 2 * LinkSettings{}.request_timeout + 10s;
}

Session open_session(const Args& args) {
  const std::string socket = socket_of(args);
  auto server = args.option("--server");
  if (!server) throw UsageError{"--server HOST:PORT is required"};
  IpcClient::ms timeout = default_timeout();
  if (auto given = args.option("--timeout")) {
    // atoi turns non-numeric text into 0, which is rejected together with negative values.
    const int seconds = std::atoi(given->c_str());
    if (seconds <= 0) throw UsageError{"--timeout wants a number of seconds"};
    timeout = std::chrono::seconds(seconds);
  }

  auto ui = IpcClient::connect(socket);
  // Connection failures are runtime errors rather than usage errors, so they exit with 1 without
  // printing the help.
  if (!ui) throw std::runtime_error("cannot reach the service at " + socket + ": " + ui.error());
  vorn::LocalStartRequest start;
  start.set_secure_id(args.option("--device-id").value_or("VORNCTL-DEVICE"));
  start.set_os_type("Linux");
  start.set_app_version("vornctl");
  start.set_server_host(*server);
  start.set_log_level(args.option("--log-level").value_or("info"));
  // Every client command starts with LOCAL_START, which names the API server and fixes the
  // service's log level on its first call.
  if (auto r = ui->start(start, timeout); !r) throw std::runtime_error("LOCAL_START: " + r.error());
  return Session{std::move(*ui), timeout};
}

// A message that gets no reply, then a ping: once the ping is answered the service has read it.
int send_and_sync(Session& s, PbMessage m) {
  // send() is given the id here; the ping that follows is a request() and waits for its answer.
  m.set_request_id(s.ui.next_id());
  if (auto r = s.ui.send(m); !r) throw std::runtime_error(r.error());
  PbMessage ping;
  ping.set_type(vorn::LOCAL_PING);
  // A missing pong is thrown and becomes exit 1; otherwise the result is always kOk.
  if (auto r = s.ui.request(ping, s.timeout); !r) throw std::runtime_error("no response: " + r.error());
  return kOk;
}

// There are three outcomes: no reply at all, a reply whose error field is set, both exit 1 with a
// message on stderr, or a reply printed as one line of text with exit 0.
int print_reply(const vorn::Result<PbMessage, std::string>& reply) {
  if (!reply) {
    std::cerr << "vornctl: no response: " << reply.error() << "\n";
    return kFailed;
  }
  if (!reply->error().empty()) {
    std::cerr << "vornctl: " << reply->error() << "\n";
    return kFailed;
  }
  std::cout << text_of(*reply) << "\n";
  return kOk;
}

void print_nodes(const vorn::VpnNodesResponse& list) {
  std::vector<std::string> countries;
  // Protobuf map order is unspecified, so the countries are sorted to keep the output stable from
  // run to run.
  for (const auto& [country, group] : list.nodes_by_country()) countries.push_back(country);
  std::sort(countries.begin(), countries.end());
  for (const std::string& country : countries) {
    for (const auto& node : list.nodes_by_country().at(country).nodes()) {
      // Each node is printed as one tab-separated line: country, IP, name and speed-test result.
      std::cout << country << "\t" << node.ip() << "\t" << node.name() << "\t" << node.speed_test_result() << "\n";
    }
  }
}

// The next push carrying `payload`.
vorn::Result<PbMessage, std::string> wait_push(Session& s, PbMessage::PayloadCase payload, IpcClient::ms limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    // The time left is recomputed on each pass, so pushes that are skipped do not stretch the
    // total wait past `limit`.
    const auto left = std::chrono::duration_cast<IpcClient::ms>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) return vorn::err(std::string("timeout"));
    auto push = s.ui.next_push(left);
    // An error, including "timeout", is returned at once; pushes with any other payload are
    // dropped.
    if (!push || push->payload_case() == payload) return push;
  }
}

bool every_endpoint_annotated(const vorn::VpnNodesResponse& list) {
  for (const auto& [country, group] : list.nodes_by_country()) {
    for (const auto& node : group.nodes()) {
      // A node without a hysteria endpoint is not probed, so an empty result there does not count
      // as missing.
      if (node.has_hysteria() && node.speed_test_result().empty()) return false;
    }
  }
  return true;
}

int speed_test(Session& s) {
  // The service probes the list it holds; it has one once the configuration fetch of this
  // connection's LOCAL_START pushed it.
  auto initial = wait_push(s, PbMessage::kVpnNodesResponse, s.timeout);
  // A missing initial list is reported through print_reply and gives exit 1.
  if (!initial) return print_reply(initial);
  PbMessage probe;
  probe.set_type(vorn::LOCAL_SPEED_TEST);
  // A plain send, since the probe's results arrive as pushes rather than as a reply.
  probe.set_request_id(s.ui.next_id());
  if (auto r = s.ui.send(probe); !r) throw std::runtime_error(r.error());
  // A run sends up to three lists; the one where every node with an endpoint has a result
  // is the last.
  std::optional<vorn::VpnNodesResponse> last;
  for (;;) {
    auto list = wait_push(s, PbMessage::kVpnNodesResponse, s.timeout);
    // A timeout or an error ends the loop, and the last list received, if there was one, is still
    // printed.
    if (!list) break;
    last = list->vpn_nodes_response();
    if (every_endpoint_annotated(*last)) break;
  }
  if (!last) {
    std::cerr << "vornctl: no response\n";
    return kFailed;
  }
  print_nodes(*last);
  return kOk;
}

int watch(Session& s, const Args& args) {
  // A missing, zero or non-numeric --count means the command watches until an error occurs.
  const long count = std::atol(args.option("--count").value_or("0").c_str());
  long seen = 0;
  auto next_ping = std::chrono::steady_clock::now() + 10s;
  for (;;) {
    const auto left = std::chrono::duration_cast<IpcClient::ms>(next_ping - std::chrono::steady_clock::now());
    // When a ping is already due, the wait is clamped to 0, so next_push only collects a push that
    // is already waiting.
    auto got = s.ui.next_push(std::max(left, IpcClient::ms(0)));
    // "timeout" only means the next ping is due; any other error ends the watch with exit 1.
    if (!got && got.error() != "timeout") {
      std::cerr << "vornctl: " << got.error() << "\n";
      return kFailed;
    }
    if (got) {
      // std::endl flushes, so a reader on a pipe sees each push as it arrives.
      std::cout << vorn::wire::message_type_to_string(vorn::wire::type_number(*got)) << " " << text_of(*got)
                << std::endl;
      if (count > 0 && ++seen >= count) return kOk;
    }
    if (std::chrono::steady_clock::now() >= next_ping) {
      PbMessage ping;
      ping.set_type(vorn::LOCAL_PING);
      // The ping shows the service is still there during quiet stretches; a missing pong ends the
      // watch with exit 1.
      if (auto r = s.ui.request(ping, s.timeout); !r) {
        std::cerr << "vornctl: no response to ping: " << r.error() << "\n";
        return kFailed;
      }
      next_ping = std::chrono::steady_clock::now() + 10s;
    }
  }
}

struct ChatCall {
  vorn::MessageType type;
  const char* payload;  // the envelope's field
};

const std::map<std::string, ChatCall>& chat_calls() {
  // Maps each CALL word to its message type and to the name of the PbMessage field that carries
  // its payload.
  static const std::map<std::string, ChatCall> calls = {
      {"register", {vorn::CHAT_REGISTER, "chat_register_request"}},
      {"rooms", {vorn::CHAT_ROOMS, "chat_rooms_request"}},
      {"messages", {vorn::CHAT_MESSAGES, "chat_messages_request"}},
      {"send", {vorn::CHAT_SEND_MESSAGE, "chat_send_message_request"}},
      {"pin", {vorn::CHAT_PIN_MESSAGE, "chat_pin_message_request"}},
      {"delete", {vorn::CHAT_DELETE_MESSAGE, "chat_delete_message_request"}},
      {"upload", {vorn::CHAT_MEDIA_UPLOAD, "chat_media_upload_request"}},
      {"user-info", {vorn::CHAT_USER_INFO, "chat_user_info_request"}},
      {"admin-activate", {vorn::CHAT_ADMIN_ACTIVATE, "chat_admin_activate_request"}},
      {"read-receipt", {vorn::CHAT_READ_RECEIPT, "chat_read_receipt_request"}},
      {"create-private", {vorn::CHAT_CREATE_PRIVATE, "chat_create_private_request"}},
      {"download", {vorn::CHAT_MEDIA_DOWNLOAD, "chat_media_download_request"}},
      {"transfer", {vorn::CHAT_TRANSFER_TO_PRIVATE, "chat_transfer_to_private_request"}},
  };
  return calls;
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw UsageError{"cannot read " + path};
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

int chat(Session& s, const Args& args) {
  if (args.positional.size() < 2) throw UsageError{"chat needs a CALL"};
  auto call = chat_calls().find(args.positional[1]);
  if (call == chat_calls().end()) throw UsageError{"unknown chat call " + args.positional[1]};
  PbMessage m;
  m.set_type(call->second.type);
  // The field is found by name through reflection, and MutableMessage sets it, so the envelope
  // carries an empty payload even when no TEXT is given.
  const auto* field = PbMessage::descriptor()->FindFieldByName(call->second.payload);
  google::protobuf::Message* payload = m.GetReflection()->MutableMessage(&m, field);
  // TEXT is optional; when given, it is parsed into the payload field only, not into the whole
  // envelope.
  if (args.positional.size() > 2 && !google::protobuf::TextFormat::ParseFromString(args.positional[2], payload)) {
    throw UsageError{"not a " + payload->GetTypeName() + " in text format: " + args.positional[2]};
  }
  // --file fills the upload request and keeps any file_name given in TEXT, else the path's last
  // component: "/tmp/a/b.png" gives "b.png", and a path with no slash is used whole, since npos +
  // 1 wraps to 0.
  if (auto file = args.option("--file")) {
    const std::string data = read_file(*file);
    auto* upload = m.mutable_chat_media_upload_request();
    upload->set_file_data(data);
    upload->set_file_size(static_cast<std::int64_t>(data.size()));
    if (upload->file_name().empty()) upload->set_file_name(file->substr(file->rfind('/') + 1));
  }
  // A read receipt gets no reply, so it is sent and then confirmed with a ping, like status and
  // stats.
  if (call->second.type == vorn::CHAT_READ_RECEIPT) return send_and_sync(s, std::move(m));
  auto reply = s.ui.request(std::move(m), s.timeout);
  if (reply && reply->error().empty()) {
    // The file bytes go to --out and are then cleared, so the printed reply does not include the
    // raw data.
    if (auto out = args.option("--out"); out && reply->has_chat_media_download_response()) {
      std::ofstream(*out, std::ios::binary) << reply->chat_media_download_response().file_data();
      reply->mutable_chat_media_download_response()->clear_file_data();
    }
  }
  return print_reply(reply);
}

int request(Session& s, const Args& args) {
  if (args.positional.size() < 2) throw UsageError{"request needs a TYPE"};
  PbMessage m;
  // TEXT is parsed into the whole envelope, and then TYPE overrides any type it set and any
  // request_id it gave is cleared.
  if (args.positional.size() > 2 && !google::protobuf::TextFormat::ParseFromString(args.positional[2], &m)) {
    throw UsageError{"not a PbMessage in text format: " + args.positional[2]};
  }
  const std::string& type = args.positional[1];
  vorn::MessageType t;
  // A leading digit means a number: "12" is cast to a MessageType without checking that it is a
  // known type, and atoi ignores trailing text.
  if (!type.empty() && std::isdigit(static_cast<unsigned char>(type[0]))) {
    m.set_type(static_cast<vorn::MessageType>(std::atoi(type.c_str())));
  } else if (vorn::MessageType_Parse(type, &t)) {
    m.set_type(t);
  } else {
    throw UsageError{"unknown message type " + type};
  }
  m.clear_request_id();
  return print_reply(s.ui.request(std::move(m), s.timeout));
}

int run_command(const Args& args) {
  // main has already rejected an empty command line, so at(0) always finds the command word.
  const std::string& command = args.positional.at(0);
  static const std::vector<std::string> known = {"serve", "config",  "nodes", "speed-test", "status", "stats",
                                                 "foreground", "network-change", "ping", "watch", "chat", "request"};
  // The command is validated before its options, so an unknown command is reported rather than one
  // of its options.
  if (std::find(known.begin(), known.end(), command) == known.end()) throw UsageError{"unknown command " + command};
  check_options(args, command);
  if (command == "serve") return serve(args);
  // Every command other than serve connects and does LOCAL_START here, before the command itself
  // is handled.
  Session s = open_session(args);
  if (command == "config") {
    // config and nodes send no request of their own; they wait for the push that this connection's
    // LOCAL_START triggers.
    auto push = wait_push(s, PbMessage::kClientConfigResponse, s.timeout);
    if (!push) return print_reply(push);
    std::cout << text_of(push->client_config_response()) << "\n";
    return kOk;
  }
  if (command == "nodes") {
    auto push = wait_push(s, PbMessage::kVpnNodesResponse, s.timeout);
    if (!push) return print_reply(push);
    print_nodes(push->vpn_nodes_response());
    return kOk;
  }
  if (command == "speed-test") return speed_test(s);
  if (command == "status") {
    PbMessage m;
    m.set_type(vorn::LOCAL_VPN_STATUS);
    auto* status = m.mutable_local_vpn_status_request();
    // Options that were not given are sent as empty strings, and --connected is false when absent.
    status->set_is_connected(args.flag("--connected"));
    status->set_node_ip(args.option("--node-ip").value_or(""));
    status->set_node_country(args.option("--node-country").value_or(""));
    status->set_node_name(args.option("--node-name").value_or(""));
    return send_and_sync(s, std::move(m));
  }
  if (command == "stats") {
    PbMessage m;
    m.set_type(vorn::USER_STATISTICS);
    auto* stats = m.mutable_user_statistics_request();
    if (args.positional.size() > 1 && !google::protobuf::TextFormat::ParseFromString(args.positional[1], stats)) {
      throw UsageError{"not a UserStatisticsRequest in text format: " + args.positional[1]};
    }
    return send_and_sync(s, std::move(m));
  }
  if (command == "foreground" || command == "network-change") {
    PbMessage m;
    m.set_type(command == "foreground" ? vorn::LOCAL_ON_FOREGROUND : vorn::LOCAL_NETWORK_CHANGE);
    return send_and_sync(s, std::move(m));
  }
  if (command == "ping") {
    PbMessage m;
    m.set_type(vorn::LOCAL_PING);
    // Only the round trip of the ping is timed; connecting and LOCAL_START come before this point.
    const auto started = std::chrono::steady_clock::now();
    auto reply = s.ui.request(std::move(m), s.timeout);
    if (!reply) return print_reply(reply);
    const auto us = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - started);
    std::cout << "pong " << us.count() << "us\n";
    return kOk;
  }
  if (command == "watch") return watch(s, args);
  if (command == "chat") return chat(s, args);
  // After the checks above, "request" is the only known command left.
  return request(s, args);
}

}  // namespace

int main(int argc, char** argv) {
  try {
    // --help and --connected are the only value-less words for every command; check_options later
    // rejects --connected outside status.
    Args args = Args::parse(argc, argv, {"--help", "--connected"});
    if (args.flag("--help")) {
      std::cout << kHelp;
      return kOk;
    }
    // With no positional word, a lone option such as "--socket x" is a usage error.
    if (args.positional.empty()) throw UsageError{"no command"};
    return run_command(args);
  } catch (const UsageError& e) {
    std::cerr << "vornctl: " << e.what << "\n" << kHelp;
    return kUsage;
  } catch (const std::exception& e) {
    std::cerr << "vornctl: " << e.what() << "\n";
    return kFailed;
  }
}
