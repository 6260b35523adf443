#pragma once
// The pid file a supervisor other than systemd (and the logrotate snippet under one) finds the
// server by: the process id in decimal and a newline, there from the start until the stop.
#include <string>

namespace vlm::server {

class PidFile {
 public:
  // Writes this process's id to path (relative to the working directory), replacing any file
  // there in one step, so a reader never sees it half written. An empty path writes nothing.
  // Raises std::system_error, "pid file PATH: ...", when it cannot be written.
  explicit PidFile(const std::string& path);
  // Removes the file, unless another process has written its own id there since.
  ~PidFile();

  PidFile(const PidFile&) = delete;
  PidFile& operator=(const PidFile&) = delete;

 private:
  std::string path_;
  std::string contents_;
};

}  // namespace vlm::server
