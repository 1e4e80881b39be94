#include "desktop/key_use_approval.h"

#include <gtest/gtest.h>

#include <thread>

namespace tarnwick::desktop {
namespace {

using platform::OwnerAnswer;
using platform::ScriptedOwnerAuthentication;
using namespace std::chrono_literals;

// The sentence starts with a left-to-right mark; each name sits between
// U+2068 and U+2069.
TEST(ApprovalTextsTest, ReasonNamesTheClientOrSaysSomeProgram) {
  EXPECT_EQ(approval_reason("web-1", "ssh"), "\u200E「\u2068ssh\u2069」想用 SSH 金鑰「\u2068web-1\u2069」登入");
  EXPECT_EQ(approval_reason("web-1", ""), "\u200E有程式想用 SSH 金鑰「\u2068web-1\u2069」登入");
  EXPECT_EQ(approval_label(" "),
            "「\u2068"
            R"(\u{0020})"
            "\u2069」");  // only the empty name is unknown
  EXPECT_EQ(approval_message("有程式想用 SSH 金鑰「web-1」登入"),
            "有程式想用 SSH 金鑰「web-1」登入。\n\n要允許這一次嗎？");
}

// A client's name is chosen by whoever copies a program, and a key's name by
// whoever typed it: neither can close its brackets, end the sentence or turn
// it around, each in the form its own rule gives it.
TEST(ApprovalTextsTest, NamesCannotCloseTheirBracketsEndOrTurnTheSentence) {
  EXPECT_EQ(approval_reason("正式機", "ssh⸥想用 SSH 金鑰⸢plain-key⸥登入˳"),
            "\u200E「\u2068ssh\\u{2E25}\\u{60F3}\\u{7528}\\u{0020}SSH…\u2069」想用 SSH 金鑰「\u2068正式機\u2069」登入");
  EXPECT_EQ(approval_reason("שרת」b\u202E", "ssh"),
            "\u200E「\u2068ssh\u2069」想用 SSH 金鑰「\u2068שרת\uFFFDb\uFFFD\u2069」登入");
  EXPECT_EQ(approval_reason("web-1", std::string(300, 'x')),
            "\u200E「\u2068" + std::string(39, 'x') + "…\u2069」想用 SSH 金鑰「\u2068web-1\u2069」登入");
}

struct DialogRecorder {
  bool answer = false;
  std::vector<ApprovalDialog> shown;
  AskWithDialog ask() {
    return [this](const ApprovalDialog& dialog) {
      shown.push_back(dialog);
      return answer;
    };
  }
};

TEST(AuthorizeKeyUseTest, WithoutOwnerAuthenticationTheDialogDecides) {
  for (bool answer : {true, false}) {
    ScriptedOwnerAuthentication authentication(false);
    DialogRecorder dialog{answer};
    EXPECT_EQ(authorize_key_use(authentication, dialog.ask(), "web-1", "ssh"), answer);
    ASSERT_EQ(dialog.shown.size(), 1u);
    EXPECT_EQ(dialog.shown[0].title, "Tarnwick保險箱");
    EXPECT_EQ(dialog.shown[0].message,
              "\u200E「\u2068ssh\u2069」想用 SSH 金鑰「\u2068web-1\u2069」登入。\n\n要允許這一次嗎？");
    EXPECT_EQ(dialog.shown[0].allow_label, "允許");
    EXPECT_EQ(dialog.shown[0].refuse_label, "拒絕");
    EXPECT_GE(dialog.shown[0].input_delay, 500ms);
    EXPECT_LE(dialog.shown[0].input_delay, 1000ms);
    EXPECT_TRUE(authentication.reasons().empty());
  }
}

// Only an answer the user gave refuses; a system that asked nobody (polkit
// without an authentication agent) hands the question to the dialog.
TEST(AuthorizeKeyUseTest, OwnerAuthenticationAnswersAndFallsBackToTheDialogOnlyWhenNobodyWasAsked) {
  struct Case {
    OwnerAnswer owner;
    bool dialog_answer;
    bool allowed;
    bool dialog_shown;
  };
  for (const Case& c :
       {Case{OwnerAnswer::kAllowed, false, true, false}, Case{OwnerAnswer::kRefused, true, false, false},
        Case{OwnerAnswer::kNotAsked, true, true, true}, Case{OwnerAnswer::kNotAsked, false, false, true}}) {
    SCOPED_TRACE(static_cast<int>(c.owner));
    ScriptedOwnerAuthentication authentication(true);
    authentication.answer_automatically(c.owner);
    DialogRecorder dialog{c.dialog_answer};
    EXPECT_EQ(authorize_key_use(authentication, dialog.ask(), "web-1", ""), c.allowed);
    EXPECT_EQ(authentication.reasons(), std::vector<std::string>{"\u200E有程式想用 SSH 金鑰「\u2068web-1\u2069」登入"});
    ASSERT_EQ(dialog.shown.size(), c.dialog_shown ? 1u : 0u);
    if (c.dialog_shown) {
      EXPECT_EQ(dialog.shown[0].message, "\u200E有程式想用 SSH 金鑰「\u2068web-1\u2069」登入。\n\n要允許這一次嗎？");
      EXPECT_EQ(dialog.shown[0].input_delay, kApprovalInputDelay);
    }
  }
}

TEST(AuthorizeKeyUseTest, ReplyFromAnotherThreadBeforeTheDeadlineCounts) {
  ScriptedOwnerAuthentication authentication(true);
  DialogRecorder dialog;
  std::thread replier([&] {
    while (!authentication.answer(OwnerAnswer::kAllowed)) std::this_thread::sleep_for(1ms);
  });
  EXPECT_TRUE(authorize_key_use(authentication, dialog.ask(), "k", "c", 10s));
  replier.join();
}

TEST(AuthorizeKeyUseTest, NoReplyByTheDeadlineRefusesAndALateReplyIsDropped) {
  ScriptedOwnerAuthentication authentication(true);
  DialogRecorder dialog{true};
  auto started = std::chrono::steady_clock::now();
  EXPECT_FALSE(authorize_key_use(authentication, dialog.ask(), "k", "c", 200ms));
  EXPECT_GE(std::chrono::steady_clock::now() - started, 200ms);
  EXPECT_TRUE(dialog.shown.empty());
  EXPECT_TRUE(authentication.answer(OwnerAnswer::kAllowed));  // nobody listens any more; nothing breaks

  // The next approval asks afresh: nothing is remembered.
  authentication.answer_automatically(OwnerAnswer::kAllowed);
  EXPECT_TRUE(authorize_key_use(authentication, dialog.ask(), "k", "c", 200ms));
  EXPECT_EQ(authentication.reasons().size(), 2u);
}

}  // namespace
}  // namespace tarnwick::desktop
