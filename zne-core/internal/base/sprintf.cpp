#include "zne-core/internal/base/sprintf.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace base {

std::string floatText(double v, bool single) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  // Shortest round-trip digits from fmt, then laid out our way: exponent
  // form when the decimal exponent is below -4 or at least 6.
  std::string s = single ? fmt::format("{}", static_cast<float>(v)) : fmt::format("{}", v);
  bool neg = false;
  if (!s.empty() && s[0] == '-') {
    neg = true;
    s.erase(0, 1);
  }
  int exp10 = 0;
  if (auto e = s.find_first_of("eE"); e != std::string::npos) {
    exp10 = std::stoi(s.substr(e + 1));
    s.resize(e);
  }
  // s is now "ddd", "ddd.ddd" or "0.000ddd"; get digits and the position of the point.
  std::string digits;
  int point = 0;  // digits before the decimal point
  auto dot = s.find('.');
  std::string intPart = dot == std::string::npos ? s : s.substr(0, dot);
  std::string frac = dot == std::string::npos ? std::string() : s.substr(dot + 1);
  digits = intPart + frac;
  point = static_cast<int>(intPart.size()) + exp10;
  // Strip leading zeros (adjusting the point) and trailing zeros.
  std::size_t lead = 0;
  while (lead + 1 < digits.size() && digits[lead] == '0') {
    ++lead;
    --point;
  }
  digits.erase(0, lead);
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
  std::string out = neg ? "-" : "";
  if (digits == "0") return out + "0";
  int x = point - 1;  // exponent of the first digit
  if (x < -4 || x >= 6) {
    out += digits[0];
    if (digits.size() > 1) {
      out += '.';
      out += digits.substr(1);
    }
    out += fmt::format("e{}{:02d}", x < 0 ? '-' : '+', x < 0 ? -x : x);
    return out;
  }
  if (point <= 0) {
    out += "0." + std::string(static_cast<std::size_t>(-point), '0') + digits;
  } else if (static_cast<std::size_t>(point) >= digits.size()) {
    out += digits + std::string(static_cast<std::size_t>(point) - digits.size(), '0');
  } else {
    out += digits.substr(0, static_cast<std::size_t>(point)) + "." + digits.substr(static_cast<std::size_t>(point));
  }
  return out;
}

std::string durationText(std::chrono::nanoseconds d) {
  long long ns = d.count();
  if (ns == 0) return "0s";
  std::string sign = ns < 0 ? "-" : "";
  unsigned long long u = ns < 0 ? static_cast<unsigned long long>(-(ns + 1)) + 1 : static_cast<unsigned long long>(ns);
  auto frac = [](unsigned long long v, unsigned long long unit, int places) {
    // v/unit with up to `places` decimals, trailing zeros removed.
    std::string s = std::to_string(v / unit);
    unsigned long long rem = v % unit;
    if (rem == 0) return s;
    std::string f = fmt::format("{:0{}d}", rem, places);
    while (!f.empty() && f.back() == '0') f.pop_back();
    return s + "." + f;
  };
  if (u < 1000ULL) return sign + std::to_string(u) + "ns";
  if (u < 1000000ULL) return sign + frac(u, 1000ULL, 3) + "\u00b5s";
  if (u < 1000000000ULL) return sign + frac(u, 1000000ULL, 6) + "ms";
  unsigned long long secNs = u % 60000000000ULL;
  unsigned long long mins = u / 60000000000ULL;
  std::string out = sign;
  if (mins >= 60) {
    out += std::to_string(mins / 60) + "h";
    out += std::to_string(mins % 60) + "m";
  } else if (mins > 0) {
    out += std::to_string(mins) + "m";
  }
  out += frac(secNs, 1000000000ULL, 9) + "s";
  return out;
}

namespace detail {

Arg textArg(std::string s) {
  Arg a;
  a.kind = Arg::Kind::Text;
  a.text = std::move(s);
  return a;
}

std::string toTextOf(const Arg& a) {
  switch (a.kind) {
    case Arg::Kind::Int: return std::to_string(a.i);
    case Arg::Kind::Uint: return std::to_string(a.u);
    case Arg::Kind::Float: return floatText(a.f, a.single);
    case Arg::Kind::Bool: return a.b ? "true" : "false";
    case Arg::Kind::Pointer: return fmt::format("{}", a.ptr);
    case Arg::Kind::Text: return a.text;
  }
  return a.text;
}

namespace {

// Largest width or precision honoured (written or given by "*").
constexpr long long kMaxWidth = 100000;

struct Spec {
  bool minus = false, plus = false, sharp = false, space = false, zero = false;
  int width = -1;
  int precision = -1;
};

std::string quote(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7f)
          out += fmt::format("\\x{:02x}", c);
        else
          out += static_cast<char>(c);
    }
  }
  out += '"';
  return out;
}

