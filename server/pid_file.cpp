#include "server/pid_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <iterator>
#include <system_error>

namespace vlm::server {
namespace {

[[noreturn]] void Fail(const std::string& path, const std::string& step, int error) {
  throw std::system_error(error, std::generic_category(), "pid file " + path + ": " + step);
}

}  // namespace

PidFile::PidFile(const std::string& path) : path_(path) {
  if (path_.empty()) return;
  contents_ = std::to_string(::getpid()) + "\n";
  // Written beside the file and renamed over it: the rename is atomic within a directory.
  const std::string temporary = path_ + ".new";
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) Fail(path_, "cannot create " + temporary, errno);
  const bool written =
      ::write(fd, contents_.data(), contents_.size()) == static_cast<ssize_t>(contents_.size());
  const int writeError = errno;
  if (::close(fd) != 0 || !written) {
    ::unlink(temporary.c_str());
    Fail(path_, "cannot write " + temporary, written ? errno : writeError);
  }
  if (::rename(temporary.c_str(), path_.c_str()) != 0) {
    const int renameError = errno;
    ::unlink(temporary.c_str());
    Fail(path_, "cannot rename " + temporary, renameError);
  }
}

PidFile::~PidFile() {
  if (path_.empty()) return;
  std::ifstream file(path_, std::ios::binary);
  const std::string now((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  if (now == contents_) ::unlink(path_.c_str());
}

}  // namespace vlm::server
