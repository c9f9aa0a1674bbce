/* Preloaded into the tool by CLI tests: one file, named by
 * QCPACK_FAULT_PATH (as /proc/self/fd shows it), reads as if it had
 * changed or failed since the walk saw it, whoever runs the test (root
 * reads a file of mode 000). QCPACK_FAULT says how:
 *   eio:N   reads at or past byte N fail with EIO (a bad block half-way)
 *   end:N   the file ends at byte N (it shrank)
 *   grow:N  N bytes more follow its end, and fstat counts them (it grew)
 *   change:N  after its first N read-throughs (reads at byte 0), every
 *           byte read of it is 'c' (it changed, keeping its size, once the
 *           walk read it)
 * Reads that reach across N stop at N. Every other file reads as it is. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

enum { kNone, kEio, kEnd, kGrow, kChange };

static int Fault(int fd, long long* n) {
  const char* path = getenv("QCPACK_FAULT_PATH");
  const char* how = getenv("QCPACK_FAULT");
  if (path == NULL || how == NULL) return kNone;
  char link[64], target[4096];
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  const ssize_t len = readlink(link, target, sizeof target - 1);
  if (len < 0) return kNone;
  target[len] = '\0';
  if (strcmp(target, path) != 0) return kNone;
  const char* colon = strchr(how, ':');
  if (colon == NULL) return kNone;
  *n = atoll(colon + 1);
  if (strncmp(how, "eio:", 4) == 0) return kEio;
  if (strncmp(how, "end:", 4) == 0) return kEnd;
  if (strncmp(how, "grow:", 5) == 0) return kGrow;
  if (strncmp(how, "change:", 7) == 0) return kChange;
  return kNone;
}

typedef ssize_t (*PreadFn)(int, void*, size_t, off_t);
typedef int (*FstatFn)(int, struct stat*);

static ssize_t Pread(const char* name, int fd, void* buf, size_t count, off_t offset) {
  PreadFn real = (PreadFn)dlsym(RTLD_NEXT, name);
  long long n = 0;
  const int fault = Fault(fd, &n);
  if (fault == kEio || fault == kEnd) {
    if (offset >= n) {
      if (fault == kEnd) return 0;
      errno = EIO;
      return -1;
    }
    if ((long long)(offset + count) > n) count = (size_t)(n - offset);
    return real(fd, buf, count, offset);
  }
  if (fault == kGrow) {
    struct stat st;
    FstatFn realStat = (FstatFn)dlsym(RTLD_NEXT, "fstat");
    if (realStat(fd, &st) != 0) return -1;
    size_t have = 0;
    if (offset < st.st_size) {
      const size_t within = (long long)(offset + count) > st.st_size ? (size_t)(st.st_size - offset) : count;
      const ssize_t got = real(fd, buf, within, offset);
      if (got < 0 || (size_t)got < within) return got;
      have = within;
    }
    const long long end = st.st_size + n, at = offset + (long long)have;
    size_t more = count - have;
    if (at >= end) more = 0;
    if ((long long)more > end - at) more = (size_t)(end - at);
    memset((char*)buf + have, 'g', more);
    return (ssize_t)(have + more);
  }
  if (fault == kChange) {
    static long long throughs = 0;
    if (offset == 0) __sync_fetch_and_add(&throughs, 1);
    const ssize_t got = real(fd, buf, count, offset);
    if (got > 0 && __sync_fetch_and_add(&throughs, 0) > n) memset(buf, 'c', (size_t)got);
    return got;
  }
  return real(fd, buf, count, offset);
}

ssize_t pread(int fd, void* buf, size_t count, off_t offset) { return Pread("pread", fd, buf, count, offset); }
ssize_t pread64(int fd, void* buf, size_t count, off64_t offset) { return Pread("pread64", fd, buf, count, (off_t)offset); }

static int Fstat(const char* name, int fd, struct stat* st) {
  FstatFn real = (FstatFn)dlsym(RTLD_NEXT, name);
  const int rc = real(fd, st);
  long long n = 0;
  if (rc == 0 && Fault(fd, &n) == kGrow) st->st_size += n;
  return rc;
}

int fstat(int fd, struct stat* st) { return Fstat("fstat", fd, st); }
int fstat64(int fd, struct stat64* st) { return Fstat("fstat64", fd, (struct stat*)st); }
