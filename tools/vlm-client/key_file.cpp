#include "tools/vlm-client/key_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "tools/vlm-client/output.hpp"

namespace vlm::cli {

client::ClientKey LoadKey(const SessionOptions& options) {
  if (options.keyFile.empty()) {
    return client::ClientKey::Generate(2048);
  }
  struct stat info {};
  // Only a missing file leads to a new key. After other stat errors the load below runs and
  // reports the problem.
  if (::stat(options.keyFile.c_str(), &info) != 0 && errno == ENOENT) {
    client::ClientKey key = client::ClientKey::Generate(2048);
    // O_EXCL makes the open fail if the file has appeared since the stat, so an existing key is
    // never overwritten; 0600 limits access to the owner.
    const int fd = ::open(options.keyFile.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
    if (fd < 0) {
      throw UsageError("cannot create key file " + options.keyFile + ": " + std::strerror(errno));
    }
    const std::string pem = key.PrivateKeyPem();
    // A short write counts as a failure too, since a truncated PEM could not be loaded in the next
    // run.
    const bool written = ::write(fd, pem.data(), pem.size()) == static_cast<ssize_t>(pem.size());
    ::close(fd);
    if (!written) {
      throw UsageError("cannot write key file " + options.keyFile);
    }
    Note("created a new 2048-bit key in " + options.keyFile);
    return key;
  }
  try {
    return client::ClientKey::FromPemFile(options.keyFile);
  } catch (const std::runtime_error& error) {
    throw UsageError(error.what());
  }
}

}  // namespace vlm::cli
