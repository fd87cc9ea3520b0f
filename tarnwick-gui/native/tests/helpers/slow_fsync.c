// A disk that is slow to sync, for tests: preloaded (LD_PRELOAD), it delays
// fsync and fdatasync by SLOW_FSYNC_MS milliseconds for files whose path
// contains SLOW_FSYNC_MATCH (every file when that is unset), then syncs.
// Both are read once, when the library loads.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

static long delay_ms;
static const char* match;

__attribute__((constructor)) static void read_setting(void) {
  const char* ms = getenv("SLOW_FSYNC_MS");
  delay_ms = ms ? atol(ms) : 0;
  match = getenv("SLOW_FSYNC_MATCH");
}

static void slow_down(int fd) {
  if (delay_ms <= 0) return;
  if (match) {
    char link[64];
    char path[4096];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    const ssize_t n = readlink(link, path, sizeof path - 1);
    if (n < 0) return;
    path[n] = '\0';
    if (!strstr(path, match)) return;
  }
  struct timespec pause = {delay_ms / 1000, (delay_ms % 1000) * 1000000L};
  while (nanosleep(&pause, &pause) != 0) {}
}

int fsync(int fd) {
  slow_down(fd);
  int (*real)(int) = (int (*)(int))dlsym(RTLD_NEXT, "fsync");
  return real(fd);
}

int fdatasync(int fd) {
  slow_down(fd);
  int (*real)(int) = (int (*)(int))dlsym(RTLD_NEXT, "fdatasync");
  return real(fd);
}
