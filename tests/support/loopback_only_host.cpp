// loopback-only-host [--hold-udp PORT] PROGRAM [ARGUMENT...]: runs the program in a network
// namespace of its own whose only interface is loopback, as on a host with no network
// configured. --hold-udp binds UDP PORT on 127.0.0.1 there first and leaves it to the program,
// so that a test can find a port taken (the default one, say) without touching the host's.
// Exits 77 (a skipped test to CTest) when the system does not let it make a namespace.
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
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

// The socket stays open across the exec, held by the program itself.
bool HoldUdp(const char* portText) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<std::uint16_t>(std::stoi(portText)));
  return fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
}

}  // namespace

int main(int argc, char* argv[]) {
  int program = 1;
  const char* heldPort = nullptr;
  if (argc > 2 && std::strcmp(argv[1], "--hold-udp") == 0) {
    heldPort = argv[2];
    program = 3;
  }
  if (argc <= program) {
    std::fprintf(stderr, "usage: loopback-only-host [--hold-udp PORT] PROGRAM [ARGUMENT...]\n");
    return 2;
  }
  if (!EnterNamespace() || !LoopbackUp()) {
    std::fprintf(stderr, "loopback-only-host: no network namespace of our own (%s); skipped\n",
                 std::strerror(errno));
    return kSkipped;
  }
  if (heldPort != nullptr && !HoldUdp(heldPort)) {
    std::fprintf(stderr, "loopback-only-host: cannot bind UDP port %s: %s\n", heldPort,
                 std::strerror(errno));
    return 1;
  }
  ::execv(argv[program], argv + program);
  std::fprintf(stderr, "loopback-only-host: cannot run %s: %s\n", argv[program],
               std::strerror(errno));
  return 127;
}
