#pragma once
// Test support: a private root folder per test, with the seam pointed at it.
#include <filesystem>
#include <string>
#include <utility>
#include <string_view>

namespace seam::testing {

// Creates a fresh folder under the build tree (never under the real /tmp),
// sets VYR_ROOT to it and VYR_TIME_SCALE to `timeScale`, and removes the
// folder on destruction (unless VYR_KEEP_ROOTS=1). Use one per test.
class TempRoot {
 public:
  explicit TempRoot(double timeScale = 0.01);
  ~TempRoot();
  TempRoot(const TempRoot&) = delete;
  TempRoot& operator=(const TempRoot&) = delete;

  const std::filesystem::path& dir() const { return dir_; }
  // The relocated form of a production path, e.g. at("/run/zne").
  std::string at(std::string_view production) const;
  // Creates the relocated parent folders of a production path.
  std::string mkdirs(std::string_view production) const;

 private:
  std::filesystem::path dir_;
};

// setenv/unsetenv for the variables the seam reads, synchronised with its
// reads: a test that changes one while tasks run uses these.
void SetEnv(const char* name, const char* value, int overwrite = 1);
void UnsetEnv(const char* name);

// The folder holding the built programs (bin/ of the build tree).
std::filesystem::path binDir();

// A free TCP port on 127.0.0.1.
int freePort();
// A listening TCP socket on 127.0.0.1 (close-on-exec) and its port; throws
// when none can be made.
std::pair<int, int> listenLoopback(int backlog = 8);

}  // namespace seam::testing
