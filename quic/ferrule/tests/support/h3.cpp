/*
 * Builds and parses just enough HTTP/3 to talk to a test server over a ferrule Connection.
 * H3Session::start opens the control stream with an empty SETTINGS frame. request() then opens a
 * new bidirectional stream and sends one HEADERS frame, plus an optional DATA frame. The HEADERS
 * frame carries a QPACK field section made only of literal fields, so no dynamic table is
 * involved. The reply is fed through FrameParser, which splits the stream into frames, passes DATA
 * payloads to a callback and keeps HEADERS sections. response_status then reads :status from the
 * first section using only the static table.
 */
#include "support/h3.h"

#include <algorithm>
#include <array>

namespace ferrule::test::h3 {

namespace {

constexpr uint64_t kFrameData = 0x00;
constexpr uint64_t kFrameHeaders = 0x01;
constexpr uint64_t kFrameSettings = 0x04;
constexpr uint64_t kStreamControl = 0x00;
constexpr uint64_t kNoError = 0x100;
// Field sections larger than this are not a response a test expects.
constexpr uint64_t kMaxFieldSection = 64 * 1024;

void put_varint(std::vector<uint8_t>& out, uint64_t v) {
  // QUIC variable-length integer: the top two bits of the first byte select a length of 1, 2, 4 or
  // 8 bytes. E.g. 300 needs two bytes: 0x40 | (300 >> 8) = 0x41, then 0x2c.
  if (v < (1u << 6)) {
    out.push_back(static_cast<uint8_t>(v));
  } else if (v < (1u << 14)) {
    out.push_back(static_cast<uint8_t>(0x40 | (v >> 8)));
    out.push_back(static_cast<uint8_t>(v));
  } else if (v < (1u << 30)) {
    for (int shift = 24; shift >= 0; shift -= 8) {
      out.push_back(static_cast<uint8_t>((shift == 24 ? 0x80 : 0) | ((v >> shift) & 0xff)));
    }
  } else {
    for (int shift = 56; shift >= 0; shift -= 8) {
      out.push_back(static_cast<uint8_t>((shift == 56 ? 0xc0 : 0) | ((v >> shift) & 0xff)));
    }
  }
}

// The varint at the front of `in`: its value and length, or nothing while incomplete.
std::optional<std::pair<uint64_t, size_t>> get_varint(std::span<const uint8_t> in) {
  if (in.empty()) return std::nullopt;
  // The two top bits of the first byte give the length. E.g. 0x41 0x2c has len 2 and value (0x01
  // << 8) | 0x2c = 300. Input that is too short gives nothing, so callers can wait for more bytes.
  const size_t len = size_t{1} << (in[0] >> 6);
  if (in.size() < len) return std::nullopt;
  uint64_t v = in[0] & 0x3f;
  for (size_t i = 1; i < len; ++i) v = (v << 8) | in[i];
  return std::pair(v, len);
}

// An integer with an N-bit prefix (RFC 7541 section 5.1); `first` holds the bits above it.
void put_prefixed(std::vector<uint8_t>& out, uint8_t first, int prefix_bits, uint64_t v) {
  // A value below the all-ones prefix fits in the prefix. Otherwise the prefix is all ones and the
  // remainder follows in 7-bit groups, low group first, with 0x80 set on all but the last. E.g.
  // with a 3-bit prefix, 10 gives first | 7 then 3, and exactly 7 gives first | 7 then 0.
  const uint64_t max = (uint64_t{1} << prefix_bits) - 1;
  if (v < max) {
    out.push_back(static_cast<uint8_t>(first | v));
    return;
  }
  out.push_back(static_cast<uint8_t>(first | max));
  v -= max;
  while (v >= 128) {
    out.push_back(static_cast<uint8_t>(0x80 | (v & 0x7f)));
    v >>= 7;
  }
  out.push_back(static_cast<uint8_t>(v));
}

// Reads a field section, failing (nothing) past its end.
class SectionReader {
 public:
  explicit SectionReader(std::span<const uint8_t> in) : in_(in) {}
  bool done() const { return pos_ >= in_.size(); }
  std::optional<uint8_t> peek() const {
    if (done()) return std::nullopt;
    return in_[pos_];
  }
  // Mirror of put_prefixed. The bits above the prefix are masked off here; callers read them first
  // through peek() or string(). Input that ends mid-integer, or more than nine continuation bytes,
  // gives nothing.
  std::optional<uint64_t> prefixed(int prefix_bits) {
    if (done()) return std::nullopt;
    const uint64_t max = (uint64_t{1} << prefix_bits) - 1;
    uint64_t v = in_[pos_++] & max;
    if (v < max) return v;
    for (int shift = 0; shift < 63; shift += 7) {
      if (done()) return std::nullopt;
      const uint8_t b = in_[pos_++];
      v += uint64_t{b & 0x7fu} << shift;
      if ((b & 0x80) == 0) return v;
    }
    return std::nullopt;
  }
  // A string whose length has an N-bit prefix after its Huffman flag.
  struct Str {
    bool huffman = false;
    std::span<const uint8_t> bytes;
  };
  std::optional<Str> string(int prefix_bits) {
    if (done()) return std::nullopt;
    // The Huffman flag is the bit just above the length prefix, so it is read before prefixed()
    // moves past the byte. The length is checked against what is left, so a length running past
    // the section fails instead of reading beyond it.
    const bool huffman = (in_[pos_] >> prefix_bits) & 1;
    auto len = prefixed(prefix_bits);
    if (!len || *len > in_.size() - pos_) return std::nullopt;
    Str s{huffman, in_.subspan(pos_, *len)};
    pos_ += *len;
    return s;
  }

