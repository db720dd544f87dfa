// Fuzzes the jq program core (the worker's, run here in process) with a group format and a batch from
// outside: the text before the first NUL is the program (compiled as a group program, "map( %s )", and
// as written), the rest is the input JSON. The whole input also goes through the frame reader the runner
// uses on its worker's answers (and the worker on its requests), and through the clipping of outside
// text for the log (one line, bounded).
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "vyrclient/internal/jq/engine.hpp"
#include "vyrclient/internal/jq/frame.hpp"
#include "zne-core/internal/base/cliptext.hpp"

// Debian's libjq 1.6 loses a string of the input when an error ends a
// nested iteration (".[] | .[] | .n" on [{"n":"a"}], through its public API
// alone); that leak is the library's, not the runner's.
extern "C" const char* __lsan_default_suppressions() { return "leak:libjq.so\n"; }

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view all(reinterpret_cast<const char*>(data), size);
  {
    jq::frame::Reader r(1024, "KEPA");
    for (std::size_t i = 0; i < all.size(); i += 7) {
      r.feed(all.substr(i, 7));
      while (auto f = r.next())
        if (f->type == 'P') (void)jq::frame::splitProgram(f->payload);
      (void)r.wanted();
    }
  }
  {
    auto line = base::clipText(all, 64);
    for (unsigned char c : line)
      if (c < 0x20 || c == 0x7f) __builtin_trap();
    if (line.size() > 64 + 32 || base::cutText(all, 64).size() > 64 + 32) __builtin_trap();
  }
  auto cut = all.find('\0');
  std::string_view program = all.substr(0, cut);
  std::string_view input = cut == std::string_view::npos ? std::string_view("[]") : all.substr(cut + 1);
  // Programs that loop without end are bounded by the worker's limits, which a
  // run in process does not have; keep runs short.
  if (program.find("repeat") != std::string_view::npos || program.find("range") != std::string_view::npos ||
      program.find("recurse") != std::string_view::npos || program.find("while") != std::string_view::npos ||
      program.find("until") != std::string_view::npos || program.find("def") != std::string_view::npos)
    return 0;
  for (const std::string& p : {"map( " + std::string(program) + " )", std::string(program)}) {
    jq::engine::Program vm(1 << 16);
    if (!vm.compile(p, R"({"HOME":"/root"})").ok) continue;
    (void)vm.apply(input);
  }
  return 0;
}
