#pragma once
// WriteOrder: the order in which the key store's writers (loads and clears)
// were called, kept apart from the order in which they end. A load parses its
// keys before it writes, so a later write can end first; the tickets let the
// store tell the latest write from one that was overtaken, and let a reader
// wait until the store holds every write called before it.
//
// A write is settled once it is over: it changed the store, or it gave way
// (overtaken, failed, dropped). The store is up to date for a reader when the
// writes called before the reader are settled and the newest of them, or a
// write called after it, changed the store, or nothing changed it because
// the newest gave way while it was still the latest (a failed load leaves
// the store as it was). An overtaken write holds its readers until the write
// that overtook it is settled too, so a reader never sees the store from
// before a write that was called ahead of it.
//
// Thread-safety: safe for concurrent use. A WriteOrder is shared: tickets
// keep it alive, so a load still parsing may outlive the store.

#include <cstdint>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include "base/thread_annotations.h"

namespace tarnwick::agent {

class WriteOrder : public std::enable_shared_from_this<WriteOrder> {
 public:
  // One write's place in the order. Move-only; released unsettled, it
  // settles as a write that gave way.
  class Ticket {
   public:
    Ticket() = default;
    ~Ticket() { settle(false); }
    Ticket(Ticket&& other) noexcept : order_(std::move(other.order_)), number_(std::exchange(other.number_, 0)) {}
    Ticket& operator=(Ticket&& other) noexcept {
      if (this != &other) {
        settle(false);
        order_ = std::move(other.order_);
        number_ = std::exchange(other.number_, 0);
      }
      return *this;
    }
    Ticket(const Ticket&) = delete;
    Ticket& operator=(const Ticket&) = delete;

    std::uint64_t number() const { return number_; }

    // The write is over: `changed_store` when it wrote the store. The
    // readers it completes run on this thread, so settle after releasing the
    // store's lock. Later calls do nothing.
    void settle(bool changed_store);

   private:
    friend class WriteOrder;
    Ticket(std::shared_ptr<WriteOrder> order, std::uint64_t number) : order_(std::move(order)), number_(number) {}

    std::shared_ptr<WriteOrder> order_;
    std::uint64_t number_ = 0;
  };

  static std::shared_ptr<WriteOrder> create() { return std::shared_ptr<WriteOrder>(new WriteOrder()); }

  // Taken by every write when it is called.
  Ticket take() EXCLUDES(mutex_);

  // Whether no write was called after the one holding `ticket`.
  bool is_latest(const Ticket& ticket) const EXCLUDES(mutex_);

  // Runs `ready` once the store is up to date for a reader called now (see
  // above): at once, on this thread, when it is already; otherwise on the
  // thread that settles the write it waits for. `ready` must not block.
  void when_up_to_date(std::function<void()> ready) EXCLUDES(mutex_);

 private:
  WriteOrder() = default;
  void settle(std::uint64_t number, bool changed_store) EXCLUDES(mutex_);

  struct Reader {
    std::uint64_t needs;  // the newest ticket taken when the reader asked
    std::function<void()> ready;
  };

  mutable Mutex mutex_;
  std::uint64_t last_taken_ GUARDED_BY(mutex_) = 0;
  // The store holds every write up to this ticket, or what overtook it.
  std::uint64_t up_to_date_ GUARDED_BY(mutex_) = 0;
  std::vector<Reader> waiting_ GUARDED_BY(mutex_);
};

}  // namespace tarnwick::agent
