// Whole-file locks as a network file system (NFS, and SMB since Linux 5.5) grants them: emulated
// with byte-range locks, so an exclusive lock needs a regular file opened for writing and a shared
// one a regular file opened for reading; anything else fails with EBADF. Preloaded into a test run
// (LD_PRELOAD), it makes every lock the Hub takes meet those rules on any local disk.

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <cerrno>

extern "C" int flock(int fd, int operation) {
  using Flock = int (*)(int, int);
  static const Flock system_flock = reinterpret_cast<Flock>(::dlsym(RTLD_NEXT, "flock"));
  struct stat st {};
  const int flags = ::fcntl(fd, F_GETFL);
  if (::fstat(fd, &st) != 0 || flags < 0) return -1;
  const int access = flags & O_ACCMODE;
  const bool exclusive = (operation & LOCK_EX) != 0;
  const bool shared = (operation & LOCK_SH) != 0;
  if ((exclusive || shared) && !S_ISREG(st.st_mode)) {
    errno = EBADF;
    return -1;
  }
  if ((exclusive && access == O_RDONLY) || (shared && access == O_WRONLY)) {
    errno = EBADF;
    return -1;
  }
  return system_flock(fd, operation);
}
