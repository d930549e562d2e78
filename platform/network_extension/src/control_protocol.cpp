/*
 * Frames control messages as a four-byte big-endian length followed by a JSON object whose "type"
 * string picks the message variant, and turns such frames back into messages. encode_frame
 * serializes through to_json and refuses bodies over the limit. FrameReader collects pushed bytes;
 * next reads one length prefix, waits until the whole body has arrived, and hands it to
 * decode_message. decode_message runs a depth-limited SAX pass before it builds a document and
 * passes it to from_json. Unknown types and invalid messages are reported without ending the
 * stream; every other error is latched, so each later call returns that same error.
 */
#include "vorn/network_extension/control_protocol.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "vorn/base64.h"
#include "vorn/overloaded.h"

namespace vorn::ne {

using nlohmann::json;

// A value outside the four enumerators falls through the switch and is named "disconnected".
std::string_view status_name(TunnelStatus status) {
  switch (status) {
    case TunnelStatus::kDisconnected: return "disconnected";
    case TunnelStatus::kConnecting: return "connecting";
    case TunnelStatus::kConnected: return "connected";
    case TunnelStatus::kDisconnecting: return "disconnecting";
  }
  return "disconnected";
}

// Reverse lookup through status_name, so only the four exact, case-sensitive names match; anything
// else gives nullopt.
std::optional<TunnelStatus> status_from_name(std::string_view name) {
  for (auto s : {TunnelStatus::kDisconnected, TunnelStatus::kConnecting, TunnelStatus::kConnected,
                 TunnelStatus::kDisconnecting}) {
    if (status_name(s) == name) return s;
  }
  return std::nullopt;
}

// Only an unknown type or an invalid message leaves the reader usable; too-large and truncated
// frames, text that is not JSON, a non-object and excess nesting all end the connection, and
// FrameReader::next latches those.
bool ControlError::ends_connection() const {
  return kind != ControlErrorKind::kUnknownType && kind != ControlErrorKind::kInvalidMessage;
}

std::string ControlError::to_string() const {
  std::string what;
  switch (kind) {
    case ControlErrorKind::kFrameTooLarge: what = "control frame too large"; break;
    case ControlErrorKind::kTruncatedFrame: what = "control stream ended inside a frame"; break;
    case ControlErrorKind::kNotJson: what = "control frame is not JSON"; break;
    case ControlErrorKind::kNotObject: what = "control frame is not a JSON object"; break;
    case ControlErrorKind::kTooDeep: what = "control frame nests too deep"; break;
    case ControlErrorKind::kUnknownType: what = "unknown control message"; break;
    case ControlErrorKind::kInvalidMessage: what = "invalid control message"; break;
  }
  // The detail is appended after a colon only when present, e.g. "unknown control message: foo".
  return detail.empty() ? what : what + ": " + detail;
}

// Only a too-large frame keeps its sizes in the provider error; every other kind becomes a
// broken-stream error carrying the text from to_string.
ProviderError ControlError::as_provider_error() const {
  if (kind == ControlErrorKind::kFrameTooLarge) return control_message_too_large(frame_size, max_frame);
  return control_stream_broken(to_string());
}

namespace {

ControlError error(ControlErrorKind kind, std::string detail = {}) {
  ControlError e;
  e.kind = kind;
  e.detail = std::move(detail);
  return e;
}

// Records the offending size and the limit, so that as_provider_error can report both.
ControlError too_large(std::uint64_t size, std::uint64_t limit, std::string detail) {
  ControlError e = error(ControlErrorKind::kFrameTooLarge, std::move(detail));
  e.frame_size = size;
  e.max_frame = limit;
  return e;
}

// Each variant becomes an object with a "type" string; optional fields are omitted when empty, and
// byte payloads are base64 text, which from_json reads back.
json to_json(const ControlMessage& message) {
  return std::visit(
      vorn::Overloaded{
          [](const control::Start& m) {
            json j{{"type", "start"}};
            if (m.options) j["options"] = options_to_json(*m.options);
            return j;
          },
          [](const control::AppMessage& m) {
            return json{{"type", "app_message"}, {"id", m.id}, {"data", base64_encode(m.data)}};
          },
          [](const control::StatusQuery&) { return json{{"type", "status_query"}}; },
          [](const control::Stop&) { return json{{"type", "stop"}}; },
          [](const control::Status& m) {
            json j{{"type", "status"}, {"status", status_name(m.status)}};
            if (m.error) {
              j["error"] = json{{"domain", m.error->domain}, {"code", m.error->code},
                                {"description", m.error->description}};
            }
            return j;
          },
          [](const control::AppMessageReply& m) {
            json j{{"type", "app_message_reply"}, {"id", m.id}};
            if (m.data) j["data"] = base64_encode(*m.data);
            return j;
          },
      },
      message);
}

// Rejects nesting beyond the bound before a document is built, so that no deep structure is
// ever held or torn down.
struct DepthCheck {
  // Current count of open objects and arrays.
  int depth = 0;
  // Sticky flag that lets decode_message tell a depth rejection apart from a syntax error, since
  // both make sax_parse return false.
  bool too_deep = false;

