#include "server/run_modes.hpp"

#include <thread>

#include <boost/interprocess/exceptions.hpp>
#include <boost/interprocess/shared_memory_object.hpp>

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

void StartClientWatchdog(network::Server& server, const std::string& objectName,
                         std::chrono::milliseconds period) {
  std::thread([&server, objectName, period] {
    WatchClient(objectName, period, [&server] { server.Stop(); });
  }).detach();
}
