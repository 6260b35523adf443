// loopback-only-host PROGRAM [ARGUMENT...]: runs the program in a network namespace of its
// own whose only interface is loopback, as on a host with no network configured. Exits 77
// (a skipped test to CTest) when the system does not let it make one.
#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

constexpr int kSkipped = 77;

bool WriteFile(const char* path, const std::string& text) {
  const int fd = ::open(path, O_WRONLY);
  if (fd < 0) return false;
  const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(fd);
  return written;
}

// Root makes the namespace directly; anyone else inside a user namespace of their own, mapped
// to their own ids so that the files the program makes are theirs.
bool EnterNamespace() {
  if (::unshare(CLONE_NEWNET) == 0) return true;
  const uid_t uid = ::getuid();
  const gid_t gid = ::getgid();
  if (::unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0) return false;
  return WriteFile("/proc/self/setgroups", "deny") &&
         WriteFile("/proc/self/uid_map", std::to_string(uid) + " " + std::to_string(uid) + " 1") &&
         WriteFile("/proc/self/gid_map", std::to_string(gid) + " " + std::to_string(gid) + " 1");
}

// A new namespace's loopback interface is down.
bool LoopbackUp() {
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0) return false;
  ifreq request{};
  std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
  bool up = ::ioctl(fd, SIOCGIFFLAGS, &request) == 0;
  request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP);
  up = up && ::ioctl(fd, SIOCSIFFLAGS, &request) == 0;
  ::close(fd);
  return up;
}

}  // namespace

int main(int argc, char* argv[]) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: loopback-only-host PROGRAM [ARGUMENT...]\n");
    return 2;
  }
  if (!EnterNamespace() || !LoopbackUp()) {
    std::fprintf(stderr, "loopback-only-host: no network namespace of our own (%s); skipped\n",
                 std::strerror(errno));
    return kSkipped;
  }
  ::execv(argv[1], argv + 1);
  std::fprintf(stderr, "loopback-only-host: cannot run %s: %s\n", argv[1], std::strerror(errno));
  return 127;
}
