#include "vyrclient/internal/jq/engine.hpp"

#include "zne-core/internal/base/cliptext.hpp"

extern "C" {
#include <jq.h>
#include <jv.h>
}

namespace jq::engine {

namespace {

// The name of the variable that carries the filtered environment.
constexpr const char* kEnvArg = "__safe_env";

void errCb(void* slot, jv msg) {
  auto* text = static_cast<std::string*>(slot);
  if (jv_get_kind(msg) == JV_KIND_STRING) {
    *text = jv_string_value(msg);
    jv_free(msg);
  } else {
    jv s = jv_dump_string(msg, 0);
    *text = jv_string_value(s);
    jv_free(s);
  }
}

// The compact text of a value (consumed).
std::string dumped(jv v) {
  jv printed = jv_dump_string(v, 0);
  std::string out = jv_string_value(printed);
  jv_free(printed);
  return out;
}

// The error carried by an invalid value; none (empty, false) for a valid
// one and for the normal end of outputs. A message that is not a text is
// written as JSON.
bool jvError(jv v, std::string& out) {
  if (jv_is_valid(v) || !jv_invalid_has_msg(jv_copy(v))) return false;
  jv msg = jv_invalid_get_msg(jv_copy(v));
  if (jv_get_kind(msg) == JV_KIND_STRING) {
    out = jv_string_value(msg);
    jv_free(msg);
  } else {
    out = "error (not a string): " + dumped(msg);
  }
  return true;
}

Outcome failure(std::string text) { return {false, base::cutText(text, kMaxErrorText)}; }

// True when libjq cut the printed value at its print depth: it writes a
// marker beginning with '<', which in JSON text stands only inside strings.
bool stripped(std::string_view text) {
  if (text.find('<') == std::string_view::npos) return false;
  bool inString = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (inString) {
      if (c == '\\') ++i;
      else if (c == '"') inString = false;
    } else if (c == '"') {
      inString = true;
    } else if (c == '<') {
      return true;
    }
  }
  return false;
}

bool blank(std::string_view p) {
  for (char c : p)
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r' && c != '\f' && c != '\v') return false;
  return true;
}

}  // namespace

Program::Program(std::size_t maxOutput) : jq_(jq_init()), maxOutput_(maxOutput) {
  if (jq_) jq_set_attr(jq_, jv_string("JQ_LIBRARY_PATH"), jv_array());
}

Program::~Program() {
  if (jq_) jq_teardown(&jq_);
}

Outcome Program::compile(std::string_view program, std::string_view envJson) {
  if (!jq_) return {false, "jq_init failed"};
  if (compiled_) return {false, "jq program already compiled"};
  if (usesModules(program)) return {false, "jq modules are not supported: import, include and module are not allowed"};
  jv env = jv_parse_sized(envJson.data(), static_cast<int>(envJson.size()));
  if (jv_get_kind(env) != JV_KIND_OBJECT) {
    jv_free(env);
    env = jv_object();
  }
  // The program runs inside a binding of $ENV (and env) to the filtered
  // environment; an import below the binding is a syntax error.
  std::string text = std::string("$") + kEnvArg + " as $ENV | def env: $ENV; (" +
                     (blank(program) ? std::string(".") : std::string(program)) + "\n)";
  std::string message;
  jq_set_error_cb(jq_, errCb, &message);
  jv args = jv_object_set(jv_object(), jv_string(kEnvArg), env);
  int ok = jq_compile_args(jq_, text.c_str(), args);
  jq_set_error_cb(jq_, nullptr, nullptr);
  if (!ok) return failure(message);
  compiled_ = true;
  return {true, {}};
}

Outcome Program::apply(std::string_view input) {
  if (!compiled_) return {false, "jq program not compiled"};
  jv value = jv_parse_sized(input.data(), static_cast<int>(input.size()));
  if (!jv_is_valid(value)) {
    std::string err;
    bool failed = jvError(value, err);
    jv_free(value);
    return failure(failed ? err : std::string("invalid JSON input"));
  }
  jq_start(jq_, value, 0);
  std::string out;
  for (;;) {
    jv result = jq_next(jq_);
    if (!jv_is_valid(result)) {
      std::string err;
      bool failed = jvError(result, err);
      jv_free(result);
      if (jq_halted(jq_)) failed = haltError(err);
      if (failed) return failure(err);
      break;
    }
    out = dumped(result);
    if (stripped(out)) return {false, kTooDeep};
  }
  if (out.size() > maxOutput_) return {false, std::string(kOutputTooLarge) + " " + bytesText(maxOutput_)};
  return {true, std::move(out)};
}

// After a run that called `halt` or `halt_error`: a stop with status 0 (or
// none, `halt`) ends the outputs; any other status is a failure, its text
// in `out`.
bool Program::haltError(std::string& out) {
  jv code = jq_get_exit_code(jq_);
  jv msg = jq_get_error_message(jq_);
  bool stop = !jv_is_valid(code) || (jv_get_kind(code) == JV_KIND_NUMBER && jv_number_value(code) == 0);
  out = "jq program halted";
  if (jv_get_kind(code) == JV_KIND_NUMBER) out += " with exit status " + dumped(jv_copy(code));
  jv_free(code);
  if (jv_get_kind(msg) == JV_KIND_STRING) out += std::string(": ") + jv_string_value(msg);
  else if (jv_is_valid(msg) && jv_get_kind(msg) != JV_KIND_NULL) out += ": " + dumped(jv_copy(msg));
  jv_free(msg);
  return !stop;
}

}  // namespace jq::engine
