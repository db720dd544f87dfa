#pragma once
// printf-style formatting of the system's message texts.
//
//   base::sprintf("tasks[%d/%d] name:%s", n, total, name)
//   base::sprintf("worker sock bind failed, err:%v", err)
//
// Verbs: %v and %s (the value's natural text form), %d, %x, %X, %o, %b, %c,
// %q (quoted), %t (bool), %f, %e, %g (floats), %p, %% ; flags "-+# 0",
// width and precision ("%5.2f", "%-10s", "%.3s"). A verb without a value
// gives "%!v(MISSING)"; values left over are appended as "%!(EXTRA ...)".
//
// The natural text form (base::toText): strings as they are, integers in
// decimal, bools "true"/"false", floats in their shortest form ("1.5",
// "1e+08", "1.234567e+06"), errors by their message, a Status as "<nil>" or its message,
// empty pointers and optionals "<nil>", durations like "1.5s", sequences as
// "[a b c]", maps as "map[k:v k:v]", JSON documents by their compact text, anything fmt can format
// by fmt's "{}".
#include <array>
#include <chrono>
#include <concepts>
#include <cstdint>
#include <exception>
#include <optional>
#include <ranges>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>

#include <fmt/format.h>

#include "zne-core/internal/base/error.hpp"

namespace base {

// Shortest text of a float that reads back to the same value, in the
// system's form ("3", "0.25", "1.234567e+06", "1e-05", "+Inf", "NaN").
std::string floatText(double v, bool single = false);
// "1h2m3.5s", "1.5ms", "0s".
std::string durationText(std::chrono::nanoseconds d);

namespace detail {

struct Arg {
  enum class Kind { Int, Uint, Float, Bool, Text, Pointer };
  Kind kind = Kind::Text;
  long long i = 0;
  unsigned long long u = 0;
  double f = 0;
  bool single = false;  // a 32-bit float
  bool b = false;
  std::string text;
  const void* ptr = nullptr;
};

template <class T>
concept HasDump = requires(const T& v) {
  { v.dump() } -> std::convertible_to<std::string>;
};
template <class T>
concept HasMessage = requires(const T& v) {
  { v.message() } -> std::convertible_to<std::string>;
};
template <class T>
concept IsOptional = requires { typename T::value_type; } && std::same_as<T, std::optional<typename T::value_type>>;
template <class T>
concept IsExpected = requires(const T& v) {
  typename T::value_type;
  typename T::error_type;
  { v.has_value() } -> std::convertible_to<bool>;
} && std::same_as<T, std::expected<typename T::value_type, typename T::error_type>>;
template <class T>
concept IsPair = requires(const T& v) {
  v.first;
  v.second;
} && std::same_as<T, std::pair<typename T::first_type, typename T::second_type>>;
template <class T>
concept IsMap = requires { typename T::key_type; typename T::mapped_type; };
template <class T>
concept IsDuration = requires { typename T::rep; typename T::period; } &&
                     std::same_as<T, std::chrono::duration<typename T::rep, typename T::period>>;

Arg textArg(std::string s);

// The natural text of an argument.
std::string toTextOf(const Arg& a);

template <class T>
Arg makeArg(const T& v) {
  using U = std::remove_cvref_t<T>;
  Arg a;
  if constexpr (std::same_as<U, bool>) {
    a.kind = Arg::Kind::Bool;
    a.b = v;
  } else if constexpr (std::same_as<U, char>) {
    a = textArg(std::string(1, v));
  } else if constexpr (std::is_integral_v<U> && std::is_signed_v<U>) {
    a.kind = Arg::Kind::Int;
    a.i = static_cast<long long>(v);
  } else if constexpr (std::is_integral_v<U>) {
    a.kind = Arg::Kind::Uint;
    a.u = static_cast<unsigned long long>(v);
  } else if constexpr (std::is_floating_point_v<U>) {
    a.kind = Arg::Kind::Float;
    a.f = static_cast<double>(v);
    a.single = std::same_as<U, float>;
  } else if constexpr (std::is_enum_v<U> && !fmt::is_formattable<U>::value) {
    return makeArg(static_cast<std::underlying_type_t<U>>(v));
  } else if constexpr (std::same_as<U, std::nullptr_t>) {
    a = textArg("<nil>");
  } else if constexpr (HasDump<U>) {
    a = textArg(v.dump());
  } else if constexpr (std::same_as<U, Error>) {
    a = textArg(v.message());
  } else if constexpr (std::same_as<U, std::error_code>) {
    a = textArg(v.message());
  } else if constexpr (std::is_base_of_v<std::exception, U>) {
    a = textArg(v.what());
  } else if constexpr (std::same_as<U, const char*> || std::same_as<U, char*>) {
    a = textArg(v ? std::string(v) : std::string("<nil>"));
  } else if constexpr (std::is_convertible_v<const U&, std::string_view>) {
    a = textArg(std::string(std::string_view(v)));
  } else if constexpr (IsOptional<U>) {
    if (!v) return textArg("<nil>");
    return makeArg(*v);
  } else if constexpr (IsExpected<U>) {
    if (v.has_value()) {
      if constexpr (std::is_void_v<typename U::value_type>)
        return textArg("<nil>");
      else
        return makeArg(*v);
    }
    return makeArg(v.error());
  } else if constexpr (IsDuration<U>) {
    a = textArg(durationText(std::chrono::duration_cast<std::chrono::nanoseconds>(v)));
  } else if constexpr (std::is_pointer_v<U>) {
    if (v == nullptr) return textArg("<nil>");
    a.kind = Arg::Kind::Pointer;
    a.ptr = static_cast<const void*>(v);
  } else if constexpr (HasMessage<U>) {
    a = textArg(std::string(v.message()));
  } else if constexpr (fmt::is_formattable<U>::value) {
    a = textArg(fmt::format("{}", v));
  } else if constexpr (IsPair<U>) {
    a = textArg(toTextOf(makeArg(v.first)) + ":" + toTextOf(makeArg(v.second)));
  } else if constexpr (std::ranges::input_range<U>) {
    std::string out = IsMap<U> ? "map[" : "[";
    bool first = true;
    for (const auto& item : v) {
      if (!first) out += ' ';
      first = false;
      out += toTextOf(makeArg(item));
    }
    out += ']';
    a = textArg(std::move(out));
  } else {
    static_assert(sizeof(U) == 0, "base::sprintf: no text form for this type");
  }
  return a;
}

std::string format(std::string_view fmt, const Arg* args, std::size_t count);

}  // namespace detail

// The natural text form of any value (what %v prints).
template <class T>
std::string toText(const T& v) {
  return detail::toTextOf(detail::makeArg(v));
}

template <class... A>
std::string sprintf(std::string_view fmt, const A&... args) {
  if constexpr (sizeof...(A) == 0) {
    return detail::format(fmt, nullptr, 0);
  } else {
    const std::array<detail::Arg, sizeof...(A)> a{detail::makeArg(args)...};
    return detail::format(fmt, a.data(), a.size());
  }
}

// An error whose text is formatted like sprintf.
template <class... A>
Error errorf(std::string_view fmt, const A&... args) {
  return Error(sprintf(fmt, args...));
}

template <class... A>
std::unexpected<Error> failf(std::string_view fmt, const A&... args) {
  return std::unexpected<Error>(errorf(fmt, args...));
}

}  // namespace base
