// The presence test and the watchdog loop, on an object name of this test's own and with a
// short period, so they run beside everything else.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include <boost/interprocess/shared_memory_object.hpp>

#include "server/run_modes.hpp"

namespace vlm::server {

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The process id keeps simultaneous runs apart, and what keeps the tests within one run apart.
std::string UniqueName(const char* what) {
  return std::string("vlm_run_modes_test_") + what + "_" + std::to_string(::getpid());
}

// Creates the object as a local client would, and removes it when asked or at the end.
class ClientObject {
 public:
  explicit ClientObject(std::string name) : name_(std::move(name)) {
    boost::interprocess::shared_memory_object::remove(name_.c_str());
    boost::interprocess::shared_memory_object object(boost::interprocess::create_only,
                                                     name_.c_str(),
                                                     boost::interprocess::read_write);
  }
  ~ClientObject() { Remove(); }
  void Remove() { boost::interprocess::shared_memory_object::remove(name_.c_str()); }
  // As another local user's object would be; false where this process may not (it is not root).
  bool GiveTo(uid_t user) {
    const boost::interprocess::shared_memory_object object(
        boost::interprocess::open_only, name_.c_str(), boost::interprocess::read_write);
    return ::fchown(object.get_mapping_handle().handle, user, static_cast<gid_t>(-1)) == 0;
  }

 private:
  std::string name_;
};

TEST(ClientPresent, FollowsTheObjectsExistence) {
  const std::string name = UniqueName("present");
  EXPECT_FALSE(ClientPresent(name));
  {
    ClientObject object(name);
    EXPECT_TRUE(ClientPresent(name));
    EXPECT_EQ(ClientObjectOwner(name), std::optional<uid_t>(::geteuid()));
    EXPECT_TRUE(ClientPresent(name)) << "the test leaves the object as it was";
    object.Remove();
    EXPECT_FALSE(ClientPresent(name));
  }
  EXPECT_FALSE(ClientPresent(UniqueName("never_created")));
}

// Runs WatchClient on a thread and records when it calls stop, and how often.
class Watch {
 public:
  // The start time is taken before the thread exists, so a measured delay can't come out shorter
  // than the watch's own wait.
  Watch(const std::string& name, std::chrono::milliseconds period)
      : started_(Clock::now()), thread_([this, name, period] {
          WatchClient(name, period, [this] {
            std::lock_guard<std::mutex> lock(mutex_);
            ++stops_;
            stoppedAt_ = Clock::now();
            changed_.notify_all();
          });
        }) {}
  // The join returns only when WatchClient does, so a test must have its object removed before the
  // Watch is destroyed. A ClientObject declared before the Watch is destroyed after it, too late
  // to end the loop.
  ~Watch() { thread_.join(); }

  bool WaitStopped(std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mutex_);
    // The predicate covers a stop that came before the wait began, as well as spurious wakeups.
    return changed_.wait_for(lock, timeout, [this] { return stops_ > 0; });
  }
  int Stops() {
    std::lock_guard<std::mutex> lock(mutex_);
    return stops_;
  }
  Clock::time_point StoppedAt() {
    std::lock_guard<std::mutex> lock(mutex_);
    return stoppedAt_;
  }
  Clock::time_point Started() const { return started_; }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int stops_ = 0;
  Clock::time_point stoppedAt_;
  Clock::time_point started_;
  // Declared last so that the mutex, condition variable and counters its callback uses are built
  // before the thread starts.
  std::thread thread_;
};

constexpr auto kPeriod = 60ms;

TEST(WatchClient, ObjectAbsentFromTheStartStopsAfterOnePeriod) {
  Watch watch(UniqueName("absent"), kPeriod);
  ASSERT_TRUE(watch.WaitStopped(2s));
  EXPECT_GE(watch.StoppedAt() - watch.Started(), kPeriod) << "the first test comes one period in";
  EXPECT_EQ(watch.Stops(), 1);
}

