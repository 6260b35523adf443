#pragma once
// The two run modes: beside a local game client, which announces itself with a named
// shared-memory object and whose departure stops the server, or stand-alone.
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <sys/types.h>

namespace vlm::server {

// The object a local game client creates before it starts the server.
inline const std::string kWithClientObjectName = "VLM_SERVER_WITH_CLIENT";
constexpr std::chrono::milliseconds kWatchdogPeriod{4000};

// The owner of the shared-memory object of that name if it can be opened for reading right now;
// nothing on any failure (absent, access denied). The object is closed again at once.
std::optional<uid_t> ClientObjectOwner(const std::string& objectName);
// True if that object can be opened and belongs to the user this process runs as: the name is
// the same for the whole machine, and another user's object must not switch the mode of this
// server, nor stop it by going away.
bool ClientPresent(const std::string& objectName);

// Sleeps one period, tests for the object, and repeats while it is there; once it is gone,
// calls stop once and returns. Runs on the calling thread.
void WatchClient(const std::string& objectName, std::chrono::milliseconds period,
                 const std::function<void()>& stop);

// WatchClient on a detached thread. The thread reaches stop only through state it shares with
// this object, and the destructor disarms it, waiting for a stop already under way: whatever
// stop refers to (the server) may be destroyed as soon as this object is, also when an error
// ends the run while the thread still sleeps.
class ClientWatchdog {
 public:
  explicit ClientWatchdog(std::function<void()> stop,
                          const std::string& objectName = kWithClientObjectName,
                          std::chrono::milliseconds period = kWatchdogPeriod);
  ~ClientWatchdog();
  ClientWatchdog(const ClientWatchdog&) = delete;
  ClientWatchdog& operator=(const ClientWatchdog&) = delete;

 private:
  struct Shared;
  std::shared_ptr<Shared> shared_;
};

}  // namespace vlm::server
