#pragma once
// One tag value with all of its views, the fourteen type codes and the
// conversions between a Value and its encoding on the data-exchange bus.
#include <complex>
#include <concepts>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "zne-core/internal/base/error.hpp"

namespace taglib {

// Value type codes on the bus.
enum TypeCode : uint16_t {
  kBoolean = 0,
  kInt8 = 1,
  kInt16 = 2,
  kInt32 = 3,
  kInt64 = 4,
  kUint8 = 5,
  kUint16 = 6,
  kUint32 = 7,
  kUint64 = 8,
  kFloat = 9,
  kDouble = 10,
  kString = 11,
  kByteArray = 12,
  kRaw = 13,
};
constexpr int kMaxTypeCode = 13;

// Value size of text, byte-array and raw tags, and size of every read buffer.
constexpr uint32_t kValueBufferSize = 4000;

// "boolean", "int8", ... "raw"; empty for a code above 13.
std::string_view TypeName(int code);
// The code of a type name, or -1.
int TypeCodeOf(std::string_view name);

// One tag value. Every view is filled by the constructor or the decoder, so a
// reader may take whichever suits it.
struct Value {
  int64_t i = 0;
  uint64_t u = 0;
  float f = 0;
  double d = 0;
  std::string s;
  std::vector<uint8_t> b;

  friend bool operator==(const Value&, const Value&) = default;
};

// Getters; each accepts an absent value (nullptr) and then gives its zero result.
bool GetBoolean(const Value* v);
int64_t GetInt(const Value* v);
uint64_t GetUint(const Value* v);
float GetFloat(const Value* v);
double GetDouble(const Value* v);
std::string GetStr(const Value* v);
std::vector<uint8_t> GetBytes(const Value* v);
std::vector<uint8_t> GetRaw(const Value* v);

namespace detail {
Value fromSigned(int64_t v);
Value fromUnsigned(uint64_t v);
Value fromFloat(float v);
Value fromDouble(double v);
// Writes "kind: <kind>" to the plain process log.
void logKind(std::string_view kind);

template <class T>
struct IsMap : std::false_type {};
template <class K, class V, class... R>
struct IsMap<std::map<K, V, R...>> : std::true_type {};
template <class K, class V, class... R>
struct IsMap<std::unordered_map<K, V, R...>> : std::true_type {};
template <class T>
struct IsComplex : std::false_type {};
template <class T>
struct IsComplex<std::complex<T>> : std::true_type {};
template <class T>
struct IsVector : std::false_type {};
template <class T, class A>
struct IsVector<std::vector<T, A>> : std::true_type {};

template <class T>
std::string_view kindName() {
  using U = std::remove_cvref_t<T>;
  if constexpr (std::is_null_pointer_v<U>) return "invalid";
  else if constexpr (std::is_pointer_v<U>) return "ptr";
  else if constexpr (std::is_array_v<U>) return "array";
  else if constexpr (IsMap<U>::value) return "map";
  else if constexpr (IsVector<U>::value) return "slice";
  else if constexpr (IsComplex<U>::value) return sizeof(U) <= 8 ? "complex64" : "complex128";
  else if constexpr (std::is_function_v<U> || std::is_member_function_pointer_v<U>) return "func";
  else if constexpr (std::is_class_v<U> || std::is_union_v<U>) return "struct";
  else if constexpr (std::is_enum_v<U>) return "enum";
  else return "unknown";
}
}  // namespace detail

// A new value from one native value: booleans, signed and unsigned integers,
// floats, texts and byte sequences. A byte sequence is taken over as it is
// (moved, not copied). Any other kind is logged ("kind: ...") and gives the
// empty Value.
inline Value NewValue(bool v) {
  Value out;
  if (v) out.i = 1, out.u = 1;
  return out;
}
template <std::signed_integral T>
Value NewValue(T v) { return detail::fromSigned(static_cast<int64_t>(v)); }
template <std::unsigned_integral T>
  requires(!std::same_as<T, bool>)
Value NewValue(T v) { return detail::fromUnsigned(static_cast<uint64_t>(v)); }
inline Value NewValue(float v) { return detail::fromFloat(v); }
inline Value NewValue(double v) { return detail::fromDouble(v); }
inline Value NewValue(std::string v) {
  Value out;
  out.s = std::move(v);
  return out;
}
inline Value NewValue(std::string_view v) { return NewValue(std::string(v)); }
inline Value NewValue(const char* v) {
  if (!v) {
    detail::logKind("invalid");
    return {};
  }
  return NewValue(std::string(v));
}
inline Value NewValue(std::vector<uint8_t> v) {
  Value out;
  out.b = std::move(v);
  return out;
}
template <class T>
  requires(!std::is_arithmetic_v<std::remove_cvref_t<T>> && !std::convertible_to<T, std::string_view> &&
           !std::same_as<std::remove_cvref_t<T>, std::vector<uint8_t>>)
Value NewValue(T&&) {
  detail::logKind(detail::kindName<T>());
  return {};
}

// The bus encoding of a value for a type code.
//
// `Encoded` owns what must be released for texts, byte arrays and raw values
// and holds numbers in a small in-place copy; `data` stays valid as long as
// the Encoded and the encoded Value live. size 0 means the value cannot be
// encoded for that type (a code above 13, an empty byte array or raw value).
struct Encoded {
  Encoded() = default;
  Encoded(const Encoded&) = delete;  // `data` may point into `small`
  Encoded& operator=(const Encoded&) = delete;
  ~Encoded() { delete[] heap; }

  const void* data = nullptr;
  int32_t size = 0;
  uint8_t* heap = nullptr;  // the separate allocation of codes 11 to 13
  uint64_t small = 0;       // narrowed copy of codes 0 to 3 and 5 to 7
};
int32_t EncodeDxValue(const Value& v, int type, Encoded& out);
// Releases what EncodeDxValue allocated (the destructor does the same for an
// encoding that was not released); nothing for numbers or an empty encoding.
void FreeDxValue(Encoded& e, int type);

// A new value from `size` bytes of bus encoding. Numeric codes read their
// width from `buffer` (callers hand at least that many bytes); a text is read
// up to its first zero byte but never beyond `size` bytes.
base::Result<Value> DecodeDxValue(const void* buffer, uint32_t size, int type);

}  // namespace taglib
