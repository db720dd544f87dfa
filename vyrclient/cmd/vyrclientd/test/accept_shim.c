/* Preloaded into the daemon by a test: accept4 fails with EMFILE while the
 * file named by VYR_TEST_EMFILE exists, as when the process has run out of
 * descriptors (a real shortage would also fail the sanitizers' own checks). */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

int accept4(int fd, struct sockaddr* addr, socklen_t* len, int flags) {
  static int (*real)(int, struct sockaddr*, socklen_t*, int);
  if (!real) real = (int (*)(int, struct sockaddr*, socklen_t*, int))dlsym(RTLD_NEXT, "accept4");
  const char* flag = getenv("VYR_TEST_EMFILE");
  if (flag && access(flag, F_OK) == 0) {
    errno = EMFILE;
    return -1;
  }
  return real(fd, addr, len, flags);
}
