#include "platform/owner_authentication.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <future>
#include <thread>

namespace tarnwick::platform {
namespace {

TEST(PolkitOwnerAuthenticationTest, CannotEvaluateWithoutPolkitAndSaysSoQuickly) {
  // This machine (and CI) has no polkitd on a system bus; a bus address that
  // leads nowhere stands for that without depending on the host.
  for (const char* address : {"unix:path=/nonexistent/system_bus_socket", ""}) {
    if (*address == '\0' && access("/run/dbus/system_bus_socket", F_OK) == 0) continue;
    SCOPED_TRACE(address);
    auto authentication = make_polkit_owner_authentication({.system_bus_address = address});
    auto started = std::chrono::steady_clock::now();
    EXPECT_FALSE(authentication->can_evaluate());
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));
  }
}

TEST(PolkitOwnerAuthenticationTest, CannotEvaluateWithoutPkcheck) {
  auto authentication = make_polkit_owner_authentication({.pkcheck = "/nonexistent/pkcheck"});
  EXPECT_FALSE(authentication->can_evaluate());
}

TEST(PolkitOwnerAuthenticationTest, PkcheckArgumentsNameThisProcessAndCarryTheReasonAsOneArgument) {
  const std::string reason = "「a; rm -rf ~ $(x)」想用 SSH 金鑰「k」登入";
  auto arguments = pkcheck_arguments({}, static_cast<int>(getpid()), reason);
  ASSERT_TRUE(arguments.has_value());
  ASSERT_EQ(arguments->size(), 9u);
  EXPECT_EQ((*arguments)[0], "/usr/bin/pkcheck");
  EXPECT_EQ((*arguments)[1], "--action-id");
  EXPECT_EQ((*arguments)[2], "app.quorvane.desktop.use-ssh-key");
  EXPECT_EQ((*arguments)[3], "--process");
  EXPECT_EQ((*arguments)[5], "--allow-user-interaction");
  EXPECT_EQ((*arguments)[8], reason);

  // PID,START,UID with START from field 22 of the stat file.
  std::ifstream stat("/proc/self/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  std::string after = text.substr(text.rfind(')') + 2);
  std::istringstream fields(after);
  std::string field;
  for (int index = 3; index <= 22; ++index) fields >> field;
  EXPECT_EQ((*arguments)[4], std::to_string(getpid()) + "," + field + "," + std::to_string(getuid()));

  EXPECT_FALSE(pkcheck_arguments({}, 0x7ffffff0, reason).has_value());  // no such process
}

TEST(PolkitOwnerAuthenticationTest, EvaluateRepliesOnceWithThePkcheckExitStatus) {
  // Stand-ins for pkcheck: exit 0 allows, anything else refuses.
  for (auto [program, expected] : {std::pair{"/bin/true", true}, std::pair{"/bin/false", false},
                                   std::pair{"/nonexistent/pkcheck", false}}) {
    SCOPED_TRACE(program);
    auto authentication = make_polkit_owner_authentication({.pkcheck = program});
    std::promise<bool> replied;
    auto answer = replied.get_future();
    authentication->evaluate("reason", [&replied](bool allowed) { replied.set_value(allowed); });
    ASSERT_EQ(answer.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(answer.get(), expected);
  }
}

TEST(ScriptedOwnerAuthenticationTest, HoldsPromptsUntilAnsweredOrAnswersAutomatically) {
  ScriptedOwnerAuthentication authentication(true);
  EXPECT_TRUE(authentication.can_evaluate());
  std::vector<bool> answers;
  authentication.evaluate("first", [&](bool allowed) { answers.push_back(allowed); });
  authentication.evaluate("second", [&](bool allowed) { answers.push_back(allowed); });
  EXPECT_TRUE(answers.empty());
  EXPECT_TRUE(authentication.answer(true));
  EXPECT_TRUE(authentication.answer(false));
  EXPECT_FALSE(authentication.answer(true));
  EXPECT_EQ(answers, (std::vector<bool>{true, false}));

  authentication.answer_automatically(false);
  authentication.evaluate("third", [&](bool allowed) { answers.push_back(allowed); });
  EXPECT_EQ(answers, (std::vector<bool>{true, false, false}));
  EXPECT_EQ(authentication.reasons(), (std::vector<std::string>{"first", "second", "third"}));
}

}  // namespace
}  // namespace tarnwick::platform
