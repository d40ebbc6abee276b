// The owner semaphore (see JxUtils.h). The owner is read without the lock
// in Wait: a stale value only makes Wait look at the event, which is set
// whenever nobody holds the semaphore.
#include "transport/JxUtils.h"

namespace zq {

TJxSemaphore::TJxSemaphore() : event_(CreateEventObject(false)) { event_->SetEvent(); }

TJxSemaphore::~TJxSemaphore() { event_->SetEvent(); }

void TJxSemaphore::Acquire() {
  std::lock_guard<std::mutex> guard(lock_);
  if (count_ == 0) {
    owner_.store(std::this_thread::get_id());
    event_->ResetEvent();
  }
  ++count_;
}

void TJxSemaphore::Relinquish() {
  std::lock_guard<std::mutex> guard(lock_);
  if (count_ == 0) return;
  if (--count_ == 0) {
    owner_.store(std::thread::id());
    event_->SetEvent();
  }
}

void TJxSemaphore::Wait() {
  const std::thread::id owner = owner_.load();
  if (owner == std::thread::id() || owner == std::this_thread::get_id()) return;
  event_->WaitFor(kInfinite);
}

}  // namespace zq
