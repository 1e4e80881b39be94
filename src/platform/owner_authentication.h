#pragma once
// Stand-in for the system's device-owner authentication: asks the person at
// the machine to prove they own the account (a password, a fingerprint)
// before one use of a key.
//
// On Linux this is polkit: pkcheck checks the program's own process for the
// action kUseSshKeyAction (an auth_self action, data/polkit/), and the
// session's authentication agent shows its prompt. Where pkcheck, polkitd or
// the installed action is missing, or the program runs as root (whom polkit
// allows everything without asking), can_evaluate() answers false and the
// caller asks with its own dialog instead. Where they are there but nobody
// can be asked (no authentication agent runs in the session), the answer is
// kNotAsked and the caller asks with its own dialog too.
//
// Thread-safety: safe for concurrent use; replies arrive on a thread of the
// implementation's choosing.

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace tarnwick::platform {

inline constexpr const char* kUseSshKeyAction = "app.quorvane.desktop.use-ssh-key";

// How an owner authentication ended.
enum class OwnerAnswer {
  kAllowed,   // the owner authenticated
  kRefused,   // the owner was asked and refused, cancelled or failed
  kNotAsked,  // nobody could be asked: no prompt was shown
};

class OwnerAuthentication {
 public:
  using Reply = std::function<void(OwnerAnswer)>;
  virtual ~OwnerAuthentication() = default;

  // Whether the system can ask for owner authentication now. May block for a
  // short bus round trip: call it off the main thread.
  virtual bool can_evaluate() = 0;

  // Shows the system's prompt with `reason` (where the system lets the
  // program choose the prompt's text; polkit does not) and returns at once. `reply` is
  // called exactly once, on a thread of the implementation's choosing:
  // kAllowed only when the owner authenticated; kRefused when the owner was
  // asked and did not (cancelled, failed, or polkit's "not authorized");
  // kNotAsked when no prompt could be shown (no authentication agent, or the
  // check broke before asking).
  virtual void evaluate(std::string reason, Reply reply) = 0;
};

struct PolkitOptions {
  std::string action_id = kUseSshKeyAction;
  std::string pkcheck = "/usr/bin/pkcheck";
  std::string system_bus_address;  // empty: the standard system bus
};

std::unique_ptr<OwnerAuthentication> make_polkit_owner_authentication(PolkitOptions options = {});

// The argument vector that asks pkcheck about the process `pid`. Exposed for
// tests; std::nullopt when the process's start time cannot be read.
std::optional<std::vector<std::string>> pkcheck_arguments(const PolkitOptions& options, int pid);

// What pkcheck's exit status says: 0 allowed; 1 not authorized and 3
// dismissed are answers; 2 (authentication needed but no agent to ask), bad
// arguments, errors and abnormal ends asked nobody. `exit_status` is empty
// when pkcheck did not exit normally or could not be started.
OwnerAnswer pkcheck_answer(std::optional<int> exit_status);

// Test double: answers can_evaluate() as told and keeps each evaluate() for
// the test to answer (from any thread), or answers at once when an automatic
// answer is set.
class ScriptedOwnerAuthentication final : public OwnerAuthentication {
 public:
  explicit ScriptedOwnerAuthentication(bool can_evaluate) : can_evaluate_(can_evaluate) {}

  bool can_evaluate() override;
  void evaluate(std::string reason, Reply reply) override;

  void answer_automatically(std::optional<OwnerAnswer> answer);
  // Answers the oldest pending prompt; false when none is pending.
  bool answer(OwnerAnswer answer);
  std::vector<std::string> reasons() const;
  int can_evaluate_calls() const;

 private:
  mutable std::mutex mutex_;
  bool can_evaluate_;
  int can_evaluate_calls_ = 0;
  std::optional<OwnerAnswer> automatic_;
  std::vector<std::string> reasons_;
  std::vector<Reply> pending_;
};

}  // namespace tarnwick::platform
