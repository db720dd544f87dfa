/*
 * Shared helpers for the commands: output and process exit, text checks, option lookup, help
 * layout and environment overrides. Plain text goes through out or err, while JSON takes the
 * checked route of out_checked, where a failed write becomes an internal failure. finish and the
 * failure helpers built on it end the process, so callers need no error path after them. Custom
 * usage and help texts sit in two tables keyed by the address of a CLI::App; they must be set
 * before the text is asked for, and the App must stay at that address.
 */
#include "bv-connect-mgmt/src/util.hpp"

#include <qorl.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <thread>

namespace bv_connect_mgmt {

namespace {

// A function-local static is built on first use, so it is ready even if called during the start-up
// of other static objects.
std::map<const CLI::App*, std::string>& custom_usages() {
  static std::map<const CLI::App*, std::string> m;
  return m;
}

std::map<const CLI::App*, std::string>& replaced_helps() {
  static std::map<const CLI::App*, std::string> m;
  return m;
}

// An unset variable and an empty one both give an empty string; callers treat them alike.
std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

void write_all(std::FILE* f, std::string_view text) {
  // An empty view may hold a null pointer, which is kept away from fwrite.
  if (!text.empty()) std::fwrite(text.data(), 1, text.size(), f);
}

// The space-separated names of `sub` and its parents, from the top.
std::string command_path(const CLI::App* sub) {
  // Walks from the command up to the root and puts each name in front, so "b" under "a" gives "a
  // b".
  std::string path;
  for (const CLI::App* a = sub; a != nullptr; a = a->get_parent())
    path = path.empty() ? a->get_name() : a->get_name() + " " + path;
  return path;
}

}  // namespace

std::string coloured(std::string_view colour, std::string_view word) {
  if (colour.empty()) return std::string(word);
  return fmt::format("{}{}{}", colour, word, kReset);
}

// Checks one sequence per round: the first byte sets the length and the range of the second, and
// later bytes must lie in 80 to BF. E2 82 AC passes as three bytes and moves i by 3, while ED A0
// 80 fails because A0 is above 9F.
bool valid_utf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      ++i;
      continue;
    }
    size_t len;
    unsigned lo = 0x80, hi = 0xBF;  // bounds of the second byte
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      if (c == 0xE0) lo = 0xA0;  // no overlong forms
      if (c == 0xED) hi = 0x9F;  // no surrogates
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
    } else {
      return false;
    }
    // Must come before the reads below, as it rejects a sequence cut off by the end of the text.
    if (i + len > s.size()) return false;
    auto c1 = static_cast<unsigned char>(s[i + 1]);
    if (c1 < lo || c1 > hi) return false;
    for (size_t k = 2; k < len; ++k) {
      auto ck = static_cast<unsigned char>(s[i + k]);
      if (ck < 0x80 || ck > 0xBF) return false;
    }
    i += len;
  }
  return true;
}

// Null and invalid UTF-8 both become an empty view. The result points into the given buffer, so it
// is valid only as long as that buffer is.
std::string_view c_str_to_str(const char* text) {
  if (text == nullptr) return {};
  std::string_view s(text);
  return valid_utf8(s) ? s : std::string_view();
}

std::string_view QorlError::text() const { return c_str_to_str(qorl_get_error_message(status)); }

void out(std::string_view text) { write_all(stdout, text); }
void err(std::string_view text) { write_all(stderr, text); }

void print_error_line(int status) { out(fmt::format("Err({})\n", QorlError{status}.text())); }
void eprint_error_line(int status) { err(fmt::format("Err({})\n", QorlError{status}.text())); }

// Returns only for status 0; any other value prints the error line on stdout and exits with 1.
void fail_on(int status) {
  if (status == 0) return;
  print_error_line(status);
  finish(1);
}

// std::exit does not unwind the stack, so destructors of the callers' local objects do not run.
void finish(int status) {
  std::fflush(stdout);
  std::fflush(stderr);
  std::exit(status);
}

void internal_failure(std::string_view message) {
  // Earlier output is flushed first, so that it precedes the message when both streams go to the
  // same place.
  std::fflush(stdout);
  err(message);
  err("\n");
  std::fflush(stderr);
  std::exit(kInternalFailure);
}

void out_checked(std::string_view text) {
  std::clearerr(stdout);
  // Cleared so that the message cannot carry an error left by an earlier call.
  errno = 0;
  bool ok = std::fwrite(text.data(), 1, text.size(), stdout) == text.size();
  // fwrite may only fill the buffer, so the flush is what reveals many write errors. It stands
  // left of && so that it runs even after a short write.
  ok = std::fflush(stdout) == 0 && ok;
  if (!ok) internal_failure(fmt::format("failed to write to standard output: {}", std::strerror(errno)));
}

void write_json(const Json& document) {
  // Rendered completely before anything is written, so an exception from dump leaves no partial
  // document on stdout.
  std::string text;
  try {
    text = document.dump(2);
  } catch (const std::exception& e) {
    internal_failure(fmt::format("failed to render JSON: {}", e.what()));
  }
  text.push_back('\n');
  out_checked(text);
}

// A C function would stop reading at an embedded NUL and act on a shortened value, so such text
// ends the process with the given message.
CText::CText(std::string_view text, std::string_view failure) : text_(text) {
  if (text_.find('\0') != std::string::npos) internal_failure(failure);
}

std::string separator() { return std::string(48, '-') + "\n"; }

