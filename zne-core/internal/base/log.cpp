#include "zne-core/internal/base/log.hpp"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdio>
#include <cstdlib>

#include <spdlog/logger.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/sink.h>

namespace base {

std::string_view levelName(Level l) {
  switch (l) {
    case Level::Panic: return "panic";
    case Level::Fatal: return "fatal";
    case Level::Error: return "error";
    case Level::Warning: return "warning";
    case Level::Info: return "info";
    case Level::Debug: return "debug";
    case Level::Trace: return "trace";
  }
  return "unknown";
}

bool parseLevel(std::string_view name, Level& out) {
  std::string n(name);
  std::transform(n.begin(), n.end(), n.begin(), [](unsigned char c) { return std::tolower(c); });
  static constexpr std::array<Level, 7> all{Level::Panic, Level::Fatal, Level::Error, Level::Warning,
                                            Level::Info,  Level::Debug, Level::Trace};
  for (Level l : all)
    if (levelName(l) == n) {
      out = l;
      return true;
    }
  if (n == "warn") {
    out = Level::Warning;
    return true;
  }
  return false;
}

namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

bool endsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

constexpr std::string_view kMask = "***";

}  // namespace

bool isSecretKey(std::string_view key) {
  std::string k = lower(key);
  for (std::string_view exact : {"password", "passwd", "pwd", "passphrase", "key", "psk", "token", "privatekey",
                                 "secret", "enrollmentpk"})
    if (k == exact) return true;
  // apiToken, accessToken, secretKey, privateKey, wifiPassword, wpaPsk,
  // keyPassphrase, adminPwd ...
  if (key.size() > 3 && endsWith(key, "Key")) return true;
  for (std::string_view suffix :
       {"password", "passwd", "pwd", "passphrase", "token", "privatekey", "secret", "psk", "_key", "-key"})
    if (endsWith(k, suffix)) return true;
  return false;
}

namespace {
// "Bearer <token>" -> "Bearer ***".
std::string maskBearer(std::string_view text) {
  static constexpr std::string_view kBearer = "Bearer ";
  std::string out;
  std::size_t i = 0;
  for (;;) {
    auto at = text.find(kBearer, i);
    if (at == std::string_view::npos) break;
    std::size_t end = at + kBearer.size();
    while (end < text.size() && text[end] != ' ' && text[end] != '"' && text[end] != '\'' && text[end] != '\n' &&
           text[end] != ',' && text[end] != ']' && text[end] != '}')
      ++end;
    out.append(text.substr(i, at + kBearer.size() - i));
    if (end > at + kBearer.size()) out += kMask;
    i = end;
  }
  out.append(text.substr(i));
  return out;
}

// "scheme://user:pass@host" -> "scheme://user:***@host". One pass: the
// scan of an authority ends at the first "/", so it never reaches past the
// next "://".
std::string maskURLPasswords(std::string_view text) {
  static constexpr std::string_view kEnd = "/?#@ \t\r\n\"'<>\\,;[]{}|";
  std::string out;
  std::size_t i = 0;
  for (std::size_t at = text.find("://"); at != std::string_view::npos; at = text.find("://", at + 3)) {
    std::size_t a = at + 3;
    if (a < i) continue;
    std::size_t e = a;
    while (e < text.size() && kEnd.find(text[e]) == std::string_view::npos) ++e;
    if (e >= text.size() || text[e] != '@') continue;
    auto colon = text.substr(a, e - a).find(':');
    if (colon == std::string_view::npos || a + colon + 1 == e) continue;
    out.append(text.substr(i, a + colon + 1 - i));
    out += kMask;
    i = e;
  }
  if (i == 0) return std::string(text);
  out.append(text.substr(i));
  return out;
}

std::string maskMembers(std::string_view text);
}  // namespace

std::string maskSecrets(std::string_view text) {
  std::string s = text.find("://") != std::string_view::npos ? maskURLPasswords(text) : std::string(text);
  if (s.find("Bearer ") != std::string::npos) s = maskBearer(s);
  return maskMembers(s);
}

