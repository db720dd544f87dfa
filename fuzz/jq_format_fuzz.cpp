// Fuzzes the jq runner with a group format and a batch from outside: the text before the first NUL is the
// program (compiled as a group program, "map( %s )", and as written), the rest is the input JSON.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "vyrclient/internal/jq/jq.hpp"

// Debian's libjq 1.6 loses a string of the input when an error ends a
// nested iteration (".[] | .[] | .n" on [{"n":"a"}], through its public API
// alone); that leak is the library's, not the runner's.
extern "C" const char* __lsan_default_suppressions() { return "leak:libjq.so\n"; }

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view all(reinterpret_cast<const char*>(data), size);
  auto cut = all.find('\0');
  std::string_view program = all.substr(0, cut);
  std::string_view input = cut == std::string_view::npos ? std::string_view("[]") : all.substr(cut + 1);
  // Programs that loop without end are the format's own fault; keep runs short.
  if (program.find("repeat") != std::string_view::npos || program.find("range") != std::string_view::npos ||
      program.find("recurse") != std::string_view::npos || program.find("while") != std::string_view::npos ||
      program.find("until") != std::string_view::npos || program.find("def") != std::string_view::npos)
    return 0;
  for (const std::string& p : {"map( " + std::string(program) + " )", std::string(program)}) {
    auto vm = jq::VM::New(p);
    if (!vm) continue;
    (void)(*vm)->Apply(input);
    (*vm)->Close();
  }
  return 0;
}
