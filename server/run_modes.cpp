#include "server/run_modes.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <mutex>
#include <thread>
#include <utility>

#include <boost/interprocess/exceptions.hpp>
#include <boost/interprocess/shared_memory_object.hpp>

namespace vlm::server {

std::optional<uid_t> ClientObjectOwner(const std::string& objectName) {
  try {
    const boost::interprocess::shared_memory_object object(
        boost::interprocess::open_only, objectName.c_str(), boost::interprocess::read_only);
    struct stat status {};
    if (::fstat(object.get_mapping_handle().handle, &status) != 0) return std::nullopt;
    return status.st_uid;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

bool ClientPresent(const std::string& objectName) {
  const std::optional<uid_t> owner = ClientObjectOwner(objectName);
  return owner && *owner == ::geteuid();
}

void WatchClient(const std::string& objectName, std::chrono::milliseconds period,
                 const std::function<void()>& stop) {
  do {
    std::this_thread::sleep_for(period);
  } while (ClientPresent(objectName));
  stop();
}

struct ClientWatchdog::Shared {
  std::mutex mutex;
  std::function<void()> stop;  // empty once the owner has disarmed it
};

ClientWatchdog::ClientWatchdog(std::function<void()> stop, const std::string& objectName,
                               std::chrono::milliseconds period)
    : shared_(std::make_shared<Shared>()) {
  shared_->stop = std::move(stop);
  std::thread([shared = shared_, objectName, period] {
    WatchClient(objectName, period, [&shared] {
      // Held while stop runs, so stop must not destroy the watchdog itself: the destructor would
      // wait for this same mutex.
      std::lock_guard<std::mutex> lock(shared->mutex);
      if (shared->stop) shared->stop();
    });
  }).detach();
}

ClientWatchdog::~ClientWatchdog() {
  std::lock_guard<std::mutex> lock(shared_->mutex);
  shared_->stop = nullptr;
}

}  // namespace vlm::server
