#pragma once
// The frames between the jq runner and its worker process: one type byte,
// the payload's length as 4 bytes little-endian, the payload.
//
//   runner -> worker  'P' program: env length (4 bytes LE), env JSON object, program text
//                     'A' apply: the input JSON text
//                     'B' apply to each: inputs, each as its length (4 bytes LE) and text
//   worker -> runner  'K' success: the output text ('P': empty; 'B': for each input in
//                         order 'K' or 'E', the length (4 bytes LE), the output or error text)
//                     'E' failure: the error text
//
// Header only and free of the rest of the tree: the worker is built without
// the sanitizers and links nothing but libjq.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace jq::frame {

inline constexpr std::size_t kHeader = 5;

inline void putLength(std::string& out, std::size_t n) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((n >> (8 * i)) & 0xff));
}

inline std::uint32_t getLength(std::string_view in) {
  std::uint32_t n = 0;
  for (int i = 0; i < 4; ++i) n |= static_cast<std::uint32_t>(static_cast<unsigned char>(in[i])) << (8 * i);
  return n;
}

// One frame in wire form.
inline std::string encode(char type, std::string_view payload) {
  std::string out;
  out.reserve(kHeader + payload.size());
  out.push_back(type);
  putLength(out, payload.size());
  out.append(payload);
  return out;
}

// The payload of a program frame.
inline std::string programPayload(std::string_view env, std::string_view program) {
  std::string out;
  out.reserve(4 + env.size() + program.size());
  putLength(out, env.size());
  out.append(env);
  out.append(program);
  return out;
}

// Splits a program frame's payload; none when it is malformed.
inline std::optional<std::pair<std::string_view, std::string_view>> splitProgram(std::string_view payload) {
  if (payload.size() < 4) return std::nullopt;
  std::uint32_t n = getLength(payload);
  if (n > payload.size() - 4) return std::nullopt;
  return std::pair{payload.substr(4, n), payload.substr(4 + n)};
}

// Appends one length-prefixed piece (the parts of 'B' requests and answers).
inline void putPiece(std::string& out, std::string_view piece) {
  putLength(out, piece.size());
  out.append(piece);
}

// Takes one length-prefixed piece off the front of `in`; none when it is cut short.
inline std::optional<std::string_view> takePiece(std::string_view& in) {
  if (in.size() < 4) return std::nullopt;
  std::uint32_t n = getLength(in);
  if (n > in.size() - 4) return std::nullopt;
  auto piece = in.substr(4, n);
  in.remove_prefix(4 + n);
  return piece;
}

struct Frame {
  char type = 0;
  std::string payload;
};

// Reads frames from a byte stream. Feed it what arrives; `next` gives a
// whole frame once one is buffered. A frame longer than `limit` or of a type
// outside `types` makes the stream bad for good.
class Reader {
 public:
  Reader(std::size_t limit, std::string_view types) : limit_(limit), types_(types) {}

  void feed(std::string_view bytes) { buf_.append(bytes); }
  bool bad() const { return bad_; }
  // A frame too long for the limit was announced.
  bool tooLong() const { return tooLong_; }
  // Bytes still wanted for the frame being read (at least 1 unless one is whole).
  std::size_t wanted() const {
    if (buf_.size() < kHeader) return kHeader - buf_.size();
    std::size_t total = kHeader + getLength(std::string_view(buf_).substr(1));
    return total > buf_.size() ? total - buf_.size() : 0;
  }

  std::optional<Frame> next() {
    if (bad_ || buf_.size() < kHeader) return std::nullopt;
    if (types_.find(buf_[0]) == std::string_view::npos) {
      bad_ = true;
      return std::nullopt;
    }
    std::size_t n = getLength(std::string_view(buf_).substr(1));
    if (n > limit_) {
      bad_ = tooLong_ = true;
      return std::nullopt;
    }
    if (buf_.size() - kHeader < n) return std::nullopt;
    Frame f{buf_[0], buf_.substr(kHeader, n)};
    buf_.erase(0, kHeader + n);
    return f;
  }

 private:
  std::string buf_;
  std::size_t limit_;
  std::string_view types_;
  bool bad_ = false;
  bool tooLong_ = false;
};

}  // namespace jq::frame