namespace {
std::string maskMembers(std::string_view text) {
  if (text.find('"') == std::string_view::npos) return std::string(text);
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    if (text[i] != '"') {
      out += text[i++];
      continue;
    }
    // A quoted string: is it a member name of a secret followed by a string value?
    std::size_t j = i + 1;
    while (j < text.size() && text[j] != '"') j += text[j] == '\\' ? 2 : 1;
    if (j >= text.size()) {
      out.append(text.substr(i));
      break;
    }
    std::string_view name = text.substr(i + 1, j - i - 1);
    out.append(text.substr(i, j - i + 1));
    i = j + 1;
    std::size_t k = i;
    while (k < text.size() && (text[k] == ' ' || text[k] == '\t')) ++k;
    if (k >= text.size() || text[k] != ':' || !isSecretKey(name)) continue;
    ++k;
    while (k < text.size() && (text[k] == ' ' || text[k] == '\t')) ++k;
    if (k >= text.size() || text[k] != '"') continue;
    std::size_t end = k + 1;
    while (end < text.size() && text[end] != '"') end += text[end] == '\\' ? 2 : 1;
    if (end >= text.size()) continue;
    out.append(text.substr(i, k - i));
    out += '"';
    out += kMask;
    out += '"';
    i = end + 1;
  }
  return out;
}
}  // namespace

struct Logger::Core {
  std::shared_ptr<const Formatter> formatter;
  std::atomic<int> level;
  std::shared_ptr<spdlog::logger> out;
  std::mutex mu;  // one line at a time, in order, across sinks
};

namespace {

class MessageOnly : public Formatter {
 public:
  std::string Format(const Entry& e) const override { return e.message + "\n"; }
};

spdlog::level::level_enum toSpd(Level l) {
  switch (l) {
    case Level::Panic:
    case Level::Fatal: return spdlog::level::critical;
    case Level::Error: return spdlog::level::err;
    case Level::Warning: return spdlog::level::warn;
    case Level::Info: return spdlog::level::info;
    case Level::Debug: return spdlog::level::debug;
    case Level::Trace: return spdlog::level::trace;
  }
  return spdlog::level::info;
}

void prepareSink(const spdlog::sink_ptr& s) {
  // Lines come fully formatted (with their newline) from our Formatter.
  s->set_formatter(std::make_unique<spdlog::pattern_formatter>("%v", spdlog::pattern_time_type::local, ""));
  s->set_level(spdlog::level::trace);
}

}  // namespace

Logger::Logger() : Logger(std::make_shared<MessageOnly>(), Level::Info, {}) {}

Logger::Logger(std::shared_ptr<const Formatter> formatter, Level level, std::vector<spdlog::sink_ptr> sinks)
    : core_(std::make_shared<Core>()) {
  core_->formatter = formatter ? std::move(formatter) : std::make_shared<MessageOnly>();
  core_->level = static_cast<int>(level);
  for (auto& s : sinks) prepareSink(s);
  core_->out = std::make_shared<spdlog::logger>("", sinks.begin(), sinks.end());
  core_->out->set_level(spdlog::level::trace);
  core_->out->flush_on(spdlog::level::trace);
}

Logger Logger::withText(std::string_view key, std::string value) const {
  Logger l = *this;
  for (auto& f : l.fields_)
    if (f.first == key) {
      f.second = std::move(value);
      return l;
    }
  l.fields_.emplace_back(std::string(key), std::move(value));
  return l;
}

Logger Logger::WithFields(const std::vector<Field>& fields) const {
  Logger l = *this;
  for (const auto& f : fields) l = l.withText(f.first, f.second);
  return l;
}

Level Logger::GetLevel() const { return static_cast<Level>(core_->level.load()); }
void Logger::SetLevel(Level l) const { core_->level = static_cast<int>(l); }

void Logger::AddSink(spdlog::sink_ptr sink) const {
  prepareSink(sink);
  std::lock_guard lk(core_->mu);
  core_->out->sinks().push_back(std::move(sink));
}

void Logger::write(Level l, std::string_view msg) const {
  Entry e;
  e.level = l;
  e.time = std::chrono::system_clock::now();
  e.message = maskSecrets(msg);
  e.fields.reserve(fields_.size());
  for (const auto& f : fields_)
    e.fields.emplace_back(f.first, isSecretKey(f.first) ? std::string(kMask) : maskSecrets(f.second));
  std::string line = core_->formatter->Format(e);
  std::lock_guard lk(core_->mu);
  core_->out->log(toSpd(l), spdlog::string_view_t(line.data(), line.size()));
}

void Logger::Log(Level l, std::string_view msg) const {
  if (!Enabled(l)) return;
  write(l, msg);
}

void Logger::Fatal(std::string_view m) const {
  write(Level::Fatal, m);
  core_->out->flush();
  std::fflush(nullptr);
  std::_Exit(1);
}

void Logger::Panic(std::string_view m) const {
  write(Level::Panic, m);
  core_->out->flush();
  std::fflush(nullptr);
  std::_Exit(2);
}

}  // namespace base