std::string utf8(unsigned long long cp) {
  std::string out;
  if (cp > 0x10FFFF) cp = 0xFFFD;
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
  return out;
}

bool isNumber(const Arg& a) {
  return a.kind == Arg::Kind::Int || a.kind == Arg::Kind::Uint || a.kind == Arg::Kind::Float;
}

// Integer in a base with sign handling.
std::string integer(const Arg& a, int base, bool upper, const Spec& sp) {
  bool neg = a.kind == Arg::Kind::Int && a.i < 0;
  unsigned long long mag = a.kind == Arg::Kind::Int
                               ? (neg ? static_cast<unsigned long long>(-(a.i + 1)) + 1 : static_cast<unsigned long long>(a.i))
                               : a.u;
  std::string digits;
  switch (base) {
    case 16: digits = upper ? fmt::format("{:X}", mag) : fmt::format("{:x}", mag); break;
    case 8: digits = fmt::format("{:o}", mag); break;
    case 2: digits = fmt::format("{:b}", mag); break;
    default: digits = std::to_string(mag);
  }
  if (sp.precision >= 0 && static_cast<int>(digits.size()) < sp.precision)
    digits.insert(0, static_cast<std::size_t>(sp.precision) - digits.size(), '0');
  std::string prefix = neg ? "-" : (sp.plus ? "+" : (sp.space ? " " : ""));
  if (sp.sharp) {
    if (base == 16) prefix += upper ? "0X" : "0x";
    if (base == 8) prefix += "0";
    if (base == 2) prefix += "0b";
  }
  if (sp.zero && !sp.minus && sp.precision < 0 && sp.width > 0) {
    int pad = sp.width - static_cast<int>(prefix.size() + digits.size());
    if (pad > 0) digits.insert(0, static_cast<std::size_t>(pad), '0');
  }
  return prefix + digits;
}

std::string floating(double v, char verb, const Spec& sp, bool single = false) {
  std::string out;
  if (std::isnan(v) || std::isinf(v)) {
    out = floatText(v);
    if (!std::isnan(v) && v > 0 && !sp.plus) out.erase(0, 1);
    return out;
  }
  int prec = sp.precision;
  switch (verb) {
    case 'f':
    case 'F': out = fmt::format("{:.{}f}", v, prec < 0 ? 6 : prec); break;
    case 'e': out = fmt::format("{:.{}e}", v, prec < 0 ? 6 : prec); break;
    case 'E': out = fmt::format("{:.{}E}", v, prec < 0 ? 6 : prec); break;
    default: out = prec < 0 ? floatText(v, single) : fmt::format("{:.{}g}", v, prec == 0 ? 1 : prec); break;
  }
  if (sp.plus && v >= 0) out.insert(0, "+");
  else if (sp.space && v >= 0) out.insert(0, " ");
  if (sp.zero && !sp.minus && sp.width > 0 && static_cast<int>(out.size()) < sp.width) {
    std::size_t at = (!out.empty() && (out[0] == '-' || out[0] == '+' || out[0] == ' ')) ? 1 : 0;
    out.insert(at, static_cast<std::size_t>(sp.width) - out.size(), '0');
  }
  return out;
}

std::string truncateRunes(const std::string& s, int n) {
  if (n < 0) return s;
  std::size_t i = 0;
  int count = 0;
  while (i < s.size() && count < n) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    std::size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 1;
    i += len;
    ++count;
  }
  return s.substr(0, std::min(i, s.size()));
}

std::string hexText(const std::string& s, bool upper) {
  std::string out;
  for (unsigned char c : s) out += upper ? fmt::format("{:02X}", c) : fmt::format("{:02x}", c);
  return out;
}

