/*
 * Checks the GTK-free text side of the bridge against fixed inputs. It covers how a call message
 * splits into a name and argument text, how replies carry their kind and escape error text, the
 * nesting bound on framework arguments, and the event dispatch script. It also covers which
 * addresses count as the app's own or as navigable, the event-name alphabet, and the names the
 * injected script must define.
 */
#include "shell/bridge_protocol.h"
#include "base/text.h"
#include "shell/page_origin.h"

#include <gtest/gtest.h>

namespace tarnwick::shell {
namespace {

// The name line is parsed as a JSON string, while args_json is only the raw remainder after the
// first line feed and is not parsed or checked here.
TEST(BridgeProtocol, SplitsNameLineFromArgumentText) {
  auto call = split_call_message("\"vault_agent_set\"\n{\"keys\":[]}");
  ASSERT_TRUE(call);
  EXPECT_EQ(call->name, "vault_agent_set");
  EXPECT_EQ(call->args_json, "{\"keys\":[]}");

  // A name may hold anything JSON can escape, line feeds included.
  call = split_call_message("\"a\\nb\"\n{}");
  ASSERT_TRUE(call);
  EXPECT_EQ(call->name, "a\nb");
  EXPECT_EQ(call->args_json, "{}");

  // Each bad input fails in a different way: the empty text and a lone name have no line feed, "x"
  // is not JSON, 1 is a number, the quoted name is cut off by the line feed, and the last is an
  // object rather than a string.
  for (const char* bad : {"", "\"x\"", "x\n{}", "1\n{}", "\"unterminated\n{}", "{\"a\":1}\n{}"}) {
    EXPECT_FALSE(split_call_message(bad)) << bad;
  }
}

TEST(BridgeProtocol, RepliesCarryTheirKindInTheFirstCharacterAndEveryCharacterAfterWithoutANul) {
  using namespace std::string_view_literals;
  EXPECT_EQ(resolved_reply("{\"a\":1}").view(), "1{\"a\":1}");
  struct Case {
    std::string_view text;
    std::string_view reply;
  };
  const Case cases[] = {
      {"Command x not found", R"(0"Command x not found")"},
      {"", R"(0"")"},
      {"a\0b\0"sv, R"(0"a\u0000b\u0000")"},
      {"quote \" back\\slash\nline\x1f", R"(0"quote \" back\\slash\u000aline\u001f")"},
      {"連線名稱「a」", R"(0"連線名稱「a」")"},
      {"stray \xff byte", "0\"stray \xEF\xBF\xBD byte\""},
  };
  // The second check parses everything after the kind character back as JSON, so the escaped text
  // must round-trip to the input, or to its lossy UTF-8 form when the input was not valid UTF-8.
  for (const auto& c : cases) {
    EXPECT_EQ(rejected_reply(c.text).view(), c.reply) << c.text;
    EXPECT_EQ(nlohmann::json::parse(rejected_reply(c.text).view().substr(1)).get<std::string>(),
              is_valid_utf8(c.text) ? std::string(c.text) : utf8_lossy(c.text));
  }
}

TEST(BridgeProtocol, FrameworkArgumentsAreObjectsOfBoundedNesting) {
  // nested(n) wraps n-1 arrays in one object, so the text nests exactly n containers deep;
  // kMaxArgumentNesting levels must pass and one more must fail.
  const auto nested = [](std::size_t levels) {
    return R"({"payload":)" + std::string(levels - 1, '[') + std::string(levels - 1, ']') + "}";
  };
  auto args = parse_framework_args(nested(kMaxArgumentNesting));
  ASSERT_TRUE(args);
  EXPECT_TRUE((*args)["payload"].is_array());
  // The million open brackets are refused by the depth bound before any tree is built; the
  // top-level array is refused because it is not an object.
  for (const std::string& bad : {nested(kMaxArgumentNesting + 1), R"({"payload":)" + std::string(1'000'000, '['),
                                 std::string("[]"), std::string("{"), std::string("")}) {
    EXPECT_FALSE(parse_framework_args(bad)) << bad.substr(0, 80);
  }
}

TEST(BridgeProtocol, EventScriptPassesEventIdAndPayloadAsJson) {
  // The keys come out as event, id, payload because nlohmann's default object type keeps its keys
  // sorted.
  const auto script = event_script(7, "vault-system-lock", 3, nlohmann::json{{"reason", "tray"}});
  EXPECT_EQ(script,
            "window.__TARNWICK_IPC__ && window.__TARNWICK_IPC__.__dispatch(7, "
            "{\"event\":\"vault-system-lock\",\"id\":3,\"payload\":{\"reason\":\"tray\"}});");
  // Text that would end a script element or a string stays inside the JSON literal.
  const auto tricky = event_script(1, "e", 1, nlohmann::json("\");</script>\xe2\x80\xa8"));
  // The match needs the escaped quote followed directly by the raw closing tag, which shows the
  // dump escaped the quote and left the tag as it was.
  EXPECT_NE(tricky.find(R"("payload":"\");</script>)"), std::string::npos);
  // Invalid UTF-8 in a payload is replaced, not thrown.
  EXPECT_NO_THROW(event_script(1, "e", 1, nlohmann::json(std::string("\xff", 1))));
}

TEST(BridgeProtocol, OnlyTheAppOriginCountsAsOwnPages) {
  struct Case {
    const char* uri;
    bool app;
    bool navigable;
  };
  // The navigable column lets through blank and srcdoc pages and blobs of the app origin, none of
  // which counts as an own page; lookalike hosts, other schemes, data and script addresses fail
  // both columns.
  const Case cases[] = {
      {"tarnwick://localhost/", true, true},
      {"tarnwick://localhost/index.html#/vault", true, true},
      {"tarnwick://localhost/assets/index.js", true, true},
      {"tarnwick://localhost", false, false},
      {"tarnwick://localhost.evil.com/", false, false},
      {"tarnwick://localhost@evil.com/", false, false},
      {"tarnwick://other/", false, false},
      {"https://localhost/", false, false},
      {"http://127.0.0.1:8080/", false, false},
      {"file:///etc/passwd", false, false},
      {"about:blank", false, true},
      {"about:srcdoc", false, true},
      {"about:config", false, false},
      {"blob:tarnwick://localhost/1b4f", false, true},
      {"blob:https://example.com/1b4f", false, false},
      {"data:text/html,<script>1</script>", false, false},
      {"javascript:alert(1)", false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(is_app_uri(c.uri), c.app) << c.uri;
    EXPECT_EQ(PageOrigin::app_scheme().allows_navigation(c.uri), c.navigable) << c.uri;
  }
}

TEST(BridgeProtocol, EventNamesUseTheSafeAlphabet) {
  for (const char* good : {"vault-system-lock", "vault-agent-used", "a/b:c_d", "X9"}) {
    EXPECT_TRUE(is_valid_event_name(good)) << good;
  }
  for (const char* bad : {"", "a b", "a.b", "a\"b", "é", "a\n"}) {
    EXPECT_FALSE(is_valid_event_name(bad)) << bad;
  }
}

// This only checks that the names occur in the script text; it does not run the script.
TEST(BridgeProtocol, ScriptDefinesTheFixedInterface) {
  const std::string& script = bridge_script();
  for (const char* part : {"__TARNWICK_IPC__", "invoke", "transformCallback", "messageHandlers", "handlers.tarnwick"}) {
    EXPECT_NE(script.find(part), std::string::npos) << part;
  }
}

}  // namespace
}  // namespace tarnwick::shell
