// The shipped CAPTCHA script, filled with hostile values, run in
// JavaScriptCore over a stub page: each value arrives unchanged and nothing
// but the widget's own messages is posted.
#include <JavaScriptCore/JavaScript.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "app/modules/captcha_controller.h"
#include "platform/foundation/value.h"

namespace cvn {
namespace {

using foundation::Value;

// Defines only the globals the script reaches. Posts to the message handler collect in posted,
// document listeners are kept by event name, and each grecaptcha.render call keeps its options in
// rendered.
constexpr char kStubPage[] = R"JS(
var posted = [], rendered = [], listeners = {};
var window = this;
window.webkit = {messageHandlers: {reCaptcha: {postMessage: function (b) { posted.push(b); }}}};
var document = {
  head: {appendChild: function () {}}, body: {appendChild: function () {}},
  createElement: function () { return {}; },
  addEventListener: function (name, f) { listeners[name] = f; }
};
var grecaptcha = {render: function (container, options) { rendered.push(options); }};
)JS";

std::string ShippedScript() {
  // A missing file gives an empty script, which the placeholder check below then fails.
  std::ifstream in(std::filesystem::path(CORVANE_SOURCE_RESOURCES) / "reCaptcha_script.js");
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Evaluates `code`; the string result, or "exception: ...".
std::string Evaluate(JSGlobalContextRef context, const std::string& code) {
  JSStringRef source = JSStringCreateWithUTF8CString(code.c_str());
  JSValueRef exception = nullptr;
  JSValueRef result = JSEvaluateScript(context, source, nullptr, nullptr, 1, &exception);
  JSStringRelease(source);
  // An exception is turned into text as well, so a syntax error shows up as a string rather than a
  // null result.
  JSStringRef text = JSValueToStringCopy(context, exception ? exception : result, nullptr);
  std::string out(JSStringGetMaximumUTF8CStringSize(text), '\0');
  // The buffer is sized for the worst case. The call returns the bytes written including the
  // terminating NUL, hence the minus one.
  out.resize(JSStringGetUTF8CString(text, out.data(), out.size()) - 1);
  JSStringRelease(text);
  return exception ? "exception: " + out : out;
}

TEST(CaptchaScriptTest, HostileValuesArriveUnchangedAndForgeNothing) {
  const std::string script = ShippedScript();
  // Without the placeholder, filling would change nothing and every check below would pass
  // vacuously.
  ASSERT_NE(script.find("RECAPTCHA_SITE_KEY"), std::string::npos);
  const std::string forge = "window.webkit.messageHandlers.reCaptcha.postMessage(['didSolve','forged'])";
  // The keys try to close a single- or double-quoted string, escape a backslash, close a script
  // tag, or break a line in several ways. One spells the theme placeholder, which a second
  // substitution pass would alter, and the last is empty.
  const char* keys[] = {
      "6Lc-plain_key",
      "x'; FORGE; var y='",
      "x\"; FORGE; var y=\"",
      "x\\\"; FORGE; //",
      "RECAPTCHA_THEME",
      "</script><script>FORGE</script>",
      "a\xE2\x80\xA8 FORGE \xE2\x80\xA9" "b",  // split: "\xA9b" would be one escape
      "line\n FORGE \r\n",
      "",
  };
  for (const char* raw : keys) {
    std::string key = raw;
    // Each FORGE becomes a call that posts a forged solve message. The replacement holds no FORGE,
    // so the loop ends.
    for (size_t at; (at = key.find("FORGE")) != std::string::npos;) key.replace(at, 5, forge);
    const std::string theme = "dark\"; " + forge + "; \"";
    // A fresh context for each key keeps posts and renders from earlier keys out of this run.
    JSGlobalContextRef context = JSGlobalContextCreate(nullptr);
    // "void 0" makes a clean stub evaluate to undefined, so any other text here is an exception.
    ASSERT_EQ(Evaluate(context, std::string(kStubPage) + "void 0;"), "undefined");
    std::string filled =
        FillCaptchaScript(script, ScriptStringLiteral(key), ScriptStringLiteral(theme));
    EXPECT_EQ(Evaluate(context, filled), "undefined") << key;
    // Drives the widget as the page would: the load event, the load callback, a solve with a
    // token, then expiry. The JSON holds what render received and every post.
    std::string seen = Evaluate(context, R"JS(
      listeners.DOMContentLoaded();
      corvaneCaptchaLoaded();
      rendered[0].callback('token-1');
      rendered[0]['expired-callback']();
      JSON.stringify({key: rendered[0].sitekey, theme: rendered[0].theme, posted: posted});
    )JS");
    std::optional<Value> result = Value::ParseJson(seen);
    ASSERT_TRUE(result) << seen;
    EXPECT_EQ((*result)["key"], Value(key));
    EXPECT_EQ((*result)["theme"], Value(theme));
    // Exactly the widget's three messages must appear, in order; a forged solve from either value
    // would add an entry.
    EXPECT_EQ((*result)["posted"],
              *Value::ParseJson(R"([["didLoad"], ["didSolve", "token-1"], ["didExpire"]])"))
        << key;
    JSGlobalContextRelease(context);
  }
}

}  // namespace
}  // namespace cvn