std::string one(char verb, const Spec& sp, const Arg& a) {
  switch (verb) {
    case 'd':
      if (a.kind == Arg::Kind::Int || a.kind == Arg::Kind::Uint) return integer(a, 10, false, sp);
      break;
    case 'x':
    case 'X':
      if (a.kind == Arg::Kind::Int || a.kind == Arg::Kind::Uint) return integer(a, 16, verb == 'X', sp);
      if (a.kind == Arg::Kind::Text) return hexText(a.text, verb == 'X');
      break;
    case 'o':
      if (a.kind == Arg::Kind::Int || a.kind == Arg::Kind::Uint) return integer(a, 8, false, sp);
      break;
    case 'b':
      if (a.kind == Arg::Kind::Int || a.kind == Arg::Kind::Uint) return integer(a, 2, false, sp);
      break;
    case 'c':
      if (a.kind == Arg::Kind::Int) return utf8(static_cast<unsigned long long>(a.i < 0 ? 0xFFFD : a.i));
      if (a.kind == Arg::Kind::Uint) return utf8(a.u);
      break;
    case 'q':
      if (a.kind == Arg::Kind::Int || a.kind == Arg::Kind::Uint) {
        unsigned long long cp = a.kind == Arg::Kind::Int ? static_cast<unsigned long long>(a.i) : a.u;
        return "'" + utf8(cp) + "'";
      }
      return quote(toTextOf(a));
    case 'f':
    case 'F':
    case 'e':
    case 'E':
    case 'g':
    case 'G':
      if (a.kind == Arg::Kind::Float) return floating(a.f, verb, sp, a.single);
      if (a.kind == Arg::Kind::Int) return floating(static_cast<double>(a.i), verb, sp);
      if (a.kind == Arg::Kind::Uint) return floating(static_cast<double>(a.u), verb, sp);
      break;
    case 'p':
      if (a.kind == Arg::Kind::Pointer) return fmt::format("{}", a.ptr);
      break;
    default:
      break;
  }
  // %v, %s, %t and every verb that does not fit the value: the natural text.
  if ((verb == 'v' || verb == 'd') && isNumber(a)) {
    if (a.kind == Arg::Kind::Float) {
      return floating(a.f, 'g', sp, a.single);
    }
    return integer(a, 10, false, sp);
  }
  std::string text = toTextOf(a);
  if (verb == 's' || verb == 'v') text = truncateRunes(text, sp.precision);
  return text;
}

void pad(std::string& out, std::string body, const Spec& sp) {
  int len = 0;
  for (unsigned char c : body)
    if ((c & 0xC0) != 0x80) ++len;
  if (sp.width > len) {
    std::size_t n = static_cast<std::size_t>(sp.width - len);
    if (sp.minus)
      body.append(n, ' ');
    else
      body.insert(0, n, ' ');
  }
  out += body;
}

}  // namespace

std::string format(std::string_view f, const Arg* args, std::size_t count) {
  std::string out;
  out.reserve(f.size() + 16 * count);
  std::size_t next = 0;
  std::size_t i = 0;
  while (i < f.size()) {
    char c = f[i];
    if (c != '%') {
      auto pct = f.find('%', i);
      if (pct == std::string_view::npos) pct = f.size();
      out.append(f.substr(i, pct - i));
      i = pct;
      continue;
    }
    ++i;
    if (i >= f.size()) {
      out += "%!(NOVERB)";
      break;
    }
    if (f[i] == '%') {
      out += '%';
      ++i;
      continue;
    }
    Spec sp;
    for (; i < f.size(); ++i) {
      char fl = f[i];
      if (fl == '-') sp.minus = true;
      else if (fl == '+') sp.plus = true;
      else if (fl == '#') sp.sharp = true;
      else if (fl == ' ') sp.space = true;
      else if (fl == '0') sp.zero = true;
      else break;
    }
    auto number = [&](int& dst) {
      if (i < f.size() && f[i] == '*') {
        ++i;
        if (next < count && (args[next].kind == Arg::Kind::Int || args[next].kind == Arg::Kind::Uint)) {
          // Widths and precisions are held to the bound of written ones, so a
          // huge or INT_MIN argument neither overflows nor allocates gigabytes.
          long long w = args[next].kind == Arg::Kind::Int
                            ? args[next].i
                            : static_cast<long long>(std::min<unsigned long long>(args[next].u, kMaxWidth));
          if (w < 0) {
            sp.minus = true;
            w = w < -kMaxWidth ? kMaxWidth : -w;
          }
          dst = static_cast<int>(std::min<long long>(w, kMaxWidth));
        }
        ++next;
        return;
      }
      int v = -1;
      while (i < f.size() && f[i] >= '0' && f[i] <= '9') {
        v = (v < 0 ? 0 : v) * 10 + (f[i] - '0');
        if (v > kMaxWidth) v = kMaxWidth;
        ++i;
      }
      dst = v;
    };
    number(sp.width);
    if (i < f.size() && f[i] == '.') {
      ++i;
      number(sp.precision);
      if (sp.precision < 0) sp.precision = 0;
    }
    if (i >= f.size()) {
      out += "%!(NOVERB)";
      break;
    }
    char verb = f[i++];
    if (next >= count) {
      out += "%!";
      out += verb;
      out += "(MISSING)";
      continue;
    }
    pad(out, one(verb, sp, args[next++]), sp);
  }
  if (next < count) {
    out += "%!(EXTRA ";
    for (std::size_t k = next; k < count; ++k) {
      if (k > next) out += ", ";
      out += toTextOf(args[k]);
    }
    out += ')';
  }
  return out;
}

}  // namespace detail
}  // namespace base
