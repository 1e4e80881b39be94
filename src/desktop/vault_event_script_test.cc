#include "desktop/vault_event_script.h"

#include <gtest/gtest.h>

namespace tarnwick::desktop {
namespace {

TEST(DomEventScriptTest, ScreenLockReadsExactly) {
  EXPECT_EQ(dom_event_script("vault-system-lock", {{"reason", "screen-lock"}}),
            R"(window.dispatchEvent(new CustomEvent("vault-system-lock", { detail: {"reason":"screen-lock"} })))");
}

TEST(DomEventScriptTest, PayloadMembersComeInAscendingKeyOrder) {
  nlohmann::json payload;
  payload["name"] = "web-1";
  payload["id"] = "item-7";
  payload["client"] = "";
  EXPECT_EQ(
      dom_event_script("vault-agent-used", payload),
      R"(window.dispatchEvent(new CustomEvent("vault-agent-used", { detail: {"client":"","id":"item-7","name":"web-1"} })))");
}

TEST(DomEventScriptTest, NameAndValuesAreEscapedAsJsonStrings) {
  EXPECT_EQ(dom_event_script("a\"b\\c</script>", {{"client", "x\"); alert(1); (\"\n"}}),
            "window.dispatchEvent(new CustomEvent(\"a\\\"b\\\\c</script>\", { detail: "
            "{\"client\":\"x\\\"); alert(1); (\\\"\\n\"} }))");
}

TEST(DomEventScriptTest, InvalidUtf8IsReplacedInsteadOfThrowing) {
  EXPECT_EQ(payload_text({{"client", std::string("a\xff") + "b"}}),
            "{\"client\":\"a\xEF\xBF\xBD"
            "b\"}");
}

}  // namespace
}  // namespace tarnwick::desktop
