/*
 * Tests the polkit owner authentication without a polkit daemon. can_evaluate() is driven to false
 * by a bus that leads nowhere or by a missing pkcheck. The argument vector is checked against this
 * process's own stat file. evaluate() runs small programs in place of pkcheck, so their exit
 * status flows through pkcheck_answer to the reply. The scripted double is checked for held
 * prompts and for its automatic answer.
 */
#include "platform/owner_authentication.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <thread>

#include "tests/support/proc_files.h"

namespace tarnwick::platform {
namespace {

TEST(PolkitOwnerAuthenticationTest, CannotEvaluateWithoutPolkitAndSaysSoQuickly) {
  // This machine (and CI) has no polkitd on a system bus; a bus address that
  // leads nowhere stands for that without depending on the host.
  for (const char* address : {"unix:path=/nonexistent/system_bus_socket", ""}) {
    // The empty address means the standard system bus, where polkitd may really run; that case is
    // skipped there, so the result does not depend on the host.
    if (*address == '\0' && access("/run/dbus/system_bus_socket", F_OK) == 0) continue;
    SCOPED_TRACE(address);
    auto authentication = make_polkit_owner_authentication({.system_bus_address = address});
    auto started = std::chrono::steady_clock::now();
    EXPECT_FALSE(authentication->can_evaluate());
    // A bus that cannot be reached must fail at connecting, well before the 5000 ms limit of the
    // actions call.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));
  }
}

TEST(PolkitOwnerAuthenticationTest, CannotEvaluateWithoutPkcheck) {
  auto authentication = make_polkit_owner_authentication({.pkcheck = "/nonexistent/pkcheck"});
  EXPECT_FALSE(authentication->can_evaluate());
}

TEST(PolkitOwnerAuthenticationTest, PkcheckArgumentsNameThisProcess) {
  auto arguments = pkcheck_arguments({}, static_cast<int>(getpid()));
  ASSERT_TRUE(arguments.has_value());
  // Six entries: program, action flag and id, process flag and subject, and the interaction flag;
  // there is no --detail pair.
  ASSERT_EQ(arguments->size(), 6u);
  EXPECT_EQ((*arguments)[0], "/usr/bin/pkcheck");
  EXPECT_EQ((*arguments)[1], "--action-id");
  EXPECT_EQ((*arguments)[2], "app.quorvane.desktop.use-ssh-key");
  EXPECT_EQ((*arguments)[3], "--process");
  EXPECT_EQ((*arguments)[5], "--allow-user-interaction");

  // PID,START,UID with START from field 22 of the stat file.
  EXPECT_EQ((*arguments)[4], std::to_string(getpid()) + "," + tarnwick::testing::stat_field(getpid(), 22) + "," +
                                 std::to_string(getuid()));

  EXPECT_FALSE(pkcheck_arguments({}, 0x7ffffff0).has_value());  // no such process
}

// pkcheck's exit status: 0 allowed, 1 not authorized, 2 no agent to ask, 3
// dismissed, 126 bad arguments, 127 an error; and a pkcheck that could not
// run or was killed.
TEST(PolkitOwnerAuthenticationTest, OnlyAnAnswerGivenRefusesAndEverythingElseAskedNobody) {
  // std::nullopt is the status of a pkcheck that could not start or was killed; 4 is not among the
  // listed statuses and falls through to kNotAsked.
  const std::pair<std::optional<int>, OwnerAnswer> cases[] = {
      {0, OwnerAnswer::kAllowed},    {1, OwnerAnswer::kRefused},
      {3, OwnerAnswer::kRefused},    {2, OwnerAnswer::kNotAsked},
      {126, OwnerAnswer::kNotAsked}, {127, OwnerAnswer::kNotAsked},
      {4, OwnerAnswer::kNotAsked},   {std::nullopt, OwnerAnswer::kNotAsked},
  };
  for (const auto& [status, answer] : cases) {
    SCOPED_TRACE(status.value_or(-1));
    EXPECT_EQ(pkcheck_answer(status), answer);
  }
}

TEST(PolkitOwnerAuthenticationTest, EvaluateRepliesOnceWithWhatPkcheckExitedWith) {
  // Stand-ins for pkcheck.
  for (auto [program, expected] :
       {std::pair{"/bin/true", OwnerAnswer::kAllowed}, std::pair{"/bin/false", OwnerAnswer::kRefused},
        std::pair{"/nonexistent/pkcheck", OwnerAnswer::kNotAsked}}) {
    SCOPED_TRACE(program);
    // /bin/true exits 0 and /bin/false exits 1, the allowed and refused branches; the missing path
    // makes g_spawn_sync fail, so the status is empty.
    auto authentication = make_polkit_owner_authentication({.pkcheck = program});
    std::promise<OwnerAnswer> replied;
    auto answer = replied.get_future();
    authentication->evaluate("reason", [&replied](OwnerAnswer given) { replied.set_value(given); });
    // The reply comes from a detached thread, so the test waits on the promise; the long bound
    // only stops a hang.
    ASSERT_EQ(answer.wait_for(std::chrono::seconds(60)), std::future_status::ready) << "no reply from evaluate";
    EXPECT_EQ(answer.get(), expected);
  }
}

TEST(ScriptedOwnerAuthenticationTest, HoldsPromptsUntilAnsweredOrAnswersAutomatically) {
  ScriptedOwnerAuthentication authentication(true);
  EXPECT_TRUE(authentication.can_evaluate());
  std::vector<OwnerAnswer> answers;
  authentication.evaluate("first", [&](OwnerAnswer given) { answers.push_back(given); });
  authentication.evaluate("second", [&](OwnerAnswer given) { answers.push_back(given); });
  EXPECT_TRUE(answers.empty());
  // answer() serves the oldest pending reply first: kAllowed goes to "first", kRefused to
  // "second", and the third call finds none pending.
  EXPECT_TRUE(authentication.answer(OwnerAnswer::kAllowed));
  EXPECT_TRUE(authentication.answer(OwnerAnswer::kRefused));
  EXPECT_FALSE(authentication.answer(OwnerAnswer::kAllowed));
  EXPECT_EQ(answers, (std::vector<OwnerAnswer>{OwnerAnswer::kAllowed, OwnerAnswer::kRefused}));

  authentication.answer_automatically(OwnerAnswer::kNotAsked);
  // With an automatic answer set, evaluate() replies before it returns but still records the
  // reason.
  authentication.evaluate("third", [&](OwnerAnswer given) { answers.push_back(given); });
  EXPECT_EQ(answers.back(), OwnerAnswer::kNotAsked);
  EXPECT_EQ(authentication.reasons(), (std::vector<std::string>{"first", "second", "third"}));
}

}  // namespace
}  // namespace tarnwick::platform
