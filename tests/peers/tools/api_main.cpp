// vorn-peer-api: the test API server as a process. See tools/README.md for the commands.
#include <google/protobuf/text_format.h>

#include <iostream>

#include "chat_commands.h"
#include "command_reader.h"
#include "vorn/peers/api_server.h"
#include "vorn/peers/chat_world.h"
#include "vorn/wire/message_type.h"

using namespace vorn::peers;
using namespace vorn::peers::tools;

namespace {

// A word starting with a digit is taken as a raw type number, so "7" gives 7. Any other word must
// be a name MessageType_Parse knows, or invalid_argument is thrown.
int parse_type(const std::string& word) {
  if (!word.empty() && std::isdigit(static_cast<unsigned char>(word[0]))) return static_cast<int>(to_number(word));
  vorn::MessageType t;
  if (!vorn::MessageType_Parse(word, &t)) throw std::invalid_argument("unknown message type " + word);
  return static_cast<int>(t);
}

// A text-format parse failure throws, so the command fails instead of scripting an empty message.
vorn::PbMessage parse_message(const std::string& text) {
  vorn::PbMessage m;
  if (!google::protobuf::TextFormat::ParseFromString(text, &m)) {
    throw std::invalid_argument("not a PbMessage in text format: " + text);
  }
  return m;
}

std::string from_hex(const std::string& hex) {
  if (hex.size() % 2) throw std::invalid_argument("odd hex length");
  std::string out;
  // Each pair of hex digits becomes one byte; for example, "0aff" gives the bytes 0x0a and 0xff.
  for (size_t i = 0; i < hex.size(); i += 2) out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}

// [delay=MS] [pad=N] KIND [ARGS...], starting at words[from].
Answer parse_answer(const std::vector<std::string>& w, size_t from) {
  Answer a;
  size_t i = from;
  std::chrono::milliseconds delay{0};
  std::optional<std::uint32_t> pad;
  // Options come first, in any order, and the first other word is the kind. A repeated option
  // keeps its last value, as in "delay=50 pad=200 reply ...".
  for (; i < w.size(); ++i) {
    if (w[i].rfind("delay=", 0) == 0) {
      delay = std::chrono::milliseconds(to_number(w[i].substr(6)));
    } else if (w[i].rfind("pad=", 0) == 0) {
      pad = static_cast<std::uint32_t>(to_number(w[i].substr(4)));
    } else {
      break;
    }
  }
  // at throws out_of_range when the words run out before a kind.
  const std::string kind = w.at(i);
  // All words after the kind form the kind's single argument.
  std::string rest = join(w, i + 1);
  if (kind == "reply") {
    a = Answer::reply(parse_message(rest));
  } else if (kind == "error") {
    a = Answer::error(rest);
  } else if (kind == "none") {
    a = Answer::of(Answer::Kind::kNone);
  } else if (kind == "finish") {
    a = Answer::of(Answer::Kind::kFinish);
  } else if (kind == "reset") {
    a = Answer::of(Answer::Kind::kReset);
    // A reset with no code uses code 0.
    a.reset_code = rest.empty() ? 0 : to_number(rest);
  } else if (kind == "oversized") {
    a = Answer::of(Answer::Kind::kOversized);
    // Without a size, declared_size keeps the value Answer::of gave it.
    if (!rest.empty()) a.declared_size = static_cast<std::uint32_t>(to_number(rest));
  } else if (kind == "truncated") {
    a = Answer::of(Answer::Kind::kTruncated);
    a.message = parse_message(rest);
  } else if (kind == "undecodable") {
    a = Answer::of(Answer::Kind::kUndecodable);
  } else if (kind == "raw") {
    a = Answer::of(Answer::Kind::kRaw);
    a.raw = from_hex(rest);
  } else {
    throw std::invalid_argument("unknown answer kind " + kind);
  }
  // delay and pad are applied after the kind has replaced a, so they hold for every kind.
  a.delay = delay;
  a.pad_to = pad;
  return a;
}

// Leading "conn=N" of push commands.
std::optional<std::uint64_t> target(const std::vector<std::string>& w, size_t* next) {
  // When the second word is "conn=N", the message starts at word 2 and targets connection N.
  // Otherwise nullopt is returned and the message starts at word 1.
  if (w.size() > 1 && w[1].rfind("conn=", 0) == 0) {
    *next = 2;
    return to_number(w[1].substr(5));
  }
  *next = 1;
  return std::nullopt;
}

const char* framing_name(ApiRequest::Framing f) {
  switch (f) {
    case ApiRequest::Framing::kComplete: return "complete";
    case ApiRequest::Framing::kTruncated: return "truncated";
    // Every framing other than complete and truncated prints as too-large.
    default: return "too-large";
  }
}

}  // namespace

