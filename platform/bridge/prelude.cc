#include "platform/bridge/prelude.h"

namespace bridge {

// The native side installs `__corvaneNative` with:
//   call(module, method, args) -> undefined, or {code, message} when the
//   call was not made; log(level, text), config (JSON text),
//   createTimer(id, milliseconds, repeats), deleteTimer(id),
//   reportException(error).
// It calls back through `__corvane.invokeCallback(id, args)`,
// `__corvane.failCallback(id, error)` (a reply that could not cross),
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

  // `fail` settles the call when its reply cannot cross.
  function register(fn, fail) {
    var id = nextCallbackId++;
    callbacks[id] = {fn: fn, fail: fail};
    return id;
  }

  function makeError(error) {
    var e = new Error(error && error.message);
    e.code = error && error.code;
    return e;
  }

  function makeMethod(moduleName, method) {
    if (method.type === 'promise') {
      return function () {
        var args = Array.prototype.slice.call(arguments);
        return new Promise(function (resolve, reject) {
          var resolveId, rejectId;
          function fail(error) {
            delete callbacks[resolveId];
            delete callbacks[rejectId];
            reject(makeError(error));
          }
          resolveId = register(function (value) {
            delete callbacks[rejectId];
            resolve(value);
          }, fail);
          rejectId = register(fail, fail);
          args.push(resolveId, rejectId);
          var error = native.call(moduleName, method.name, args);
          if (error) fail(error);
        });
      };
    }
    return function () {
      var ids = [];
      var args = Array.prototype.map.call(arguments, function (a) {
        if (typeof a !== 'function') return a;
        var id = register(a);
        ids.push(id);
        return id;
      });
      var error = native.call(moduleName, method.name, args);
      if (!error) return;
      if (!ids.length) throw makeError(error);
      // The last function gets the error form, later, as any reply comes.
      var last = callbacks[ids[ids.length - 1]].fn;
      ids.forEach(function (id) { delete callbacks[id]; });
      Promise.resolve().then(function () { last(error); });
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

  // The children as native arranges them, so the handlers of a subtree that
  // manageChildren removes (native drops its views) are dropped too.
  var childrenOf = Object.create(null);  // tag -> [tag]
  var parentOf = Object.create(null);    // tag -> tag
  function detach(tag) {
    var parent = parentOf[tag];
    if (parent === undefined) return;
    delete parentOf[tag];
    var list = childrenOf[parent];
    var i = list ? list.indexOf(tag) : -1;
    if (i >= 0) list.splice(i, 1);
  }
  function attach(parent, tag, index) {
    if (parent === tag) return;
    detach(tag);
    var list = childrenOf[parent] || (childrenOf[parent] = []);
    list.splice(Math.min(Math.max(index, 0), list.length), 0, tag);
    parentOf[tag] = parent;
  }
  function dropSubtree(tag) {
    for (var stack = [tag]; stack.length;) {
      var t = stack.pop();
      var list = childrenOf[t];
      delete childrenOf[t];
      delete parentOf[t];
      delete viewHandlers[t];
      if (list) Array.prototype.push.apply(stack, list);
    }
  }
  function numbers(list) {
    return Array.isArray(list) ? list.map(Number) : [];
  }
  // The native view host refuses views nested deeper than this below their
  // root (or the top of a tree not yet hung in one); the caller hears of it
  // here, as an exception, and nothing is sent.
  var maxViewDepth = 256;
  function checkDepth(operation, tag, children) {
    var depth = 0;
    for (var p = parentOf[tag]; p !== undefined; p = parentOf[p]) depth++;
    var room = maxViewDepth - depth - 1;
    children.forEach(function (child) {
      for (var stack = [[child, 0]]; stack.length;) {
        var top = stack.pop();
        if (top[1] > room) {
          throw new Error(operation + ': view ' + child + ' in view ' + tag +
                          ' would nest views deeper than ' + maxViewDepth + ' levels; refused');
        }
        (childrenOf[top[0]] || []).forEach(function (c) { stack.push([c, top[1] + 1]); });
      }
    });
  }
  if (UIManager.setChildren) {
    var setChildren = UIManager.setChildren;
    UIManager.setChildren = function (tag, children) {
      checkDepth('setChildren', tag, numbers(children));
      numbers(children).forEach(function (child) {
        attach(tag, child, Infinity);
      });
      return setChildren(tag, children);
    };
  }
  if (UIManager.manageChildren) {
    var manageChildren = UIManager.manageChildren;
    UIManager.manageChildren = function (tag, moveFrom, moveTo, addTags, addAt, removeAt) {
      // Indices refer to the children as they were.
      var current = (childrenOf[tag] || []).slice();
      var from = numbers(moveFrom), to = numbers(moveTo);
      var add = numbers(addTags), at = numbers(addAt);
      var inserts = [];
      for (var i = 0; i < from.length && i < to.length; i++) {
        if (current[from[i]] !== undefined) inserts.push([to[i], current[from[i]]]);
      }
      for (var j = 0; j < add.length && j < at.length; j++) inserts.push([at[j], add[j]]);
      checkDepth('manageChildren', tag, inserts.map(function (insert) { return insert[1]; }));
      numbers(removeAt).forEach(function (index) {
        var child = current[index];
        if (child === undefined) return;
        detach(child);
        dropSubtree(child);
      });
      inserts.forEach(function (insert) {
        if (parentOf[insert[1]] === tag) detach(insert[1]);
      });
      inserts.sort(function (a, b) { return a[0] - b[0] || a[1] - b[1]; });
      inserts.forEach(function (insert) { attach(tag, insert[1], insert[0]); });
      return manageChildren(tag, moveFrom, moveTo, addTags, addAt, removeAt);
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
      var entry = callbacks[id];
      if (!entry) return;
      delete callbacks[id];
      entry.fn.apply(null, args);
    },
    failCallback: function (id, error) {
      var entry = callbacks[id];
      if (!entry) return;
      delete callbacks[id];
      if (entry.fail) {
        entry.fail(error);
      } else {
        entry.fn(error);
      }
    },
    emitEvent: function (moduleName, event, body) {
      var list = listeners[moduleName + '\u0000' + event];
      if (!list) return;
      // One listener's throw neither keeps the event from the others nor
      // goes unreported.
      list.slice().forEach(function (fn) {
        try {
          fn(body);
        } catch (e) {
          native.reportException(e);
        }
      });
    },
    // For tests: how many views hold handlers.
    viewHandlerCount: function () { return Object.keys(viewHandlers).length; },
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
