// Text formatting for log lines and error texts. Templates hold "{}" for a value in its
// display form and "{:?}" for its diagnostic form, filled in order; "{{" and "}}" are
// literal braces. (g++ 12's library has no std::format.)
//
// A type takes part by having a member `std::string to_string() const` (display) and,
// optionally, `std::string debug_string() const` (diagnostic; falls back to display), or
// by free functions `to_string(const T&)` / `debug_string(const T&)` found by lookup.
#pragma once

#include <charconv>
#include <concepts>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

namespace vorn {

namespace format_detail {

template <class T>
concept MemberDisplay = requires(const T& v) {
  { v.to_string() } -> std::convertible_to<std::string>;
};
template <class T>
concept MemberDebug = requires(const T& v) {
  { v.debug_string() } -> std::convertible_to<std::string>;
};
template <class T>
concept FreeDisplay = requires(const T& v) {
  { to_string(v) } -> std::convertible_to<std::string>;
};
template <class T>
concept FreeDebug = requires(const T& v) {
  { debug_string(v) } -> std::convertible_to<std::string>;
};

void append_quoted(std::string& out, std::string_view s);

template <class T>
void append_integer(std::string& out, T v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

void append_double(std::string& out, double v);

template <class T>
void append_value(std::string& out, const T& v, bool debug) {
  using U = std::remove_cvref_t<T>;
  if constexpr (std::is_same_v<U, bool>) {
    out.append(v ? "true" : "false");
  } else if constexpr (std::is_same_v<U, char>) {
    if (debug) {
      append_quoted(out, std::string_view(&v, 1));
    } else {
      out.push_back(v);
    }
  } else if constexpr (std::is_integral_v<U>) {
    append_integer(out, v);
  } else if constexpr (std::is_enum_v<U> && !MemberDisplay<U> && !FreeDisplay<U>) {
    append_integer(out, static_cast<std::underlying_type_t<U>>(v));
  } else if constexpr (std::is_floating_point_v<U>) {
    append_double(out, static_cast<double>(v));
  } else if constexpr (std::is_convertible_v<const U&, std::string_view>) {
    std::string_view s = v;
    if (debug) {
      append_quoted(out, s);
    } else {
      out.append(s);
    }
  } else if constexpr (MemberDebug<U>) {
    if (debug) {
      out.append(v.debug_string());
    } else if constexpr (MemberDisplay<U>) {
      out.append(v.to_string());
    } else {
      out.append(v.debug_string());
    }
  } else if constexpr (MemberDisplay<U>) {
    out.append(v.to_string());
  } else if constexpr (FreeDebug<U>) {
    if (debug) {
      out.append(debug_string(v));
    } else if constexpr (FreeDisplay<U>) {
      out.append(to_string(v));
    } else {
      out.append(debug_string(v));
    }
  } else if constexpr (FreeDisplay<U>) {
    out.append(to_string(v));
  } else if constexpr (std::is_pointer_v<U>) {
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, reinterpret_cast<std::uintptr_t>(v), 16);
    out.append("0x").append(buf, r.ptr);
  } else {
    static_assert(sizeof(U) == 0, "type has no text form: give it to_string()");
  }
}

template <class T>
void append_value(std::string& out, const std::optional<T>& v, bool debug) {
  if (!v) {
    out.append("None");
    return;
  }
  if (debug) out.append("Some(");
  append_value(out, *v, debug);
  if (debug) out.push_back(')');
}

// One argument, type-erased so that the template walker below is compiled once.
struct Arg {
  const void* value;
  void (*append)(std::string& out, const void* value, bool debug);
};

template <class T>
Arg make_arg(const T& v) {
  return Arg{&v, [](std::string& out, const void* p, bool debug) {
               append_value(out, *static_cast<const T*>(p), debug);
             }};
}

std::string format_args(std::string_view tpl, std::initializer_list<Arg> args);

}  // namespace format_detail

template <class... A>
std::string format(std::string_view tpl, const A&... args) {
  return format_detail::format_args(tpl, {format_detail::make_arg(args)...});
}

// The display form of one value.
template <class T>
std::string display(const T& v) {
  std::string out;
  format_detail::append_value(out, v, false);
  return out;
}

// The diagnostic form of one value: texts quoted and escaped.
template <class T>
std::string debug(const T& v) {
  std::string out;
  format_detail::append_value(out, v, true);
  return out;
}

}  // namespace vorn
