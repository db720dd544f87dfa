#include "vyrclient/internal/jq/engine.hpp"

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

// The error carried by an invalid value; none (empty, false) for a valid
// one, for the normal end of outputs and for a failure whose message is not
// a text.
bool jvError(jv v, std::string& out) {
  if (jv_is_valid(v)) return false;
  jv msg = jv_invalid_get_msg(jv_copy(v));
  bool failed = false;
  if (jv_get_kind(msg) == JV_KIND_STRING) {
    out = jv_string_value(msg);
    failed = true;
  }
  jv_free(msg);
  return failed;
}

bool blank(std::string_view p) {
  for (char c : p)
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r' && c != '\f' && c != '\v') return false;
  return true;
}

}  // namespace

Program::Program() : jq_(jq_init()) {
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
  if (!ok) return {false, message};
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
    return {false, failed ? err : std::string("invalid JSON input")};
  }
  jq_start(jq_, value, 0);
  std::string out;
  for (;;) {
    jv result = jq_next(jq_);
    if (!jv_is_valid(result)) {
      std::string err;
      bool failed = jvError(result, err);
      jv_free(result);
      if (failed) return {false, err};
      return {true, out};
    }
    jv printed = jv_dump_string(result, 0);
    out = jv_string_value(printed);
    jv_free(printed);
  }
}

}  // namespace jq::engine
