#include "server/run_modes.hpp"

#include <mutex>
#include <thread>
#include <utility>

#include <boost/interprocess/exceptions.hpp>
#include <boost/interprocess/shared_memory_object.hpp>

namespace vlm::server {

bool ClientPresent(const std::string& objectName) {
  try {
    const boost::interprocess::shared_memory_object object(
        boost::interprocess::open_only, objectName.c_str(), boost::interprocess::read_only);
    return true;
  } catch (const std::exception&) {
    return false;
  }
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
