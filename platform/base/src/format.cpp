/*
 * Backs the formatting in vorn/format.h. It quotes a string with escapes, prints a double with
 * std::to_chars, and expands a template's brace fields from a list of Arg values in order.
 */
#include "vorn/format.h"

#include <cstdio>

namespace vorn::format_detail {

void append_quoted(std::string& out, std::string_view s) {
  out.push_back('"');
  for (unsigned char c : s) {
    switch (c) {
      case '"': out.append("\\\""); break;
      case '\\': out.append("\\\\"); break;
      case '\n': out.append("\\n"); break;
      case '\r': out.append("\\r"); break;
      case '\t': out.append("\\t"); break;
      case '\0': out.append("\\0"); break;
      default:
        // Other control bytes and DEL become \xNN. Bytes of 0x80 and above are copied unchanged,
        // so UTF-8 passes through.
        if (c < 0x20 || c == 0x7f) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\x%02x", c);
          out.append(buf);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out.push_back('"');
}

void append_double(std::string& out, double v) {
  char buf[64];
  // to_chars without a format gives the shortest text that reads back as the same double, so 0.1
  // prints as "0.1".
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

std::string format_args(std::string_view tpl, std::initializer_list<Arg> args) {
  std::string out;
  out.reserve(tpl.size() + 16 * args.size());
  auto next = args.begin();
  // "{{" and "}}" become single braces. Any "{...}" takes the next argument, and "{:?}" asks for
  // it quoted. Fields beyond the last argument print nothing, an unclosed '{' copies the rest of
  // the template, and a lone '}' is copied. Example: "x={} {{y}}" with the argument 7 gives "x=7
  // {y}".
  for (size_t i = 0; i < tpl.size(); ++i) {
    char c = tpl[i];
    if (c == '{') {
      if (i + 1 < tpl.size() && tpl[i + 1] == '{') {
        out.push_back('{');
        ++i;
        continue;
      }
      size_t close = tpl.find('}', i);
      if (close == std::string_view::npos) {
        out.append(tpl.substr(i));
        break;
      }
      std::string_view field = tpl.substr(i + 1, close - i - 1);
      if (next != args.end()) {
        next->append(out, next->value, field == ":?");
        ++next;
      }
      i = close;
    } else if (c == '}' && i + 1 < tpl.size() && tpl[i + 1] == '}') {
      out.push_back('}');
      ++i;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

}  // namespace vorn::format_detail
