/*
 * Holds the shared plumbing of the peer executables. Args turns argv into a multimap of "--name"
 * to value. to_number, to_bool and join convert command words. quic_options maps the common
 * options onto QuicOptions. serve_commands reads stdin one line at a time, sends each line to the
 * command named by its first word and answers OK or ERR. The executables build their options from
 * Args first, start their server, and only then hand their command table to serve_commands.
 */
#include "command_reader.h"

#include <iostream>
#include <sstream>
#include <stdexcept>

namespace vorn::peers::tools {

// These are the option names quic_options reads. Each executable adds its own names before
// checking with Args::unknown.
const std::vector<std::string> kQuicArgs = {
    "address",  "port",          "cert",          "key",          "max-data",
    "max-stream-data", "no-return-connection-credit", "no-return-stream-credit", "max-streams-bidi", "max-streams-uni",
    "idle-timeout", "handshake-delay", "close-after", "refuse", "verbose"};

Args::Args(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // Words without a leading "--" that were not taken as a value are skipped. A value that itself
    // starts with "--" cannot be given.
    if (a.rfind("--", 0) != 0) continue;
    std::string name = a.substr(2);
    // "--verbose --port 443" gives verbose "" and port "443", but "--verbose x" gives verbose the
    // value "x".
    if (i + 1 < argc && std::string(argv[i + 1]).rfind("--", 0) != 0) {
      values_.emplace(name, argv[++i]);
    } else {
      values_.emplace(name, "");
    }
  }
}

std::optional<std::string> Args::value(const std::string& name) const {
  auto it = values_.find(name);
  if (it == values_.end()) return std::nullopt;
  // For a repeated option, multimap::find does not fix which of the values is returned, so use
  // values() to get them all.
  return it->second;
}

std::vector<std::string> Args::values(const std::string& name) const {
  std::vector<std::string> out;
  auto [b, e] = values_.equal_range(name);
  // A multimap keeps equal keys in insertion order, so the values come out in command-line order.
  for (auto it = b; it != e; ++it) out.push_back(it->second);
  return out;
}

// This is true whether or not the option took a value.
bool Args::flag(const std::string& name) const { return values_.count(name) > 0; }

std::vector<std::string> Args::unknown(const std::vector<std::string>& known) const {
  std::vector<std::string> out;
  for (auto& [name, v] : values_) {
    bool ok = false;
    for (auto& k : known) ok = ok || k == name;
    // A name given twice with no match in known is listed twice.
    if (!ok) out.push_back(name);
  }
  return out;
}

std::uint64_t to_number(const std::string& text) {
  size_t pos = 0;
  // stoull throws on text with no digits or on overflow. The pos check then rejects trailing text,
  // such as "12ms".
  std::uint64_t v = std::stoull(text, &pos);
  if (pos != text.size()) throw std::invalid_argument("not a number: " + text);
  return v;
}

bool to_bool(const std::string& text) {
  // The match is exact and case-sensitive, so "ON" throws.
  if (text == "on" || text == "true" || text == "1") return true;
  if (text == "off" || text == "false" || text == "0") return false;
  throw std::invalid_argument("not on/off: " + text);
}

std::string join(const std::vector<std::string>& words, size_t from) {
  std::string out;
  for (size_t i = from; i < words.size(); ++i) {
    // The words {"a","b","c","d"} from 2 give "c d". A start at or past the end gives "".
    if (i > from) out += ' ';
    out += words[i];
  }
  return out;
}

QuicOptions quic_options(const Args& args) {
  QuicOptions o;
  if (auto v = args.value("address")) o.address = *v;
  if (auto v = args.value("port")) o.port = static_cast<std::uint16_t>(to_number(*v));
  if (auto v = args.value("cert")) o.cert_file = *v;
  if (auto v = args.value("key")) o.key_file = *v;
  if (auto v = args.value("max-data")) o.max_data = to_number(*v);
  if (auto v = args.value("max-stream-data")) o.max_stream_data = to_number(*v);
  // These two flags only switch credit return off. Without them the QuicOptions default stays.
  if (args.flag("no-return-connection-credit")) o.return_connection_credit = false;
  if (args.flag("no-return-stream-credit")) o.return_stream_credit = false;
  if (auto v = args.value("max-streams-bidi")) o.max_streams_bidi = to_number(*v);
  if (auto v = args.value("max-streams-uni")) o.max_streams_uni = to_number(*v);
  if (auto v = args.value("idle-timeout")) o.idle_timeout = std::chrono::milliseconds(to_number(*v));
  if (auto v = args.value("handshake-delay")) {
    o.handshake_delay = std::chrono::milliseconds(to_number(*v));
  }
  if (auto v = args.value("close-after")) o.close_after = std::chrono::milliseconds(to_number(*v));
  if (auto v = args.value("refuse")) o.refuse_handshakes = static_cast<int>(to_number(*v));
  // This is assigned even when the flag is absent, which sets false.
  o.verbose = args.flag("verbose");
  return o;
}

void serve_commands(std::map<std::string, Command> commands) {
  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream in(line);
    std::vector<std::string> words;
    // Splitting on whitespace drops extra spaces, so text arguments rebuilt with join have single
    // spaces.
    for (std::string w; in >> w;) words.push_back(w);
    if (words.empty()) continue;
    // "quit" counts only as the first word, and any words after it are ignored.
    if (words[0] == "quit") break;
    auto it = commands.find(words[0]);
    std::string error;
    bool ok = false;
    if (it == commands.end()) {
      error = "unknown command " + words[0];
    } else {
      try {
        // A command that returns false without setting error prints "ERR " with an empty reason.
        ok = it->second(words, error);
      } catch (const std::exception& e) {
        error = e.what();
      }
    }
    // endl flushes, so a process driving this one sees the status, and the data lines printed
    // before it, as soon as the command ends.
    std::cout << (ok ? std::string("OK") : "ERR " + error) << std::endl;
  }
}

}  // namespace vorn::peers::tools
