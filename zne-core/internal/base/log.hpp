#pragma once
// The field logger every component writes through.
//
// A Logger carries fields (key, text) and writes entries at a level through
// a Formatter to spdlog sinks. Copies share the same output, level and
// formatter; WithField returns a new logger with one more field.
//
//   base::Logger log = util::LogNew().WithField("origin", "remoted");
//   log.Info("all started");
//   log.Errorf("plugin %s create failed", name);
//
// Field values that look like secrets (keys such as "password", "token",
// "psk", "key", "privateKey") are written as "***", and so are the values
// of such members inside JSON text in a message.
// An entry at Panic level ends the process (exit status 2) after it is
// written, one at Fatal level with exit status 1.
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <spdlog/common.h>

#include "zne-core/internal/base/sprintf.hpp"

namespace spdlog {
class logger;
}

namespace base {

enum class Level { Panic = 0, Fatal, Error, Warning, Info, Debug, Trace };

// "panic", "fatal", "error", "warning", "info", "debug", "trace"; "unknown".
std::string_view levelName(Level l);
// The level with that name (also "warn"); false when unknown.
bool parseLevel(std::string_view name, Level& out);

using Field = std::pair<std::string, std::string>;

struct Entry {
  Level level = Level::Info;
  std::chrono::system_clock::time_point time;
  std::string message;
  std::vector<Field> fields;  // in the order they were added
};

class Formatter {
 public:
  virtual ~Formatter() = default;
  virtual std::string Format(const Entry& e) const = 0;
};

// True for field keys whose values are secrets.
bool isSecretKey(std::string_view key);
// The text with the values of secret-named JSON string members, "Bearer"
// tokens and the passwords of URLs ("https://user:***@host") replaced.
std::string maskSecrets(std::string_view text);

class Logger {
 public:
  // A logger that writes nowhere (level info, plain message lines).
  Logger();
  Logger(std::shared_ptr<const Formatter> formatter, Level level, std::vector<spdlog::sink_ptr> sinks);

  template <class T>
  Logger WithField(std::string_view key, const T& value) const {
    return withText(key, toText(value));
  }
  Logger WithFields(const std::vector<Field>& fields) const;
  // The field "error" with the error's text.
  template <class E>
  Logger WithError(const E& err) const {
    return withText("error", toText(err));
  }

  Level GetLevel() const;
  void SetLevel(Level l) const;
  bool Enabled(Level l) const { return static_cast<int>(l) <= static_cast<int>(GetLevel()); }
  void AddSink(spdlog::sink_ptr sink) const;
  const std::vector<Field>& Fields() const { return fields_; }

  void Log(Level l, std::string_view msg) const;
  template <class... A>
  void Logf(Level l, std::string_view fmt, const A&... a) const {
    if (Enabled(l)) Log(l, sprintf(fmt, a...));
  }

  void Trace(std::string_view m) const { Log(Level::Trace, m); }
  void Debug(std::string_view m) const { Log(Level::Debug, m); }
  void Info(std::string_view m) const { Log(Level::Info, m); }
  void Warn(std::string_view m) const { Log(Level::Warning, m); }
  void Error(std::string_view m) const { Log(Level::Error, m); }
  [[noreturn]] void Fatal(std::string_view m) const;
  [[noreturn]] void Panic(std::string_view m) const;

  template <class... A> void Tracef(std::string_view f, const A&... a) const { Logf(Level::Trace, f, a...); }
  template <class... A> void Debugf(std::string_view f, const A&... a) const { Logf(Level::Debug, f, a...); }
  template <class... A> void Infof(std::string_view f, const A&... a) const { Logf(Level::Info, f, a...); }
  template <class... A> void Warnf(std::string_view f, const A&... a) const { Logf(Level::Warning, f, a...); }
  template <class... A> void Errorf(std::string_view f, const A&... a) const { Logf(Level::Error, f, a...); }
  template <class... A> [[noreturn]] void Fatalf(std::string_view f, const A&... a) const { Fatal(sprintf(f, a...)); }
  template <class... A> [[noreturn]] void Panicf(std::string_view f, const A&... a) const { Panic(sprintf(f, a...)); }

 private:
  struct Core;
  Logger withText(std::string_view key, std::string value) const;
  void write(Level l, std::string_view msg) const;
  std::shared_ptr<Core> core_;
  std::vector<Field> fields_;
};

}  // namespace base
