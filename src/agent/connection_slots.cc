#include "agent/connection_slots.h"

#include <sys/eventfd.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdint>
#include <utility>

namespace tarnwick::agent {

std::shared_ptr<ConnectionSlots> ConnectionSlots::create(std::size_t capacity) {
  const int wake = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (wake < 0) return nullptr;
  return std::shared_ptr<ConnectionSlots>(new ConnectionSlots(capacity == 0 ? 1 : capacity, wake));
}

std::optional<ConnectionSlots::Slot> ConnectionSlots::try_take(int fd) {
  std::optional<std::stop_source> withdraw;
  {
    MutexLock lock(mutex_);
    if (entries_.size() < capacity_) {
      entries_.push_back(Entry{fd});
      return Slot(shared_from_this(), std::prev(entries_.end()));
    }
    taker_waiting_ = true;
    for (const auto& entry : entries_) {
      if (entry.closing) return std::nullopt;  // its release wakes the taker
    }
    auto victim = std::ranges::find_if(entries_, [](const Entry& entry) { return !entry.answering; });
    if (victim == entries_.end()) {
      // One the machine is answering is about to be idle or to wait for a
      // person, and tells us either way: only then is it clear who waits
      // longest for a person.
      const bool machine_busy =
          std::ranges::any_of(entries_, [](const Entry& entry) { return !entry.asking.has_value(); });
      if (machine_busy) return std::nullopt;
      victim = entries_.begin();
    }
    // The descriptor stays open until the connection sees its end of stream
    // (or its refusal fails to be written) and releases the slot; only then
    // is the slot free.
    ::shutdown(victim->fd, SHUT_RDWR);
    victim->closing = true;
    withdraw = victim->asking;
  }
  // Outside the lock: withdrawing runs the approval's callbacks.
  if (withdraw) withdraw->request_stop();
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

bool ConnectionSlots::Slot::answering() {
  if (!owner_) return true;
  MutexLock lock(owner_->mutex_);
  if (entry_->closing) return false;
  entry_->answering = true;
  return true;
}

bool ConnectionSlots::Slot::asking_person(std::stop_source withdraw) {
  if (!owner_) return true;
  MutexLock lock(owner_->mutex_);
  if (entry_->closing) return false;
  entry_->asking = std::move(withdraw);
  owner_->wake_taker_locked();
  return true;
}

bool ConnectionSlots::Slot::person_answered() {
  if (!owner_) return true;
  MutexLock lock(owner_->mutex_);
  entry_->asking.reset();
  return !entry_->closing;
}

void ConnectionSlots::Slot::waiting() {
  if (!owner_) return;
  MutexLock lock(owner_->mutex_);
  entry_->answering = false;
  entry_->asking.reset();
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
