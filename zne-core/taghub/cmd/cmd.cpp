/*
 * Turns the command line into bus traffic: parsing a command runs its callback, which checks the
 * options, opens a tag client and subscribes or publishes, or starts the daemon. `pub` makes a
 * typed value from text with convert, and `sub` makes text from each notification with
 * FormatValue. Their output goes through print, which watches the quitting flag that runSub sets.
 * The end of `sub` depends on order: wait for the process context, set quitting, then delete the
 * client. A refusal is printed on standard output and the callback returns normally.
 */
#include "zne-core/taghub/cmd/cmd.hpp"

#include <limits.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <iostream>
#include <mutex>

#include "taglib/tagf.hpp"
#include "zne-core/taghub/core/core.hpp"
#include "zne-core/taghub/engine/engine.hpp"

namespace taghub::cmd {

namespace {

std::mutex printMu;
// Set once `sub` is to end: output that cannot be written by then is dropped.
std::atomic<bool> quitting{false};

// Writes to standard output without ever blocking for long: each piece waits
// (in 100 ms steps) until the output takes it, and the rest is dropped once
// the command is ending, so a reader that stopped reading (a full pipe)
// cannot hold the command past its signal.
void print(const std::string& text) {
  // Held for the whole text, so lines printed by different threads do not mix even when one needs
  // several writes.
  std::lock_guard lk(printMu);
  std::string_view rest(text);
  while (!rest.empty()) {
    pollfd p{STDOUT_FILENO, POLLOUT, 0};
    // Once ending, a line the output does not take at once is dropped.
    int ready = ::poll(&p, 1, quitting.load() ? 0 : 100);
    if (ready < 0 && errno != EINTR) return;
    // Reached on a time-out or an interrupted poll; both poll again unless the command is ending.
    if (ready <= 0) {
      if (quitting.load()) return;
      continue;
    }
    // On a pipe, POLLERR means the reader is gone, so the rest has nowhere to go.
    if (p.revents & (POLLERR | POLLNVAL)) return;
    // A pipe that polls writable takes PIPE_BUF bytes without blocking.
    ssize_t n = ::write(STDOUT_FILENO, rest.data(), std::min<size_t>(rest.size(), PIPE_BUF));
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return;
    }
    // A write may take fewer bytes than offered; what is left goes round the loop again.
    rest.remove_prefix(static_cast<size_t>(n));
  }
}

std::string upperHex(const std::vector<uint8_t>& b) {
  static const char* d = "0123456789ABCDEF";
  std::string out;
  for (uint8_t c : b) {
    out += d[c >> 4];
    out += d[c & 15];
  }
  return out;
}

// Handles two short names for the 64-bit codes and leaves the others to the library; runPub takes
// a negative result as an unknown type.
int pubTypeCode(const std::string& name) {
  if (name == "int") return taglib::kInt64;
  if (name == "uint") return taglib::kUint64;
  return taglib::TypeCodeOf(name);
}

// Picks the parser by code: up to 4 signed, 5 to 8 unsigned, 9 and 10 floating point, kString
// unchanged, the rest hex bytes. The code must not be negative, as it would land in the signed
// branch.
base::Result<taglib::Value> convert(const std::string& data, int code) {
  auto bad = [&](const char* why) {
    return base::fail(base::Error("parsing \"" + data + "\": " + why));
  };
  const char* b = data.data();
  const char* e = b + data.size();
  if (code <= 4) {
    // from_chars takes a minus sign but no plus sign, so a leading plus is cut off first: "+12" is
    // parsed as "12".
    std::string t = data.starts_with("+") ? data.substr(1) : data;
    int64_t v = 0;
    auto r = std::from_chars(t.data(), t.data() + t.size(), v);
    if (r.ec == std::errc::result_out_of_range) return bad("value out of range");
    // from_chars stops without an error at the first character it cannot use; for "12x" only the
    // end pointer shows that something was left over.
    if (r.ec != std::errc() || r.ptr != t.data() + t.size() || t.empty()) return bad("invalid syntax");
    return taglib::NewValue(v);
  }
  if (code <= 8) {
    uint64_t v = 0;
    auto r = std::from_chars(b, e, v);
    if (r.ec == std::errc::result_out_of_range) return bad("value out of range");
    if (r.ec != std::errc() || r.ptr != e || data.empty()) return bad("invalid syntax");
    return taglib::NewValue(v);
  }
  if (code <= 10) {
    char* end = nullptr;
    double d = std::strtod(data.c_str(), &end);
    // strtod leaves `end` at the start when it can read nothing, so this one comparison catches
    // both "abc" and the tail of "1.5x".
    if (data.empty() || end != data.c_str() + data.size()) return bad("invalid syntax");
    if (code == 9) return taglib::NewValue(static_cast<float>(d));
    return taglib::NewValue(d);
  }
  if (code == taglib::kString) return taglib::NewValue(data);
  // Must precede the loop, which takes two digits at a time and would read past the end of an odd
  // length.
  if (data.size() % 2) return base::fail("encoding/hex: odd length hex string");
  std::vector<uint8_t> bytes;
  for (size_t i = 0; i < data.size(); i += 2) {
    uint8_t x = 0;
    auto r = std::from_chars(b + i, b + i + 2, x, 16);
    // For a pair like "0G" the parse succeeds with 0 after one digit, so the end pointer has to be
    // checked as well.
    if (r.ec != std::errc() || r.ptr != b + i + 2)
      return base::fail(base::Error("encoding/hex: invalid byte in \"" + data + "\""));
    bytes.push_back(x);
  }
  return taglib::NewValue(std::move(bytes));
}

void runSub(CLI::App* app, bool all, const std::string& prvd, const std::string& src, const std::string& tag) {
  // "+" matches any name, so three of them select the whole bus, which has to be asked for with
  // --all. That flag only lifts this check: with `-a -p virtual` the provider filter still
  // applies.
  if (!all && prvd == "+" && src == "+" && tag == "+") {
    print("Error: requires at least 1 option\n" + app->help());
    return;
  }
  // Comes before the client, so a signal that arrives during the set-up already ends the wait
  // below.
  auto& pctx = core::InitContext();
  auto client = taglib::Tagf::NewClient("");
  if (!client) {
    print("Error: failed to create tag client\n");
    return;
  }
  (void)(*client)->SubscribeCallback([](const std::string& p, const std::string& s, const std::string& t,
                                        taglib::Value v, uint16_t type, uint64_t ts) {
    print(p + "/" + s + "/" + t + ", " + FormatValue(v, type) + ", ts: " + std::to_string(ts) + "\n");
  });
  if (auto st = (*client)->Subscribe(prvd, src, tag); !st) print("Error: " + st.error().message() + "\n");
  pctx.Done();  // SIGINT or SIGTERM (or SIGHUP)
  quitting = true;  // a delivery blocked on a full output lets go
  (void)(*client)->Delete();
}

void runPub(CLI::App* app, const std::string& topic, const std::string& data, const std::string& type) {
  if (topic.empty() || data.empty()) {
    print("Error: requires at least 1 option\n" + app->help());
    return;
  }
  int code = pubTypeCode(type);
  if (code < 0) {
    print("[ERROR]: unknown type");
    return;
  }
  // Type and data are checked before the bus is opened, so a refused command leaves nothing behind
  // there.
  auto value = convert(data, code);
  if (!value) {
    print("[ERROR]: " + value.error().message() + "\n");
    return;
  }
  std::vector<std::string> parts;
  // Splits at each slash and keeps empty parts: "a/b/c" gives three, "a/b" gives two and is
  // refused below.
  for (size_t start = 0;;) {
    size_t slash = topic.find('/', start);
    parts.push_back(topic.substr(start, slash == std::string::npos ? std::string::npos : slash - start));
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  if (parts.size() < 3) {
    print("Error: invalid topic\n");
    return;
  }
  (void)core::InitContext();
  auto client = taglib::Tagf::NewClient("");
  if (!client) {
    print("Error: failed to create tag client\n");
    return;
  }
  (void)(*client)->Publish(parts[0], parts[1], parts[2], &*value, code, 0);
  (void)(*client)->Delete();
}

}  // namespace

// Writes the scientific form first, because its exponent decides which form is returned. `single`
// matters for the digits: 0.1f is "0.1" as a float, but as a double it would show the rounding
// error of the widening.
std::string FormatFloat(double v, bool single) {
  char buf[64];
  std::to_chars_result r;
  if (single)
    r = std::to_chars(buf, buf + sizeof buf, static_cast<float>(v), std::chars_format::scientific);
  else
    r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string sci(buf, r.ptr);
  auto epos = sci.find('e');
  if (epos == std::string::npos) return sci;  // inf, nan
  int exp = std::atoi(sci.c_str() + epos + 1);
  // 1e6 has exponent 6 and stays "1e+06"; 123456 is "1.23456e+05", exponent 5, and goes on to the
  // fixed form "123456".
  if (exp < -4 || exp >= 6) return sci;
  // With the exponent held between -4 and 5 the fixed form is short, so it fits the 64-byte
  // buffer.
  if (single)
    r = std::to_chars(buf, buf + sizeof buf, static_cast<float>(v), std::chars_format::fixed);
  else
    r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  return std::string(buf, r.ptr);
}

// The type code alone decides which field is read, so it must be the one the value was made with.
std::string FormatValue(const taglib::Value& v, int type) {
  if (type >= 0 && type <= 4) return std::to_string(v.i);
  if (type >= 5 && type <= 8) return std::to_string(v.u);
  if (type == 9) return FormatFloat(v.f, true);
  if (type == 10) return FormatFloat(v.d, false);
  if (type == 11) return v.s;
  if (type == 12 || type == 13) return upperHex(v.b);
  return "<nil>";
}

std::unique_ptr<CLI::App> NewCommand() {
  auto app = std::make_unique<CLI::App>("TagHub service", "taghub");
  // Zero is allowed too: `taghub` without a command parses successfully and runs nothing.
  app->require_subcommand(0, 1);

  struct SubFlags {
    bool all = false;
    std::string prvd = "+", src = "+", tag = "+";
  };
  // The callbacks run during parse, after this function has returned. The options write into these
  // fields, and the callback's copy of the pointer keeps them alive until then.
  auto sf = std::make_shared<SubFlags>();
  CLI::App* sub = app->add_subcommand("sub", "subscribe dx topic");
  sub->add_flag("-a,--all", sf->all, "subscribe all tags");
  sub->add_option("-p,--prvd", sf->prvd, "subscribe by provider name")->capture_default_str();
  sub->add_option("-s,--src", sf->src, "subscribe by source name")->capture_default_str();
  sub->add_option("-t,--tag", sf->tag, "subscribe by tag name")->capture_default_str();
  sub->callback([sub, sf] { runSub(sub, sf->all, sf->prvd, sf->src, sf->tag); });

  struct PubFlags {
    std::string tag, data, type = "string";
  };
  auto pf = std::make_shared<PubFlags>();
  CLI::App* pub = app->add_subcommand("pub", "publish dx topic");
  pub->add_option("-t,--tag", pf->tag, "publish tag topic");
  pub->add_option("-d,--data", pf->data, "publish tag data");
  pub->add_option("-T,--type", pf->type, "publish tag data type")->capture_default_str();
  pub->callback([pub, pf] { runPub(pub, pf->tag, pf->data, pf->type); });

  CLI::App* daemon = app->add_subcommand("daemon", "run taghub service");
  daemon->callback([] { engine::RunDaemon(); });
  return app;
}

}  // namespace taghub::cmd
