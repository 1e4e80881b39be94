#pragma once
// The agent's bound on open client connections. Every connection holds a slot
// while its descriptor is open. When all slots are taken, a new client gets
// one only after the connection that has waited longest for its next request
// has been closed: waiting between requests is normal (ssh keeps its agent
// connection for the whole session), so idleness alone never closes one, but
// at the bound the longest-idle client makes way. A connection whose request
// is being answered by the machine (lock, signature) is never closed this
// way. When every connection waits for a person, the one that has waited
// longest is closed and its approval withdrawn at once, so that accepting
// never waits for anyone to answer a prompt. A connection picked for closing
// starts no answer any more.
//
// Thread-safety: safe for concurrent use; slots are taken by the accepting
// coroutine and updated and released by connections on any worker thread.

#include <chrono>
#include <cstddef>
#include <list>
#include <memory>
#include <optional>
#include <stop_token>

#include "base/thread_annotations.h"
#include "base/unique_fd.h"

namespace tarnwick::agent {

class ConnectionSlots : public std::enable_shared_from_this<ConnectionSlots> {
  struct Entry {
    int fd;
    bool answering = false;
    bool closing = false;
    // Set while the request waits for a person: withdraws that wait.
    std::optional<std::stop_source> asking;
  };
  using Entries = std::list<Entry>;

 public:
  // One connection's hold on a slot; an empty Slot (default) stands for a
  // connection outside any bound and ignores every call.
  class Slot {
   public:
    Slot() = default;
    ~Slot() { release(); }
    Slot(Slot&& other) noexcept;
    Slot& operator=(Slot&& other) noexcept;

    // A request is complete and being answered until its reply is ready.
    // False when the connection has been picked for closing: then nothing
    // may be started for it, and it should end.
    [[nodiscard]] bool answering();
    // The request waits for a person from now on; closing the connection
    // stops `withdraw`. False when it is being closed already.
    [[nodiscard]] bool asking_person(std::stop_source withdraw);
    // The person's answer is in. False when the connection was picked for
    // closing meanwhile: the answer must not be used.
    [[nodiscard]] bool person_answered();
    // Waiting for the client from now on: to take its reply, to send its
    // next request, or to finish sending it.
    void waiting();

   private:
    friend class ConnectionSlots;
    Slot(std::shared_ptr<ConnectionSlots> owner, Entries::iterator entry) : owner_(std::move(owner)), entry_(entry) {}
    void release();

    std::shared_ptr<ConnectionSlots> owner_;
    Entries::iterator entry_;
  };

  // Null when the wake-up descriptor cannot be made.
  static std::shared_ptr<ConnectionSlots> create(std::size_t capacity);

  // A slot for the connected descriptor `fd`, or nothing while every slot is
  // taken. In that case the longest-idle connection has been shut down, or
  // when none is idle and every one waits for a person, the longest-idle of
  // those, whose approval is withdrawn (nothing is shut down while one is
  // already on its way out, or while the machine is answering one), and
  // wake_descriptor() becomes readable when a slot may be free or a
  // connection has begun to wait for a person: try again then.
  // REQUIRES: `fd` stays open until its Slot is released.
  std::optional<Slot> try_take(int fd) EXCLUDES(mutex_);

  // Readable after a failed try_take once a slot has freed, a connection has
  // become idle or has begun to wait for a person; reading 8 bytes from it
  // clears it.
  int wake_descriptor() const { return wake_.get(); }

  std::size_t capacity() const { return capacity_; }

 private:
  ConnectionSlots(std::size_t capacity, int wake) : capacity_(capacity), wake_(wake) {}
  void wake_taker_locked() REQUIRES(mutex_);

  const std::size_t capacity_;
  const UniqueFd wake_;
  Mutex mutex_;
  Entries entries_ GUARDED_BY(mutex_);  // longest idle first
  bool taker_waiting_ GUARDED_BY(mutex_) = false;
};

}  // namespace tarnwick::agent