  bool null() { return true; }
  bool boolean(bool) { return true; }
  bool number_integer(json::number_integer_t) { return true; }
  bool number_unsigned(json::number_unsigned_t) { return true; }
  bool number_float(json::number_float_t, const json::string_t&) { return true; }
  bool string(json::string_t&) { return true; }
  bool binary(json::binary_t&) { return true; }
  bool start_object(std::size_t) { return enter(); }
  bool key(json::string_t&) { return true; }
  bool end_object() { return leave(); }
  bool start_array(std::size_t) { return enter(); }
  bool end_array() { return leave(); }
  // Returning false stops the parse; the caller then reports kNotJson unless too_deep was already
  // set.
  bool parse_error(std::size_t, const std::string&, const json::exception&) { return false; }

  // With a limit of N, the (N+1)th nested opener sets too_deep, and returning false aborts the
  // parse before anything deeper is read.
  bool enter() {
    if (++depth > kMaxJsonDepth) too_deep = true;
    return !too_deep;
  }
  bool leave() {
    --depth;
    return true;
  }
};

// Only a non-negative JSON integer counts as an id; negative numbers, floats and strings give
// nullopt.
std::optional<std::uint64_t> id_of(const json& j) {
  auto it = j.find("id");
  if (it == j.end() || !it->is_number_unsigned()) return std::nullopt;
  return it->get<std::uint64_t>();
}

// A missing key or a value that is not a string gives nullopt; a string is passed to
// base64_decode.
std::optional<std::string> bytes_of(const json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || !it->is_string()) return std::nullopt;
  return base64_decode(it->get_ref<const std::string&>());
}

// Dispatches on the "type" string; fields that a type does not use are ignored.
Result<ControlMessage, ControlError> from_json(const json& j) {
  auto type_it = j.find("type");
  // A missing or non-string type counts as an invalid message, which does not end the connection.
  if (type_it == j.end() || !type_it->is_string()) return err(error(ControlErrorKind::kInvalidMessage, "no type"));
  const std::string& type = type_it->get_ref<const std::string&>();
  if (type == "start") {
    control::Start m;
    // Absent or null options both mean no options; any other non-object value is rejected.
    if (auto it = j.find("options"); it != j.end() && !it->is_null()) {
      if (!it->is_object()) return err(error(ControlErrorKind::kInvalidMessage, "start options are not an object"));
      m.options = options_from_json(*it);
    }
    return ControlMessage(std::move(m));
  }
  if (type == "app_message") {
    auto id = id_of(j);
    auto data = bytes_of(j, "data");
    if (!id || !data) return err(error(ControlErrorKind::kInvalidMessage, "app_message needs an id and base64 data"));
    return ControlMessage(control::AppMessage{*id, std::move(*data)});
  }
  if (type == "status_query") return ControlMessage(control::StatusQuery{});
  if (type == "stop") return ControlMessage(control::Stop{});
  if (type == "status") {
    auto s = j.find("status");
    std::optional<TunnelStatus> status;
    // The status must be a string naming one of the four states.
    if (s != j.end() && s->is_string()) status = status_from_name(s->get_ref<const std::string&>());
    if (!status) return err(error(ControlErrorKind::kInvalidMessage, "status needs a known status"));
    control::Status m{*status, std::nullopt};
    if (auto e = j.find("error"); e != j.end() && !e->is_null()) {
      auto domain = e->is_object() ? e->find("domain") : e->end();
      auto code = e->is_object() ? e->find("code") : e->end();
      auto description = e->is_object() ? e->find("description") : e->end();
      // The code must be a JSON integer that fits int64: 2^63 arrives as an unsigned integer above
      // INT64_MAX and is rejected here rather than wrapped by get<std::int64_t>; floats fail
      // is_number_integer.
      if (!e->is_object() || domain == e->end() || !domain->is_string() || code == e->end() ||
          !code->is_number_integer() || (code->is_number_unsigned() && code->get<std::uint64_t>() > INT64_MAX) ||
          description == e->end() || !description->is_string()) {
        return err(error(ControlErrorKind::kInvalidMessage, "status error needs a domain, a code and a description"));
      }
      m.error = ProviderError{domain->get<std::string>(), code->get<std::int64_t>(), description->get<std::string>()};
    }
    return ControlMessage(std::move(m));
  }
  if (type == "app_message_reply") {
    auto id = id_of(j);
    if (!id) return err(error(ControlErrorKind::kInvalidMessage, "app_message_reply needs an id"));
    control::AppMessageReply m{*id, std::nullopt};
    // Missing or null data means a reply without data; any other value must be a base64 string.
    if (auto it = j.find("data"); it != j.end() && !it->is_null()) {
      m.data = bytes_of(j, "data");
      if (!m.data) return err(error(ControlErrorKind::kInvalidMessage, "app_message_reply data is not base64"));
    }
    return ControlMessage(std::move(m));
  }
  // The type name is cut to 64 characters to keep the error detail bounded.
  return err(error(ControlErrorKind::kUnknownType, type.substr(0, 64)));
}

// Big-endian, most significant byte first: 300 becomes 00 00 01 2C.
void put_length(std::string& out, std::uint32_t n) {
  out += static_cast<char>(n >> 24);
  out += static_cast<char>((n >> 16) & 0xff);
  out += static_cast<char>((n >> 8) & 0xff);
  out += static_cast<char>(n & 0xff);
}

}  // namespace

