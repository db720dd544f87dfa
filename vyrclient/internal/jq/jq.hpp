#pragma once
// A jq program compiled once and applied to many JSON texts.
//
//   auto vm = jq::VM::New("map( .a )");      // or the compile error
//   auto out = (*vm)->Apply("[{\"a\":1}]");  // text of the last output
//   (*vm)->Close();
//
// The result of Apply is the compact text of the program's last output;
// a program without outputs gives an empty text; a failing program (or an
// input that is not JSON) gives the error message. After Close, Apply fails
// with "null jq instance". One lock per VM serialises its use; different VMs
// run in parallel.
//
// Programs come from the cloud, so each one runs confined:
// - `$ENV` and `env` show the process environment without the platform
//   token variables SECRET_ACCESS_KEY and IOTEDGE_MODULEID;
// - modules are refused: a program that begins with `import`, `include` or
//   `module` fails to compile with a clear error, the library search path is
//   empty, and any import further in fails as a syntax error.
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "zne-core/internal/base/error.hpp"

struct jq_state;

namespace jq {

// The error of a program that uses modules.
inline constexpr const char* kModulesRefused = "jq modules are not supported: import, include and module are not allowed";
// The error of Apply after Close.
inline constexpr const char* kClosed = "null jq instance";

class VM {
 public:
  // Compiles the program; on failure the error is the last message the
  // library reported while compiling.
  static base::Result<std::unique_ptr<VM>> New(std::string_view program);

  base::Result<std::string> Apply(std::string_view input);
  // Releases the program; a second call does nothing. Always succeeds.
  base::Status Close();

  ~VM();
  VM(const VM&) = delete;
  VM& operator=(const VM&) = delete;

 private:
  VM() = default;
  std::mutex lock;
  jq_state* jq = nullptr;
};

}  // namespace jq
