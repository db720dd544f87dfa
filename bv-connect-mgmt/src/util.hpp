#pragma once
// Conventions shared by every command of bv-connect-mgmt: output streams,
// the library error line, texts to and from the library, JSON output,
// colours, usage texts and the few outside values a developer may relocate.
#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <CLI/CLI.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace bv_connect_mgmt {

using Json = nlohmann::json;

inline constexpr std::string_view kAppName = "bv_connect_mgmt";
inline constexpr std::string_view kVersion = "1.7.19";

// Exit status of an internal failure (a fault of the program or of the
// library, never of the user's input).
inline constexpr int kInternalFailure = 101;

inline constexpr std::string_view kRed = "\x1b[;31;1m";
inline constexpr std::string_view kYellow = "\x1b[;33;1m";
inline constexpr std::string_view kGreen = "\x1b[;32;1m";
inline constexpr std::string_view kReset = "\x1b[0m";

// A word in a colour; an empty colour leaves the word plain.
std::string coloured(std::string_view colour, std::string_view word);

// True when the bytes are well-formed UTF-8.
bool valid_utf8(std::string_view bytes);

// A library text: the bytes before the NUL, or empty when they are not
// valid UTF-8 (a null pointer reads as empty too).
std::string_view c_str_to_str(const char* text);

// A fixed-size text field of a library record, read up to its first NUL
// (never past the field) with the same rule.
template <std::size_t N>
std::string_view field_text(const char (&field)[N]) {
  std::size_t n = 0;
  while (n < N && field[n] != '\0') ++n;
  std::string_view s(field, n);
  return valid_utf8(s) ? s : std::string_view();
}

// A non-zero status returned by a library call. Its text is the library's
// message for the status, which the library owns.
struct QorlError {
  int status;
  std::string_view text() const;
};

// Standard output and standard error; write errors are ignored.
void out(std::string_view text);
void err(std::string_view text);
template <class... A>
void outf(fmt::format_string<A...> f, A&&... a) {
  out(fmt::format(f, std::forward<A>(a)...));
}

// "Err(<message>)" and a newline, on standard output or standard error.
void print_error_line(int status);
void eprint_error_line(int status);

// For a non-zero library status: the error line, then status 1.
void fail_on(int status);

// Ends the process with the status, after flushing the output.
[[noreturn]] void finish(int status);

// Ends the process after a failure that no user input causes.
[[noreturn]] void internal_failure(std::string_view message);

// Writes text whose loss would be a failure (JSON documents, the time-sync
// note); a failed write is an internal failure.
void out_checked(std::string_view text);

// Writes the run's JSON document: keys in ascending byte order, two-space
// indent, a newline.
void write_json(const Json& document);

// A NUL-terminated copy of a text for the library; a text holding a NUL
// byte cannot be passed and is fatal with `failure`.
class CText {
 public:
  CText(std::string_view text, std::string_view failure);
  const char* c_str() const { return text_.c_str(); }

 private:
  std::string text_;
};

// Output line forms of the displays.
std::string separator();  // 48 '-' and a newline
std::string settings_line(std::string_view label, std::string_view value);
std::string detail_line(std::string_view label, int tabs, std::string_view value);
inline std::string_view bool_text(bool b) { return b ? "true" : "false"; }

// Arguments of a parsed subcommand, by name ("interface", "--json", "-f").
std::optional<std::string> arg(const CLI::App* sub, const std::string& name);
bool has_flag(const CLI::App* sub, const std::string& name);

// Usage texts: a custom usage replaces the generated one; a replaced help
// is shown instead of the whole generated help.
void set_custom_usage(const CLI::App* sub, std::string usage);
void set_replaced_help(const CLI::App* sub, std::string help);
// "USAGE:" and the indented usage line (or the custom usage), no newline.
std::string usage_text(const CLI::App* sub);
std::string usage_text(const CLI::App* sub, const std::string& path);

// The full help of a subcommand, as its --help shows it.
std::string help_text(const CLI::App* sub);

// The missing-value rule: the line, the usage text of `sub`, status 1.
[[noreturn]] void missing_value(std::string_view line, const CLI::App* sub);
// Prints the usage text of `sub` and a newline and ends with status 1.
[[noreturn]] void usage_failure(const CLI::App* sub);

// The help renderer of the command tree.
class HelpFormatter : public CLI::Formatter {
 public:
  std::string make_help(const CLI::App* app, std::string name, CLI::AppFormatMode mode) const override;
  std::string make_usage(const CLI::App* app, std::string name) const override;
  std::string make_description(const CLI::App* app) const override;
  std::string make_footer(const CLI::App* app) const override;
};

// Outside values, relocatable for development and tests with the same
// variables as the rest of the repository: VYR_ROOT (prefix of absolute
// paths), VYR_BIN_DIR (folder searched first for outside programs) and
// VYR_TIME_SCALE (factor for waits). Unset, the production values hold.
std::string relocated_path(std::string_view absolute);
std::string outside_program(std::string_view production);
void pause_for(std::chrono::milliseconds wait);

}  // namespace bv_connect_mgmt
