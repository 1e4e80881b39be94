#include "agent/connection_slots.h"

#include <sys/eventfd.h>
#include <sys/socket.h>

#include <cstdint>
#include <utility>

namespace tarnwick::agent {

std::shared_ptr<ConnectionSlots> ConnectionSlots::create(std::size_t capacity) {
  const int wake = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (wake < 0) return nullptr;
  return std::shared_ptr<ConnectionSlots>(new ConnectionSlots(capacity == 0 ? 1 : capacity, wake));
}

std::optional<ConnectionSlots::Slot> ConnectionSlots::try_take(int fd) {
  MutexLock lock(mutex_);
  if (entries_.size() < capacity_) {
    entries_.push_back(Entry{fd});
    return Slot(shared_from_this(), std::prev(entries_.end()));
  }
  taker_waiting_ = true;
  for (const auto& entry : entries_) {
    if (entry.closing) return std::nullopt;  // its release wakes the taker
  }
  for (auto& entry : entries_) {
    if (entry.answering) continue;
    // The descriptor stays open until the connection sees its end of stream
    // and releases the slot; only then is the slot free.
    ::shutdown(entry.fd, SHUT_RDWR);
    entry.closing = true;
    break;
  }
  return std::nullopt;
}

void ConnectionSlots::wake_taker_locked() {
  if (!taker_waiting_) return;
  taker_waiting_ = false;
  const std::uint64_t one = 1;
  [[maybe_unused]] const auto written = ::write(wake_.get(), &one, sizeof one);
}

ConnectionSlots::Slot::Slot(Slot&& other) noexcept : owner_(std::move(other.owner_)), entry_(other.entry_) {}

ConnectionSlots::Slot& ConnectionSlots::Slot::operator=(Slot&& other) noexcept {
  if (this != &other) {
    release();
    owner_ = std::move(other.owner_);
    entry_ = other.entry_;
  }
  return *this;
}

void ConnectionSlots::Slot::answering() {
  if (!owner_) return;
  MutexLock lock(owner_->mutex_);
  entry_->answering = true;
}

void ConnectionSlots::Slot::waiting() {
  if (!owner_) return;
  MutexLock lock(owner_->mutex_);
  entry_->answering = false;
  owner_->entries_.splice(owner_->entries_.end(), owner_->entries_, entry_);
  owner_->wake_taker_locked();
}

void ConnectionSlots::Slot::release() {
  if (!owner_) return;
  {
    MutexLock lock(owner_->mutex_);
    owner_->entries_.erase(entry_);
    owner_->wake_taker_locked();
  }
  owner_.reset();
}

}  // namespace tarnwick::agent
