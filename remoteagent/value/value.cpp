/*
 * Renders whichever alternative a Value holds as text, handling absent values, raw bytes and 8-bit
 * integers here and leaving the rest to base::toText.
 */
#include "remoteagent/value/value.hpp"

#include "zne-core/internal/base/sprintf.hpp"

namespace remoteagent {

std::string ValueText(const Value& v) {
  return std::visit(
      [](const auto& x) -> std::string {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::monostate>) return "<nil>";
        else if constexpr (std::is_same_v<T, Bytes>) {
          // Empty data gives "[]", distinct from the "<nil>" of an absent value.
          std::string out = "[";
          for (std::size_t i = 0; i < x.data.size(); ++i) {
            if (i) out += ' ';
            // Without the unsigned cast, 0xbc would print as -68 where char is signed; bytes 0a bc
            // give "[10 188]".
            out += std::to_string(static_cast<unsigned char>(x.data[i]));
          }
          return out + "]";
        } else if constexpr (std::is_same_v<T, std::int8_t>) return std::to_string(static_cast<int>(x));
        else if constexpr (std::is_same_v<T, std::uint8_t>) return std::to_string(static_cast<unsigned>(x));
        else return base::toText(x);
      },
      v);
}

}  // namespace remoteagent