// Pads the label to 24 columns; a longer label is not cut and pushes the colon to the right.
std::string settings_line(std::string_view label, std::string_view value) {
  return fmt::format("{:<24}: {}\n", label, value);
}

// The caller chooses the tabs so that the colon reaches column 24: "IMSI" takes three, "Modem
// State" two.
std::string detail_line(std::string_view label, int tabs, std::string_view value) {
  return fmt::format("{}{}: {}\n", label, std::string(static_cast<size_t>(tabs), '\t'), value);
}

// An option that is not registered and one that was not given both yield nullopt, without an
// exception.
std::optional<std::string> arg(const CLI::App* sub, const std::string& name) {
  const CLI::Option* opt = sub->get_option_no_throw(name);
  if (opt == nullptr || opt->count() == 0) return std::nullopt;
  return opt->as<std::string>();
}

bool has_flag(const CLI::App* sub, const std::string& name) {
  const CLI::Option* opt = sub->get_option_no_throw(name);
  return opt != nullptr && opt->count() > 0;
}

void set_custom_usage(const CLI::App* sub, std::string usage) { custom_usages()[sub] = std::move(usage); }
void set_replaced_help(const CLI::App* sub, std::string help) { replaced_helps()[sub] = std::move(help); }

std::string usage_text(const CLI::App* sub) { return usage_text(sub, command_path(sub)); }

// A custom usage wins over the generated line. Otherwise a path "a b" with options and a required
// positional "x" gives "a b [OPTIONS] <x>"; square brackets mark optional parts. No newline is
// added at the end, so callers append one.
std::string usage_text(const CLI::App* app, const std::string& path) {
  if (auto it = custom_usages().find(app); it != custom_usages().end()) return "USAGE:\n    " + it->second;
  std::string line = path;
  auto options = app->get_options([](const CLI::Option* o) { return o->nonpositional(); });
  if (!options.empty()) line += " [OPTIONS]";
  for (const CLI::Option* p : app->get_options([](const CLI::Option* o) { return o->get_positional(); })) {
    const std::string& name = p->get_name();
    line += p->get_required() ? " <" + name + ">" : " [" + name + "]";
  }
  // Subcommands without a name cannot be typed, so they do not count.
  auto subs = app->get_subcommands([](const CLI::App* s) { return !s->get_name().empty(); });
  if (!subs.empty()) line += app->get_require_subcommand_min() > 0 ? " <SUBCOMMAND>" : " [SUBCOMMAND]";
  return "USAGE:\n    " + line;
}

std::string help_text(const CLI::App* sub) {
  return sub->get_formatter()->make_help(sub, command_path(sub), CLI::AppFormatMode::Normal);
}

void missing_value(std::string_view line, const CLI::App* sub) {
  out(line);
  out("\n");
  usage_failure(sub);
}

void usage_failure(const CLI::App* sub) {
  out(usage_text(sub));
  out("\n");
  finish(1);
}

// A replaced help text stands in for the whole page; otherwise the base class assembles it from
// the overrides below.
std::string HelpFormatter::make_help(const CLI::App* app, std::string name, CLI::AppFormatMode mode) const {
  if (auto it = replaced_helps().find(app); it != replaced_helps().end()) return it->second + "\n";
  return CLI::Formatter::make_help(app, std::move(name), mode);
}

std::string HelpFormatter::make_usage(const CLI::App* app, std::string name) const {
  return usage_text(app, name) + "\n";
}

std::string HelpFormatter::make_description(const CLI::App* app) const {
  std::string d = app->get_description();
  // Only the top-level command has no parent, so only its help opens with the program name and
  // version.
  if (app->get_parent() == nullptr) return fmt::format("{} {}\n{}\n\n", kAppName, kVersion, d);
  return d.empty() ? std::string() : d + "\n\n";
}

std::string HelpFormatter::make_footer(const CLI::App* app) const { return app->get_footer(); }

// With the root "/tmp/r/", "/etc/x" becomes "/tmp/r/etc/x": trailing slashes are stripped so that
// none is doubled. A root of "/" shrinks to nothing and, like a relative path, leaves the input
// unchanged.
std::string relocated_path(std::string_view absolute) {
  std::string root = env("VYR_ROOT");
  while (!root.empty() && root.back() == '/') root.pop_back();
  if (root.empty() || absolute.empty() || absolute.front() != '/') return std::string(absolute);
  return root + std::string(absolute);
}

// Only the file name is looked up in the override directory, and a missing file falls back to the
// given path. The error_code overload makes a failed lookup count as missing instead of throwing.
std::string outside_program(std::string_view production) {
  std::string dir = env("VYR_BIN_DIR");
  if (!dir.empty()) {
    auto candidate = std::filesystem::path(dir) / std::filesystem::path(production).filename();
    std::error_code ec;
    if (std::filesystem::exists(candidate, ec)) return candidate.string();
  }
  return std::string(production);
}

void pause_for(std::chrono::milliseconds wait) {
  double scale = 1.0;
  if (std::string s = env("VYR_TIME_SCALE"); !s.empty()) {
    char* end = nullptr;
    double v = std::strtod(s.c_str(), &end);
    // Text without a leading number, zero and negative values keep the scale at 1. With "0.01", a
    // wait of 1000 ms becomes 10 ms.
    if (end != s.c_str() && v > 0) scale = v;
  }
  auto d = std::chrono::duration<double, std::milli>(static_cast<double>(wait.count()) * scale);
  std::this_thread::sleep_for(d);
}

}  // namespace bv_connect_mgmt
