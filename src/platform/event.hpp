// A flag that any thread can set, clear and test: the cancel request of a background job.
#pragma once

#include <atomic>

namespace bh {

class Event {
  public:
    void set() { flag_.store(true); }
    void clear() { flag_.store(false); }
    bool is_set() const { return flag_.load(); }

  private:
    std::atomic<bool> flag_{false};
};

}  // namespace bh
