#pragma once

// Calls the installed libjavascriptcoregtk exports but leaves out of its
// public headers: the execution time limit of a context group and the
// unhandled-rejection callback of a global context.

#include <JavaScriptCore/JavaScript.h>

extern "C" {

// Called on the script's thread once an entry into the script has run for
// the limit; returning true stops the script with an uncatchable exception.
typedef bool (*JSShouldTerminateCallback)(JSContextRef ctx, void* context);

// `limit` in seconds, measured per entry into the script.
JS_EXPORT void JSContextGroupSetExecutionTimeLimit(JSContextGroupRef group, double limit,
                                                   JSShouldTerminateCallback callback,
                                                   void* context);
JS_EXPORT void JSContextGroupClearExecutionTimeLimit(JSContextGroupRef group);

// `function` is called with (promise, reason) for each rejection no handler
// took by the end of a microtask checkpoint.
JS_EXPORT void JSGlobalContextSetUnhandledRejectionCallback(JSGlobalContextRef ctx,
                                                            JSObjectRef function,
                                                            JSValueRef* exception);

}  // extern "C"
