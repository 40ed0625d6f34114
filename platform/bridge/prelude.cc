#include "platform/bridge/prelude.h"

namespace bridge {

// The native side installs `__corvaneNative` with:
//   call(module, method, argsJson), log(level, text), config (JSON text),
//   createTimer(id, milliseconds, repeats), deleteTimer(id).
// It calls back through `__corvane.invokeCallback(id, args)`,
// `__corvane.emitEvent(module, event, body)`,
// `__corvane.dispatchViewEvent(tag, name, body)`,
// `__corvane.runApplication(name, params)` and `__corvane.callTimer(id)`.
const char kPrelude[] = R"JS(
(function (global) {
  'use strict';
  var native = global.__corvaneNative;
  var callbacks = Object.create(null);
  var nextCallbackId = 1;
  var listeners = Object.create(null);  // "module\u0000event" -> [fn]
  var components = Object.create(null);

  function register(fn) {
    var id = nextCallbackId++;
    callbacks[id] = fn;
    return id;
  }

  function makeMethod(moduleName, method) {
    if (method.type === 'promise') {
      return function () {
        var args = Array.prototype.slice.call(arguments);
        return new Promise(function (resolve, reject) {
          var resolveId, rejectId;
          resolveId = register(function (value) {
            delete callbacks[rejectId];
            resolve(value);
          });
          rejectId = register(function (error) {
            delete callbacks[resolveId];
            var e = new Error(error && error.message);
            e.code = error && error.code;
            reject(e);
          });
          args.push(resolveId, rejectId);
          native.call(moduleName, method.name, JSON.stringify(args));
        });
      };
    }
    return function () {
      var args = Array.prototype.map.call(arguments, function (a) {
        return typeof a === 'function' ? register(a) : a;
      });
      native.call(moduleName, method.name, JSON.stringify(args));
    };
  }

  var NativeModules = {};
  JSON.parse(native.config).forEach(function (mod) {
    var m = {};
    Object.keys(mod.constants).forEach(function (k) { m[k] = mod.constants[k]; });
    mod.methods.forEach(function (method) { m[method.name] = makeMethod(mod.name, method); });
    NativeModules[mod.name] = m;
  });

  function NativeEventEmitter(moduleName) {
    this.moduleName = moduleName;
  }
  NativeEventEmitter.prototype.addListener = function (event, fn) {
    var key = this.moduleName + '\u0000' + event;
    var list = listeners[key] || (listeners[key] = []);
    list.push(fn);
    var module = NativeModules[this.moduleName];
    if (module && module.addListener) module.addListener(event);
    var removed = false;
    return {
      remove: function () {
        if (removed) return;
        removed = true;
        var i = list.indexOf(fn);
        if (i >= 0) list.splice(i, 1);
        if (module && module.removeListeners) module.removeListeners(1);
      }
    };
  };

  var AppRegistry = {
    registerComponent: function (name, provider) {
      components[name] = provider;
      return name;
    },
    runApplication: function (name, params) {
      var provider = components[name];
      if (!provider) throw new Error('"' + name + '" has not been registered');
      provider()(params.initialProps, params.rootTag, params);
    }
  };

  var UIManager = NativeModules.UIManager || {};

  // Functions given as view props stay here; native sees `true` in their
  // place, and a removed (null or undefined) prop crosses as null.
  var viewHandlers = Object.create(null);  // tag -> {prop: fn}
  function keepHandlers(tag, props) {
    if (!props || typeof props !== 'object') return props;
    var out = {};
    Object.keys(props).forEach(function (key) {
      var value = props[key];
      var handlers = viewHandlers[tag];
      if (typeof value === 'function') {
        if (!handlers) handlers = viewHandlers[tag] = Object.create(null);
        handlers[key] = value;
        out[key] = true;
        return;
      }
      if (handlers) delete handlers[key];
      out[key] = value === undefined ? null : value;
    });
    return out;
  }
  if (UIManager.createView) {
    var createView = UIManager.createView;
    UIManager.createView = function (tag, className, rootTag, props) {
      delete viewHandlers[tag];
      return createView(tag, className, rootTag, keepHandlers(tag, props));
    };
  }
  if (UIManager.updateView) {
    var updateView = UIManager.updateView;
    UIManager.updateView = function (tag, className, props) {
      return updateView(tag, className, keepHandlers(tag, props));
    };
  }

  var console = {
    log: function () { native.log(1, Array.prototype.join.call(arguments, ' ')); },
    info: function () { native.log(1, Array.prototype.join.call(arguments, ' ')); },
    warn: function () { native.log(2, Array.prototype.join.call(arguments, ' ')); },
    error: function () { native.log(3, Array.prototype.join.call(arguments, ' ')); }
  };

  var timers = Object.create(null);
  var nextTimerId = 1;
  function startTimer(fn, ms, repeats, extra) {
    var id = nextTimerId++;
    timers[id] = {fn: fn, repeats: repeats, args: Array.prototype.slice.call(extra, 2)};
    native.createTimer(id, Number(ms) || 0, repeats);
    return id;
  }
  function clearTimer(id) {
    if (!timers[id]) return;
    delete timers[id];
    native.deleteTimer(id);
  }

  global.setTimeout = function (fn, ms) { return startTimer(fn, ms, false, arguments); };
  global.setInterval = function (fn, ms) { return startTimer(fn, ms, true, arguments); };
  global.clearTimeout = clearTimer;
  global.clearInterval = clearTimer;
  global.NativeModules = NativeModules;
  global.NativeEventEmitter = NativeEventEmitter;
  global.AppRegistry = AppRegistry;
  global.UIManager = UIManager;
  global.console = console;
  global.__corvane = {
    invokeCallback: function (id, args) {
      var fn = callbacks[id];
      if (!fn) return;
      delete callbacks[id];
      fn.apply(null, args);
    },
    emitEvent: function (moduleName, event, body) {
      var list = listeners[moduleName + '\u0000' + event];
      if (!list) return;
      list.slice().forEach(function (fn) { fn(body); });
    },
    dispatchViewEvent: function (tag, name, body) {
      var handlers = viewHandlers[tag];
      var fn = handlers && handlers[name];
      if (fn) fn(body);
    },
    runApplication: function (name, params) {
      AppRegistry.runApplication(name, params);
    },
    callTimer: function (id) {
      var timer = timers[id];
      if (!timer) return;
      if (!timer.repeats) delete timers[id];
      timer.fn.apply(null, timer.args);
    }
  };
})(this);
)JS";

}  // namespace bridge