int main(int argc, char** argv) {
  Args args(argc, argv);
  std::vector<std::string> known = kQuicArgs;
  // Only the QUIC options and the four chat options are accepted; any other option exits with 2
  // before anything starts.
  known.insert(known.end(), {"chat-world", "chat-admin-user", "chat-admin-device", "chat-admin-secret"});
  if (auto bad = args.unknown(known); !bad.empty()) {
    std::cerr << "unknown option --" << bad.front() << "\n";
    return 2;
  }
  ApiOptions o;
  try {
    // quic_options throws on a bad value, which also exits with 2; a failed start exits with 1.
    o.quic = quic_options(args);
  } catch (const std::exception& e) {
    std::cerr << e.what() << "\n";
    return 2;
  }
  ApiServer api(o);
  if (auto r = api.start(); !r) {
    std::cerr << "cannot start: " << r.error() << "\n";
    return 1;
  }
  // The chat world answers every chat type unless a script is set for it.
  std::unique_ptr<ChatWorld> world;
  std::unique_ptr<ChatWorldBinding> binding;
  if (args.flag("chat-world")) {
    ChatWorldOptions chat;
    chat.admin_users = args.values("chat-admin-user");
    chat.admin_devices = args.values("chat-admin-device");
    chat.admin_secret = args.value("chat-admin-secret").value_or("");
    world = std::make_unique<ChatWorld>(std::move(chat));
    // The binding refers to both api and world, so it is reset before api.stop, and world outlives
    // it.
    binding = std::make_unique<ChatWorldBinding>(api, *world);
  }
  // std::endl flushes, so a reader of stdout sees the READY line and the port at once.
  std::cout << "READY port=" << api.port() << std::endl;

  // scripts keeps each type's answer list, so answer-then can append to it and pass the whole list
  // to api.script again.
  std::map<int, std::vector<Answer>> scripts;
  std::map<std::string, Command> commands({
      {"answer", [&](const auto& w, std::string&) {
         Answer a = parse_answer(w, 2);
         // "answer default KIND ..." sets the answer for types without a script. "answer TYPE KIND
         // ..." replaces that type's script with this single answer.
         if (w.at(1) == "default") {
           api.set_default_answer(a);
         } else {
           int type = parse_type(w.at(1));
           scripts[type] = {a};
           api.script(type, scripts[type]);
         }
         return true;
       }},
      {"answer-then", [&](const auto& w, std::string&) {
         int type = parse_type(w.at(1));
         // On a type with no script yet, answer-then starts one, just as answer would.
         scripts[type].push_back(parse_answer(w, 2));
         api.script(type, scripts[type]);
         return true;
       }},
      {"clear", [&](const auto&, std::string&) {
         scripts.clear();
         api.clear_scripts();
         // clear also resets the default to a default-constructed Answer.
         api.set_default_answer(Answer{});
         return true;
       }},
      {"push", [&](const auto& w, std::string& error) {
         size_t next = 1;
         auto conn = target(w, &next);
         if (api.push(parse_message(join(w, next)), conn)) return true;
         error = "no connection to push to";
         return false;
       }},
      {"push-raw", [&](const auto& w, std::string& error) {
         size_t next = 1;
         auto conn = target(w, &next);
         if (api.push_raw(from_hex(join(w, next)), conn)) return true;
         error = "no connection to push to";
         return false;
       }},
      {"push-hold", [&](const auto& w, std::string&) {
         // push-hold with no argument passes 1.
         api.hold_pushes(w.size() > 1 ? to_number(w[1]) : 1);
         return true;
       }},
      {"push-release", [&](const auto&, std::string&) {
         std::cout << "RELEASED n=" << api.release_pushes() << "\n";
         return true;
       }},
      {"close", [&](const auto& w, std::string&) {
         // The connection argument defaults to 0, and the words from the third one on form the
         // reason.
         api.close_connections(w.size() > 1 ? to_number(w[1]) : 0, join(w, 2));
         return true;
       }},
      {"black-hole", [&](const auto& w, std::string&) { api.set_black_hole(to_bool(w.at(1))); return true; }},
      {"refuse", [&](const auto& w, std::string&) { api.refuse_handshakes(static_cast<int>(to_number(w.at(1)))); return true; }},
      {"connections", [&](const auto&, std::string&) {
         for (auto id : api.connections()) std::cout << "CONNECTION id=" << id << "\n";
         return true;
       }},
      {"stats", [&](const auto&, std::string&) {
         std::cout << "STATS handshakes=" << api.handshakes() << " open=" << api.connections().size()
                   << " requests=" << api.requests().size() << "\n";
         return true;
       }},
      {"requests", [&](const auto&, std::string&) {
         google::protobuf::TextFormat::Printer printer;
         printer.SetSingleLineMode(true);
         for (const auto& r : api.requests()) {
           // type, id and msg are printed only when the body decoded.
           std::cout << "REQUEST conn=" << r.connection << " stream=" << r.stream
                     << " framing=" << framing_name(r.framing) << " size=" << r.body.size()
                     << " decoded=" << r.decoded;
           if (r.decoded) {
             std::string text;
             printer.PrintToString(r.message, &text);
             while (!text.empty() && text.back() == ' ') text.pop_back();
             std::cout << " type=" << vorn::wire::message_type_to_string(static_cast<int>(r.message.type())) << " id=" << r.message.request_id()
                       << " msg=" << text;
           }
           std::cout << "\n";
         }
         return true;
       }},
  });
  // Chat commands are added only with --chat-world, because they act on the world.
  if (world) add_chat_commands(commands, *world);
  serve_commands(std::move(commands));
  // Once serve_commands returns, the binding goes first because it refers to api, and only then
  // does api stop.
  binding.reset();
  api.stop();
  return 0;
}