 private:
  std::span<const uint8_t> in_;
  size_t pos_ = 0;
};

// Decodes a Huffman-coded string of digits (RFC 7541 appendix B: '0'-'2' have 5-bit codes
// 0-2, '3'-'9' 6-bit codes 0x19-0x1f); nothing for any other symbol.
std::optional<std::string> huffman_digits(std::span<const uint8_t> in) {
  std::string out;
  const size_t total = in.size() * 8;
  size_t bit = 0;
  auto take = [&](size_t n) {
    uint32_t v = 0;
    for (size_t i = 0; i < n; ++i, ++bit) v = (v << 1) | ((in[bit / 8] >> (7 - bit % 8)) & 1);
    return v;
  };
  while (bit < total) {
    const size_t left = total - bit;
    // E.g. "200" is 00010 00000 00000 plus one padding 1, giving bytes 0x10 0x01. Two 5-bit takes
    // give '2' and '0'. At bit 10 the six bits left are 000001, not all ones, so they are reread
    // and give '0'. The last single bit is 1, which ends the string.
    if (left < 8) {
      // What is left may be padding: the most significant bits of EOS, all ones.
      const size_t save = bit;
      if (take(left) == (1u << left) - 1) break;
      bit = save;
    }
    if (left < 5) return std::nullopt;
    const uint32_t five = take(5);
    // A 5-bit value of 0 to 2 is a complete digit. From 3 up it can only be the start of a 6-bit
    // code, so one more bit is read, and the pair must lie in 0x19 to 0x1f.
    if (five <= 2) {
      out.push_back(static_cast<char>('0' + five));
      continue;
    }
    if (bit >= total) return std::nullopt;
    const uint32_t six = (five << 1) | take(1);
    if (six < 0x19 || six > 0x1f) return std::nullopt;
    out.push_back(static_cast<char>('3' + (six - 0x19)));
  }
  return out;
}

// ":status" entries of the QPACK static table (RFC 9204 appendix A).
std::optional<std::string> static_status(uint64_t index) {
  static constexpr std::array<std::pair<uint64_t, const char*>, 14> kTable = {{
      {24, "103"}, {25, "200"}, {26, "304"}, {27, "404"}, {28, "503"}, {63, "100"}, {64, "204"},
      {65, "206"}, {66, "302"}, {67, "400"}, {68, "403"}, {69, "421"}, {70, "425"}, {71, "500"},
  }};
  // E.g. index 25 gives "200". An index not in the table gives nothing, which response_status
  // treats as a field to skip.
  for (const auto& [i, value] : kTable) {
    if (i == index) return std::string(value);
  }
  return std::nullopt;
}

std::optional<int> status_of(const std::string& text) {
  // Only exactly three ASCII digits count, so a value like 20 or 2x0 gives nothing rather than a
  // partial number.
  if (text.size() != 3 || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  return std::stoi(text);
}

std::optional<std::string> text_of(const SectionReader::Str& s) {
  // Huffman-coded values are decoded only when they consist of digits, which is all a :status
  // value needs.
  if (s.huffman) return huffman_digits(s.bytes);
  return std::string(s.bytes.begin(), s.bytes.end());
}

}  // namespace

std::vector<uint8_t> varint(uint64_t v) {
  std::vector<uint8_t> out;
  put_varint(out, v);
  return out;
}

std::vector<uint8_t> headers_frame(const std::vector<Field>& fields) {
  // Each field is a literal line with a literal name: pattern 001, Huffman bit clear, a 3-bit name
  // length, then a 7-bit value length with the Huffman bit clear. E.g. :path starts 0x25 followed
  // by the name bytes, and the value / gives 0x01 followed by '/'.
  std::vector<uint8_t> section = {0x00, 0x00};  // Required Insert Count 0, Delta Base 0
  for (const auto& [name, value] : fields) {
    put_prefixed(section, 0x20, 3, name.size());  // literal field line with literal name
    section.insert(section.end(), name.begin(), name.end());
    put_prefixed(section, 0x00, 7, value.size());
    section.insert(section.end(), value.begin(), value.end());
  }
  std::vector<uint8_t> frame;
  // A frame is its type and payload length as varints, then the payload; e.g. a 10-byte section
  // gives 0x01 0x0a followed by the section.
  put_varint(frame, kFrameHeaders);
  put_varint(frame, section.size());
  frame.insert(frame.end(), section.begin(), section.end());
  return frame;
}

std::vector<uint8_t> data_frame(std::span<const uint8_t> payload) {
  std::vector<uint8_t> frame;
  put_varint(frame, kFrameData);
  put_varint(frame, payload.size());
  frame.insert(frame.end(), payload.begin(), payload.end());
  return frame;
}

std::optional<int> response_status(std::span<const uint8_t> field_section) {
  SectionReader r(field_section);
  // A nonzero Required Insert Count would mean fields refer to a dynamic table, which is not kept,
  // so the section is rejected. Delta Base is read only to step past it.
  auto insert_count = r.prefixed(8);
  auto delta_base = r.prefixed(7);
  if (!insert_count || !delta_base || *insert_count != 0) return std::nullopt;
  while (!r.done()) {
    const uint8_t b = *r.peek();
    // Fields are walked in order, and the first :status found decides the result; other fields are
    // stepped over. An indexed line must use the static table, and a static index that is not a
    // :status entry moves on.
    if (b & 0x80) {  // indexed field line
      const bool is_static = b & 0x40;
      auto index = r.prefixed(6);
      if (!index || !is_static) return std::nullopt;
      if (auto s = static_status(*index)) return status_of(*s);
    } else if (b & 0x40) {  // literal with name reference
      // Pattern 01NT: T at 0x10 marks the static table, the name index has a 4-bit prefix, and the
      // value has a 7-bit length after its Huffman bit.
      const bool is_static = b & 0x10;
      auto index = r.prefixed(4);
      auto value = r.string(7);
      if (!index || !value || !is_static) return std::nullopt;
      if (static_status(*index)) {
        auto text = text_of(*value);
        return text ? status_of(*text) : std::nullopt;
      }
    } else if (b & 0x20) {  // literal with literal name
      // Pattern 001NH: the name's Huffman flag sits above its 3-bit length. A Huffman-coded name
      // is not compared, so a :status sent that way is not recognised.
      auto name = r.string(3);
      auto value = r.string(7);
      if (!name || !value) return std::nullopt;
      if (!name->huffman && std::string(name->bytes.begin(), name->bytes.end()) == ":status") {
        auto text = text_of(*value);
        return text ? status_of(*text) : std::nullopt;
      }
    } else {
      return std::nullopt;  // post-base forms need the dynamic table
    }
  }
  return std::nullopt;
}

// Bytes may arrive split at any point, so state is kept between calls. header_ collects a frame
// header across pieces, and remaining_ counts the payload still due for the current frame. Returns
// false, with error_ set, on a header that cannot parse or an oversized HEADERS frame.
bool FrameParser::feed(std::span<const uint8_t> bytes) {
  while (!bytes.empty()) {
    if (remaining_ == 0 && kind_ != Kind::kHeaders) {
      // A frame header, perhaps split over several pieces.
      const size_t before = header_.size();
      // At most 16 bytes are taken, the size of two 8-byte varints, so a header still unparsed at
      // 16 bytes is malformed. On success, used counts only this piece's share of the header. E.g.
      // a type byte kept from the previous piece (before = 1) plus a one-byte length here gives
      // used = 1 + 1 - 1 = 1, and the rest of the piece is payload.
      header_.insert(header_.end(), bytes.begin(), bytes.begin() + std::min<size_t>(bytes.size(), 16));
      auto type = get_varint(header_);
      auto len = type ? get_varint(std::span(header_).subspan(type->second)) : std::nullopt;
      if (!len) {
        if (header_.size() >= 16) {
          error_ = "malformed frame header";
          return false;
        }
        // The header is still incomplete, so the whole piece went into header_; it is consumed and
        // the loop ends.
        bytes = bytes.subspan(header_.size() - before);
        continue;
      }
      const size_t used = type->second + len->second - before;
      bytes = bytes.subspan(used);
      header_.clear();
      remaining_ = len->first;
      // SETTINGS and any other non-DATA, non-HEADERS types are skipped by their length. Each
      // HEADERS frame starts a new stored section.
      switch (type->first) {
        case kFrameData: kind_ = Kind::kData; break;
        case kFrameHeaders:
          if (remaining_ > kMaxFieldSection) {
            error_ = "field section too large";
            return false;
          }
          kind_ = Kind::kHeaders;
          sections_.emplace_back();
          break;
        default: kind_ = Kind::kSkip; break;
      }
      // An empty HEADERS frame keeps its empty section but leaves kHeaders. Otherwise the header
      // branch, which is skipped while kind_ is kHeaders, would never run again, and the loop
      // would take 0 payload bytes forever.
      if (kind_ == Kind::kHeaders && remaining_ == 0) kind_ = Kind::kSkip;
      continue;
    }
    // The payload takes as much of this piece as the frame still needs. DATA goes to on_data piece
    // by piece, HEADERS goes into the newest section, and anything else is dropped.
    const size_t n = static_cast<size_t>(std::min<uint64_t>(remaining_, bytes.size()));
    const std::span<const uint8_t> piece = bytes.first(n);
    if (kind_ == Kind::kData && on_data) on_data(piece);
    if (kind_ == Kind::kHeaders) sections_.back().insert(sections_.back().end(), piece.begin(), piece.end());
    bytes = bytes.subspan(n);
    remaining_ -= n;
    if (remaining_ == 0) kind_ = Kind::kSkip;
  }
  return true;
}

H3Session::~H3Session() {
  // Only a started session, one that holds its control stream, closes the connection, and only
  // when the connection is not already closed.
  if (control_ && !conn_.close_reason()) conn_.close(VarInt::from_u32(kNoError), {});
}

asio::awaitable<vorn::Result<void, std::string>> H3Session::start() {
  auto control = co_await conn_.open_uni();
  if (!control) co_return vorn::err("control stream: " + control.error().to_string());
  std::vector<uint8_t> preface;
  // Stream type, then a SETTINGS frame of length 0, i.e. bytes 0x00 0x04 0x00, which declares no
  // settings.
  put_varint(preface, kStreamControl);
  put_varint(preface, kFrameSettings);
  put_varint(preface, 0);
  auto w = co_await control->write_all(preface);
  if (!w) co_return vorn::err("SETTINGS: " + w.error().to_string());
  // The control stream is held for the session's life; its presence is what the destructor checks.
  control_.emplace(std::move(*control));
  co_return vorn::Result<void, std::string>();
}

asio::awaitable<vorn::Result<Response, std::string>> H3Session::request(
    std::vector<Field> fields, std::span<const uint8_t> body, bool keep_body,
    std::function<void(std::span<const uint8_t>)> sink) const {
  auto streams = co_await conn_.open_bi();
  if (!streams) co_return vorn::err("open_bi: " + streams.error().to_string());
  auto& [send, recv] = *streams;
  // Headers and optional body go out in one write. finish() then ends the send side, so the server
  // sees that the request is complete.
  std::vector<uint8_t> out = headers_frame(fields);
  if (!body.empty()) {
    std::vector<uint8_t> data = data_frame(body);
    out.insert(out.end(), data.begin(), data.end());
  }
  auto w = co_await send.write_all(out);
  if (!w) co_return vorn::err("request: " + w.error().to_string());
  if (auto f = send.finish(); !f) co_return vorn::err("finish: " + f.error().to_string());

  Response response;
  FrameParser parser;
  parser.on_data = [&](std::span<const uint8_t> piece) {
    // body_bytes counts every DATA byte even when keep_body is false, so downloads can be measured
    // without storing them. sink sees each piece as it arrives.
    response.body_bytes += piece.size();
    if (keep_body) response.body.insert(response.body.end(), piece.begin(), piece.end());
    if (sink) sink(piece);
  };
  for (;;) {
    auto chunk = co_await recv.read_chunk();
    if (!chunk) co_return vorn::err("response: " + chunk.error().to_string());
    // An empty result from read_chunk ends the loop as the end of the response stream.
    if (!*chunk) break;
    if (!parser.feed(std::span((*chunk)->bytes.data(), (*chunk)->bytes.size()))) {
      co_return vorn::err("response: " + parser.error());
    }
  }
  if (!parser.at_boundary()) co_return vorn::err(std::string("response: stream ended inside a frame"));
  if (parser.field_sections().empty()) co_return vorn::err(std::string("response: no HEADERS"));
  // Only the first field section is read for :status. Any later sections stay in the parser
  // unused.
  auto status = response_status(parser.field_sections().front());
  if (!status) co_return vorn::err(std::string("response: no readable :status"));
  response.status = *status;
  co_return response;
}

asio::awaitable<vorn::Result<Response, std::string>> H3Session::get(
    const std::string& authority, const std::string& path, bool keep_body,
    std::function<void(std::span<const uint8_t>)> sink) const {
  // E.g. get(server.authority(), "/1000", ...) asks the test server for the 1000 zero bytes it
  // generates for a path of digits.
  return request({{":method", "GET"}, {":scheme", "https"}, {":authority", authority}, {":path", path}}, {},
                 keep_body, std::move(sink));
}

}  // namespace ferrule::test::h3
