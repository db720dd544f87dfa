/*
 * Converts tag values between an in-memory Value, which holds one number in several numeric views
 * beside a text and a byte array, and the bytes for a given type code. The detail builders fill
 * the numeric views together, and decoding goes through them, so a decoded number has the same
 * views as a constructed one. Encoding reads the view that fits the type code and leaves in
 * Encoded a pointer to the Value, to Encoded's own storage or to a heap copy. FreeDxValue releases
 * the heap copy once the bytes have been used.
 */
#include "taglib/value.hpp"

#include <cstring>
#include <ctime>

#include <fmt/format.h>

#include "zne-core/internal/base/plainlog.hpp"

namespace taglib {

namespace {
// The position of a name is its type code, so the order must match the constants used in the
// switches below.
constexpr std::string_view kNames[] = {"boolean", "int8",   "int16",  "int32",  "int64",     "uint8", "uint16",
                                       "uint32",  "uint64", "float",  "double", "string", "bytearray", "raw"};

// Copying with memcpy lets p have any alignment. The bytes are taken in host order.
template <class T>
T load(const void* p) {
  T v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
}  // namespace

std::string_view TypeName(int code) {
  return code >= 0 && code <= kMaxTypeCode ? kNames[code] : std::string_view();
}

int TypeCodeOf(std::string_view name) {
  for (int i = 0; i <= kMaxTypeCode; ++i)
    if (kNames[i] == name) return i;
  return -1;
}

// Tests the signed view, so a uint64 maximum (i is -1) and 0.5 (i is 0) both count as false.
bool GetBoolean(const Value* v) { return v && v->i > 0; }
int64_t GetInt(const Value* v) { return v ? v->i : 0; }
uint64_t GetUint(const Value* v) { return v ? v->u : 0; }
float GetFloat(const Value* v) { return v ? v->f : 0.0f; }
double GetDouble(const Value* v) { return v ? v->d : 0.0; }
std::string GetStr(const Value* v) { return v ? v->s : std::string(); }
std::vector<uint8_t> GetBytes(const Value* v) { return v ? v->b : std::vector<uint8_t>(); }
std::vector<uint8_t> GetRaw(const Value* v) { return GetBytes(v); }

namespace detail {

namespace {
Value numeric(int64_t i, uint64_t u, float f, double d) {
  Value out;
  out.i = i;
  out.u = u;
  out.f = f;
  out.d = d;
  return out;
}
}  // namespace

// The unsigned view keeps the two's complement bits: -1 gives u = 18446744073709551615.
Value fromSigned(int64_t v) {
  return numeric(v, static_cast<uint64_t>(v), static_cast<float>(v), static_cast<double>(v));
}

Value fromUnsigned(uint64_t v) {
  return numeric(static_cast<int64_t>(v), v, static_cast<float>(v), static_cast<double>(v));
}

namespace {
// Truncation toward zero; values outside a view's range (and NaN) give 0 in
// that view instead of an undefined conversion.
int64_t toInt(double d) {
  if (!(d > -9223372036854775808.0 && d < 9223372036854775808.0)) return 0;
  return static_cast<int64_t>(d);
}
uint64_t toUint(double d) {
  if (d < 0) return static_cast<uint64_t>(toInt(d));  // negative: the signed view's bits
  // NaN fails the comparison above as well as this one, so it ends here as 0.
  if (!(d < 18446744073709551616.0)) return 0;
  return static_cast<uint64_t>(d);
}
}  // namespace

Value fromFloat(float v) {
  double d = static_cast<double>(v);
  return numeric(toInt(d), toUint(d), v, d);
}

Value fromDouble(double v) { return numeric(toInt(v), toUint(v), static_cast<float>(v), v); }

void logKind(std::string_view kind) { base::plainlog::print(fmt::format("kind: {}", kind)); }

}  // namespace detail

// Returns the byte count, or 0 when nothing was encoded. On entry out.heap must be null or own an
// array from new[], because a reused Encoded is released first.
int32_t EncodeDxValue(const Value& v, int type, Encoded& out) {
  delete[] out.heap;
  out.heap = nullptr;
  out.data = nullptr;
  out.size = 0;
  auto narrow = [&](auto n) {
    // The cast at the call keeps only the low bits: 300 encoded as kUint8 becomes 44. The data
    // pointer then refers to storage inside out itself.
    std::memcpy(&out.small, &n, sizeof n);
    out.data = &out.small;
    out.size = sizeof n;
  };
  auto copy = [&](const void* p, size_t n) {
    // An oversized input leaves heap null and size 0, which is why the string case tests heap
    // before writing its terminator.
    if (n > static_cast<size_t>(INT32_MAX)) return;
    out.heap = new uint8_t[n ? n : 1];
    if (n) std::memcpy(out.heap, p, n);
    out.data = out.heap;
    out.size = static_cast<int32_t>(n);
  };
  switch (type) {
    case kBoolean:
    case kInt8: narrow(static_cast<int8_t>(v.i)); break;
    case kInt16: narrow(static_cast<int16_t>(v.i)); break;
    case kInt32: narrow(static_cast<int32_t>(v.i)); break;
    // Full-width views are not copied: data points into v, so v must outlive the use of out and
    // stay unchanged.
    case kInt64: out.data = &v.i, out.size = 8; break;
    case kUint8: narrow(static_cast<uint8_t>(v.u)); break;
    case kUint16: narrow(static_cast<uint16_t>(v.u)); break;
    case kUint32: narrow(static_cast<uint32_t>(v.u)); break;
    case kUint64: out.data = &v.u, out.size = 8; break;
    case kFloat: out.data = &v.f, out.size = 4; break;
    case kDouble: out.data = &v.d, out.size = 8; break;
    case kString: {
      // The terminator is part of the size, so a six-byte text encodes to 7 bytes and an empty one
      // to 1.
      copy(v.s.data(), v.s.size() + 1);
      if (out.heap) out.heap[v.s.size()] = 0;
      break;
    }
    case kByteArray:
    case kRaw:
      if (!v.b.empty()) copy(v.b.data(), v.b.size());
      break;
    default: break;
  }
  return out.size;
}

void FreeDxValue(Encoded& e, int type) {
  // For other type codes the call changes nothing, since their data is not on the heap.
  if (e.heap && (type == kString || type == kByteArray || type == kRaw)) {
    delete[] e.heap;
    e.heap = nullptr;
    e.data = nullptr;
    e.size = 0;
  }
}

base::Result<Value> DecodeDxValue(const void* buffer, uint32_t size, int type) {
  if (type < 0 || type > kMaxTypeCode) return base::fail(fmt::format("invalid type {}", type));
  // The type is checked first, so a null buffer yields an empty Value only for a valid code.
  if (!buffer) return Value{};
  switch (type) {
    case kBoolean:
    case kInt8: return detail::fromSigned(load<int8_t>(buffer));
    case kInt16: return detail::fromSigned(load<int16_t>(buffer));
    case kInt32: return detail::fromSigned(load<int32_t>(buffer));
    case kInt64: return detail::fromSigned(load<int64_t>(buffer));
    case kUint8: return detail::fromUnsigned(load<uint8_t>(buffer));
    case kUint16: return detail::fromUnsigned(load<uint16_t>(buffer));
    case kUint32: return detail::fromUnsigned(load<uint32_t>(buffer));
    case kUint64: return detail::fromUnsigned(load<uint64_t>(buffer));
    case kFloat: return detail::fromFloat(load<float>(buffer));
    case kDouble: return detail::fromDouble(load<double>(buffer));
    case kString: {
      const char* p = static_cast<const char*>(buffer);
      Value out;
      // Stops at the first zero byte or at size: "abc\0def" with size 7 gives "abc", and with size
      // 2 gives "ab".
      out.s.assign(p, strnlen(p, size));
      return out;
    }
    default: {
      const uint8_t* p = static_cast<const uint8_t*>(buffer);
      Value out;
      out.b.assign(p, p + size);
      return out;
    }
  }
}

}  // namespace taglib
