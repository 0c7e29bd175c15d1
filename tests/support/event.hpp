// Test support: a one-way notice between the test and a server script running on its own
// thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace pctest {

class Event {
public:
    void set() {
        std::lock_guard lock(mutex_);
        set_ = true;
        changed_.notify_all();
    }
    // Whether the notice came within `timeout`.
    bool wait(std::chrono::milliseconds timeout) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, timeout, [&] { return set_; });
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool set_ = false;
};

}  // namespace pctest
