#include "agent/write_order.h"

#include <algorithm>
#include <iterator>

namespace tarnwick::agent {

void WriteOrder::Ticket::settle(bool changed_store) {
  if (!order_) return;
  std::exchange(order_, nullptr)->settle(std::exchange(number_, 0), changed_store);
}

WriteOrder::Ticket WriteOrder::take() {
  MutexLock lock(mutex_);
  return Ticket(shared_from_this(), ++last_taken_);
}

bool WriteOrder::is_latest(const Ticket& ticket) const {
  MutexLock lock(mutex_);
  return ticket.number() == last_taken_;
}

void WriteOrder::when_up_to_date(std::function<void()> ready) {
  {
    MutexLock lock(mutex_);
    if (last_taken_ > up_to_date_) {
      waiting_.push_back(Reader{last_taken_, std::move(ready)});
      return;
    }
  }
  ready();
}

void WriteOrder::settle(std::uint64_t number, bool changed_store) {
  std::vector<Reader> done;
  {
    MutexLock lock(mutex_);
    // A write that gave way while a later one was called changes nothing
    // here: its readers wait for that later write.
    if (!changed_store && number != last_taken_) return;
    up_to_date_ = std::max(up_to_date_, number);
    const auto answered =
        std::stable_partition(waiting_.begin(), waiting_.end(), [&](const Reader& r) { return r.needs > up_to_date_; });
    std::move(answered, waiting_.end(), std::back_inserter(done));
    waiting_.erase(answered, waiting_.end());
  }
  // In the order they asked; one reader's fault leaves the others their turn.
  for (Reader& reader : done) {
    try {
      reader.ready();
    } catch (...) {
    }
  }
}

}  // namespace tarnwick::agent