TEST(WatchClient, KeepsWatchingWhileTheObjectExistsAndStopsOnceAfterItGoes) {
  const std::string name = UniqueName("watched");
  ClientObject object(name);
  Watch watch(name, kPeriod);
  // Five periods are 300 ms, long enough for several checks to find the object present.
  EXPECT_FALSE(watch.WaitStopped(5 * kPeriod)) << "stopped while the client was still there";
  // Taken before the removal, so the 560 ms limit below covers the removal, the rest of the
  // current period and scheduling delay.
  const Clock::time_point removed = Clock::now();
  object.Remove();
  ASSERT_TRUE(watch.WaitStopped(2s));
  EXPECT_LE(watch.StoppedAt() - removed, kPeriod + 500ms);
  EXPECT_EQ(watch.Stops(), 1);
}


// The name is the same for every user of the machine: an object that another user made (and
// may remove again) is neither a client of this server nor its departure.
TEST(WatchClient, AnObjectOfAnotherUserIsNoClient) {
  const std::string name = UniqueName("foreign");
  ClientObject object(name);
  const uid_t other = ::geteuid() == 65534 ? 65533 : 65534;
  if (!object.GiveTo(other)) GTEST_SKIP() << "only root can give the object to another user";
  EXPECT_EQ(ClientObjectOwner(name), std::optional<uid_t>(other));
  EXPECT_FALSE(ClientPresent(name));
  Watch watch(name, kPeriod);
  ASSERT_TRUE(watch.WaitStopped(2s)) << "another user's object kept the watchdog going";
  EXPECT_EQ(watch.Stops(), 1);
}

// Records the calls of a watchdog's stop; a stop can be made to take a while, as a stop that
// logs does.
struct StopRecord {
  std::mutex mutex;
  std::condition_variable changed;
  int started = 0;
  int finished = 0;
};

// The callback shares ownership of the record, so a stop that comes late still has somewhere to
// write. The start is counted and announced before the sleep and the finish after it, with the
// mutex free in between, so a test can catch a stop halfway.
std::function<void()> RecordingStop(const std::shared_ptr<StopRecord>& record,
                                    std::chrono::milliseconds duration) {
  return [record, duration] {
    {
      std::lock_guard<std::mutex> lock(record->mutex);
      ++record->started;
      record->changed.notify_all();
    }
    std::this_thread::sleep_for(duration);
    std::lock_guard<std::mutex> lock(record->mutex);
    ++record->finished;
  };
}

TEST(ClientWatchdog, DisarmedBeforeItsCheckNeverStops) {
  auto record = std::make_shared<StopRecord>();
  // The object never exists, so an armed watchdog would stop after one period.
  { ClientWatchdog watchdog(RecordingStop(record, 0ms), UniqueName("disarmed"), kPeriod); }
  // The watchdog is already destroyed here. A stop before this point would still be seen, because
  // the predicate reads the count rather than relying on the notification.
  std::unique_lock<std::mutex> lock(record->mutex);
  EXPECT_FALSE(record->changed.wait_for(lock, 5 * kPeriod, [&] { return record->started > 0; }))
      << "a disarmed watchdog stopped the server it no longer may reach";
}

TEST(ClientWatchdog, DisarmingWaitsForAStopUnderWay) {
  auto record = std::make_shared<StopRecord>();
  auto watchdog = std::make_unique<ClientWatchdog>(RecordingStop(record, 300ms),
                                                   UniqueName("stopping"), kPeriod);
  {
    // The lock must be released before the reset below: the stop needs this mutex to count its
    // finish, and a reset waiting for that stop would never return.
    std::unique_lock<std::mutex> lock(record->mutex);
    ASSERT_TRUE(record->changed.wait_for(lock, 2s, [&] { return record->started > 0; }));
  }
  // The stop has started and sleeps for 300 ms, so a reset that returned without waiting for it
  // would normally leave finished at 0.
  watchdog.reset();
  std::lock_guard<std::mutex> lock(record->mutex);
  EXPECT_EQ(record->finished, 1) << "the server could be destroyed while its stop still runs";
  EXPECT_EQ(record->started, 1);
}

}  // namespace

}  // namespace vlm::server
