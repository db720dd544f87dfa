#include "vyrclient/internal/jq/jq.hpp"

#include <cctype>
#include <cstring>

extern "C" {
#include <jq.h>
#include <jv.h>
}

extern char** environ;

namespace jq {

namespace {

// Environment variables a program never sees: they hold the platform token.
constexpr const char* kHidden[] = {"SECRET_ACCESS_KEY", "IOTEDGE_MODULEID"};

// jv_is_valid (kind other than invalid) comes with jv.h.

// The name of the variable that carries the filtered environment.
constexpr const char* kEnvArg = "__safe_env";


void err_cb(void* slot, jv msg) {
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

void compile_err_cb(jq_state* jq, std::string* slot) { jq_set_error_cb(jq, err_cb, slot); }

// The error carried by an invalid value; none for a valid one, for the
// normal end of outputs and for a failure whose message is not a text.
base::Status jvError(jv v) {
  if (jv_is_valid(v)) return {};
  jv msg = jv_invalid_get_msg(jv_copy(v));
  base::Status out;
  if (jv_get_kind(msg) == JV_KIND_STRING) out = base::fail(std::string(jv_string_value(msg)));
  jv_free(msg);
  return out;
}

jv safeEnv() {
  jv obj = jv_object();
  for (char** e = environ; e && *e; ++e) {
    const char* eq = std::strchr(*e, '=');
    if (!eq) continue;
    std::string name(*e, static_cast<std::size_t>(eq - *e));
    bool hidden = false;
    for (const char* h : kHidden) hidden = hidden || name == h;
    if (!hidden) obj = jv_object_set(obj, jv_string_sized(name.data(), static_cast<int>(name.size())), jv_string(eq + 1));
  }
  return obj;
}

// The first word of the program after blanks and comments.
std::string_view firstWord(std::string_view p) {
  std::size_t i = 0;
  for (;;) {
    while (i < p.size() && std::isspace(static_cast<unsigned char>(p[i]))) ++i;
    if (i < p.size() && p[i] == '#') {
      while (i < p.size() && p[i] != '\n') ++i;
      continue;
    }
    break;
  }
  std::size_t j = i;
  while (j < p.size() && (std::isalnum(static_cast<unsigned char>(p[j])) || p[j] == '_')) ++j;
  return p.substr(i, j - i);
}

bool blank(std::string_view p) {
  for (char c : p)
    if (!std::isspace(static_cast<unsigned char>(c))) return false;
  return true;
}

base::Status compile(jq_state* jq, std::string_view program) {
  // The program runs inside a binding of $ENV (and env) to the filtered
  // environment; an import below the binding is a syntax error.
  std::string text = std::string("$") + kEnvArg + " as $ENV | def env: $ENV; (" +
                     (blank(program) ? std::string(".") : std::string(program)) + "\n)";
  std::string message;
  compile_err_cb(jq, &message);
  jv args = jv_object_set(jv_object(), jv_string(kEnvArg), safeEnv());
  int ok = jq_compile_args(jq, text.c_str(), args);
  jq_set_error_cb(jq, nullptr, nullptr);
  if (ok) return {};
  return base::fail(message);
}

}  // namespace

base::Result<std::unique_ptr<VM>> VM::New(std::string_view program) {
  auto w = firstWord(program);
  if (w == "import" || w == "include" || w == "module") return base::fail(kModulesRefused);
  if (program.find('\0') != std::string_view::npos) return base::fail("jq program holds a NUL character");
  std::unique_ptr<VM> vm(new VM());
  vm->jq = jq_init();
  if (!vm->jq) return base::fail("jq_init failed");
  jq_set_attr(vm->jq, jv_string("JQ_LIBRARY_PATH"), jv_array());
  if (auto s = compile(vm->jq, program); !s) {
    vm->Close();
    return std::unexpected(s.error());
  }
  return vm;
}

base::Result<std::string> VM::Apply(std::string_view input) {
  std::lock_guard lk(lock);
  if (!jq) return base::fail(kClosed);
  jv value = jv_parse_sized(input.data(), static_cast<int>(input.size()));
  if (!jv_is_valid(value)) {
    auto s = jvError(value);
    jv_free(value);
    if (!s) return std::unexpected(s.error());
    return base::fail("invalid JSON input");
  }
  jq_start(jq, value, 0);
  std::string out;
  for (;;) {
    jv result = jq_next(jq);
    if (!jv_is_valid(result)) {
      auto s = jvError(result);
      jv_free(result);
      if (!s) return std::unexpected(s.error());
      return out;
    }
    jv printed = jv_dump_string(result, 0);
    out = jv_string_value(printed);
    jv_free(printed);
  }
}

base::Status VM::Close() {
  std::lock_guard lk(lock);
  if (jq) jq_teardown(&jq);
  jq = nullptr;
  return {};
}

VM::~VM() { Close(); }

}  // namespace jq
