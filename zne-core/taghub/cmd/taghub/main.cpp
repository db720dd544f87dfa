// taghub: the tag hub's command tree (sub, pub).
#include "zne-core/taghub/cmd/cmd.hpp"

int main(int argc, char** argv) {
  auto app = taghub::cmd::NewCommand();
  try {
    app->parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    return app->exit(e);
  }
  return 0;
}
