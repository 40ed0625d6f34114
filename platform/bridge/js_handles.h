#pragma once

// Owning handles for JavaScriptCore's C API. Script thread only.

#include <JavaScriptCore/JavaScript.h>

#include <string>
#include <string_view>
#include <utility>

#include "platform/foundation/value.h"

namespace bridge {

// Owns a JSStringRef.
class JsString {
 public:
  explicit JsString(std::string_view utf8)
      : ref_(JSStringCreateWithUTF8CString(foundation::SanitizeUtf8(utf8).c_str())) {}
  explicit JsString(JSStringRef adopted) : ref_(adopted) {}
  ~JsString() {
    if (ref_) JSStringRelease(ref_);
  }
  JsString(const JsString&) = delete;
  JsString& operator=(const JsString&) = delete;

  JSStringRef get() const { return ref_; }
  std::string utf8() const {
    if (!ref_) return {};
    std::string out(JSStringGetMaximumUTF8CStringSize(ref_), '\0');
    size_t n = JSStringGetUTF8CString(ref_, out.data(), out.size());
    out.resize(n > 0 ? n - 1 : 0);
    return out;
  }

 private:
  JSStringRef ref_;
};

// Keeps a script value alive while native code holds it outside the stack:
// the collector scans the stack and registers but not the native heap, so a
// value kept in a member or a container must be protected. Release every
// handle before its context.
class JsProtected {
 public:
  JsProtected() = default;
  JsProtected(JSContextRef ctx, JSValueRef value) : ctx_(ctx), value_(value) {
    if (value_) JSValueProtect(ctx_, value_);
  }
  ~JsProtected() { reset(); }
  JsProtected(JsProtected&& other) noexcept
      : ctx_(other.ctx_), value_(std::exchange(other.value_, nullptr)) {}
  JsProtected& operator=(JsProtected&& other) noexcept {
    if (this != &other) {
      reset();
      ctx_ = other.ctx_;
      value_ = std::exchange(other.value_, nullptr);
    }
    return *this;
  }
  JsProtected(const JsProtected&) = delete;
  JsProtected& operator=(const JsProtected&) = delete;

  JSValueRef get() const { return value_; }
  void reset() {
    if (value_) JSValueUnprotect(ctx_, std::exchange(value_, nullptr));
  }

 private:
  JSContextRef ctx_ = nullptr;
  JSValueRef value_ = nullptr;
};

}  // namespace bridge