Result<std::string, ControlError> encode_frame(const ControlMessage& message, std::size_t max_frame) {
  // Texts that are not UTF-8 (an option's bytes) are replaced rather than failing the frame.
  const std::string text = to_json(message).dump(-1, ' ', false, json::error_handler_t::replace);
  // The 32-bit length field caps the limit, so a larger max_frame still cannot produce a frame
  // over UINT32_MAX bytes.
  const std::uint64_t limit = std::min<std::uint64_t>(max_frame, UINT32_MAX);  // what a length field holds
  // Nothing is produced on failure; the error carries the body size and the limit that applied.
  if (text.size() > limit) {
    return err(too_large(text.size(), limit, std::to_string(text.size()) + " bytes"));
  }
  std::string out;
  out.reserve(4 + text.size());
  put_length(out, static_cast<std::uint32_t>(text.size()));
  out += text;
  return out;
}

// Two passes: the SAX pass with DepthCheck bounds the nesting, and only text that passes it is
// parsed into a document.
Result<ControlMessage, ControlError> decode_message(std::string_view text) {
  DepthCheck check;
  const bool well_formed = json::sax_parse(text, &check, json::input_format_t::json, true);
  // Depth is checked before syntax, so deeply nested text is reported as kTooDeep even when it is
  // also malformed.
  if (check.too_deep) return err(error(ControlErrorKind::kTooDeep));
  if (!well_formed) return err(error(ControlErrorKind::kNotJson));
  // With exceptions off, a failed parse returns a discarded value instead of throwing.
  json j = json::parse(text, nullptr, false);
  if (j.is_discarded()) return err(error(ControlErrorKind::kNotJson));
  if (!j.is_object()) return err(error(ControlErrorKind::kNotObject));
  return from_json(j);
}

// Once the reader is broken, new bytes are dropped.
void FrameReader::push(std::string_view bytes) {
  if (broken_) return;
  // When everything buffered has been consumed, the buffer is reset before appending, so it does
  // not grow across frames.
  if (offset_ > 0 && offset_ == buffer_.size()) {
    buffer_.clear();
    offset_ = 0;
  }
  buffer_.append(bytes);
}

// A success holding nullopt means no complete frame is buffered yet; the caller pushes more bytes
// and calls again.
Result<std::optional<ControlMessage>, ControlError> FrameReader::next() {
  if (broken_) return err(*broken_);
  const std::size_t available = buffer_.size() - offset_;
  if (available < 4) return std::optional<ControlMessage>();
  const auto* p = reinterpret_cast<const unsigned char*>(buffer_.data() + offset_);
  const std::uint32_t length = std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
  // The announced length is checked before waiting for the body, so an oversized frame is refused
  // without buffering it: with a 1 MiB limit, a header announcing 16 MiB breaks the reader at
  // once.
  if (length > max_frame_) {
    broken_ = too_large(length, max_frame_, std::to_string(length) + " bytes announced");
    return err(*broken_);
  }
  // available is at least 4 here, so the subtraction cannot underflow.
  if (available - 4 < length) return std::optional<ControlMessage>();
  // body points into buffer_, so it is decoded before the buffer is cleared or compacted below.
  const std::string_view body(buffer_.data() + offset_ + 4, length);
  offset_ += 4 + length;
  auto message = decode_message(body);
  if (offset_ == buffer_.size()) {
    buffer_.clear();
    offset_ = 0;
  } else if (offset_ > 64 * 1024 && offset_ > buffer_.size() / 2) {
    buffer_.erase(0, offset_);
    offset_ = 0;
  }
  // offset_ has already moved past the bad frame, so after a non-fatal error the next call reads
  // the following frame.
  if (!message) {
    if (message.error().ends_connection()) broken_ = message.error();
    return err(message.error());
  }
  return std::optional<ControlMessage>(std::move(*message));
}

// Meant for when the stream has ended: any unconsumed bytes are part of a frame, such as 3 bytes
// of a header, and are reported as truncated.
Result<void, ControlError> FrameReader::finish() const {
  if (broken_) return err(*broken_);
  if (buffer_.size() > offset_) {
    return err(error(ControlErrorKind::kTruncatedFrame, std::to_string(buffer_.size() - offset_) + " bytes left"));
  }
  return {};
}

}  // namespace vorn::ne
