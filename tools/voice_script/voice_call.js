// A voice call between two users of one engine through the loopback relay,
// written against NativeModules.VoiceEngine as the application uses it.
// Every event and reply is printed as one JSON line ({"event", "body"} or
// {"reply", "connectionId", "args"}, each with "t", milliseconds since the
// start); the last line is "RESULT ok" or "RESULT fail: <step>". Every wait
// is bounded. The keys in __scenario are handed to the module, never printed.
(function () {
  'use strict';

  var VoiceEngine = NativeModules.VoiceEngine;
  var emitter = new NativeEventEmitter('VoiceEngine');
  var scenario = __scenario;

  var EVENTS = ['user-speaking', 'on-voice', 'device-changed', 'volume-changed', 'ping-callback',
                'connection-attempt-callback', 'no-input-callback', 'on-video-callback'];
  var MODES = ['xsalsa20_poly1305_lite', 'xsalsa20_poly1305_suffix', 'xsalsa20_poly1305'];
  var WAIT_MS = 5000;
  // Speaking starts and ends with the tone bursts (half a second each).
  var SPEAKING_WAIT_MS = 5000;

  var start = Date.now();
  var done = false;
  var entries = [];  // every event and reply, in arrival order
  var waiters = [];
  var subscriptions = [];

  function Stop() {}

  function now() { return Date.now() - start; }

  function finish(line) {
    if (done) return;
    done = true;
    subscriptions.forEach(function (s) { s.remove(); });
    waiters.forEach(function (w) { clearTimeout(w.timer); });
    console.log(line);
  }

  function fail(step) { finish('RESULT fail: ' + step); }

  // Ends the call's steps when `ok` is false.
  function expect(step, ok, detail) {
    if (ok) return;
    fail(step + (detail === undefined ? '' : ': ' + detail));
    throw new Stop();
  }

  function record(entry) {
    entry.index = entries.length;
    entries.push(entry);
    if (done) return entry;
    var line = entry.view !== undefined ? {view: entry.view, event: entry.viewEvent, body: entry.body}
             : entry.event !== undefined ? {event: entry.event, body: entry.body}
                                         : {reply: entry.reply, connectionId: entry.connectionId,
                                            args: entry.args};
    line.t = entry.t;
    console.log(JSON.stringify(line));
    return entry;
  }

  // A view's events wait under "<view>.<event>".
  function onEvent(event, body, view) {
    var entry = view === undefined ? record({event: event, body: body, t: now()})
                                   : record({event: view + '.' + event, view: view, viewEvent: event,
                                             body: body, t: now()});
    waiters.slice().forEach(function (w) {
      if (w.event === entry.event && w.match(body)) w.settle(entry);
    });
  }

  // The first event named `event` from entry `from` on for which `match`
  // holds, or a failed step after `ms`.
  function waitFor(step, event, match, from, ms) {
    return new Promise(function (resolve, reject) {
      for (var i = from || 0; i < entries.length; i++) {
        if (entries[i].event === event && match(entries[i].body)) return resolve(entries[i]);
      }
      var waiter = {event: event, match: match};
      waiter.settle = function (entry) {
        clearTimeout(waiter.timer);
        waiters.splice(waiters.indexOf(waiter), 1);
        resolve(entry);
      };
      waiter.timer = setTimeout(function () {
        waiters.splice(waiters.indexOf(waiter), 1);
        fail(step + ': no "' + event + '" within ' + (ms || WAIT_MS) + ' ms');
        reject(new Stop());
      }, ms || WAIT_MS);
      waiters.push(waiter);
    });
  }

  // Calls `invoke` with a reply callback; the reply's entry, or a failed step.
  function request(step, connectionId, invoke) {
    return new Promise(function (resolve, reject) {
      var timer = setTimeout(function () {
        fail(step + ': no reply within ' + WAIT_MS + ' ms');
        reject(new Stop());
      }, WAIT_MS);
      invoke(function () {
        clearTimeout(timer);
        resolve(record({reply: step, connectionId: connectionId,
                        args: Array.prototype.slice.call(arguments), t: now()}));
      });
    });
  }

  function same(a, b) { return JSON.stringify(a) === JSON.stringify(b); }

  function ofConnection(c, more) {
    return function (body) { return body.connectionId === c.id && more(body); };
  }

  // The connection's start: its first events, the reply, then pings.
  async function connect(c) {
    var reply = await request('createVoiceConnection', c.id, function (cb) {
      VoiceEngine.createVoiceConnection(c.id, c.user.ssrc, c.user.id, '127.0.0.1', scenario.port, cb);
    });
    var step = 'connect ' + c.user.id;
    var info = reply.args[1] || {};
    expect(step, reply.args[0] === null && info.protocol === 'udp' && info.address === '127.0.0.1' &&
                 info.port > 0, JSON.stringify(reply.args));
    var selfQuiet = await waitFor(step, 'user-speaking', ofConnection(c, function (b) {
      return b.userId === c.user.id && b.isSpeaking === false;
    }));
    var attempt = await waitFor(step, 'connection-attempt-callback', ofConnection(c, function (b) {
      return b.attempt === 1;
    }));
    expect(step + ': first attempt', same(attempt.body, {connectionId: c.id, attempt: 1,
                                                         nextAttemptIn: 1000, result: 0}),
           JSON.stringify(attempt.body));
    var video = await waitFor(step, 'on-video-callback', ofConnection(c, function (b) {
      return b.userId === c.user.id;
    }));
    expect(step + ': no video yet', video.body.ssrc === 0 && video.body.streamId === '',
           JSON.stringify(video.body));
    expect(step + ': order', selfQuiet.index < attempt.index && attempt.index < reply.index &&
                             video.index < reply.index);
    await waitFor(step + ': ping', 'ping-callback', ofConnection(c, function (b) {
      return typeof b.ping === 'number' && b.ping >= 0;
    }), reply.index);
  }

  async function secure(c) {
    var modes = await request('connectionInstanceGetEncryptionModes', c.id, function (cb) {
      VoiceEngine.connectionInstanceGetEncryptionModes(c.id, cb);
    });
    expect('encryption modes of ' + c.user.id, same(modes.args, [MODES]), JSON.stringify(modes.args));
    VoiceEngine.connectionInstanceSetTransportOptions(c.id, {
      encryptionSettings: {mode: MODES[0], secretKey: c.user.key},
      inputMode: 1,
      inputModeOptions: {vadThreshold: -40, vadAutoThreshold: -1, vadLeading: 5, vadTrailing: 20}
    });
    var other = {id: c.other.id, ssrc: c.other.ssrc, volume: 1};
    if (c.watchesVideo) other.videoSsrc = c.other.ssrc + 1;
    VoiceEngine.connectionInstanceMergeUsers(c.id, [other]);
    if (c.sendsVideo) VoiceEngine.connectionInstanceSetVideoBroadcast(c.id, true);
  }

  // The other user speaks with each burst and stops after it. A user with a
  // video stream is not reported speaking at the receiver.
  async function hearOther(c, from) {
    if (c.watchesVideo) return;
    var step = c.user.id + ' hears ' + c.other.id;
    var talking = await waitFor(step, 'user-speaking', ofConnection(c, function (b) {
      return b.userId === c.other.id && b.isSpeaking === true;
    }), from, SPEAKING_WAIT_MS);
    await waitFor(step + ' stop', 'user-speaking', ofConnection(c, function (b) {
      return b.userId === c.other.id && b.isSpeaking === false;
    }), talking.index, SPEAKING_WAIT_MS);
  }

  async function watchOther(c) {
    if (!c.watchesVideo) return;
    await waitFor(c.user.id + ' sees ' + c.other.id, 'on-video-callback', ofConnection(c, function (b) {
      return b.userId === c.other.id && b.ssrc === c.other.ssrc + 1 && b.streamId !== '';
    }));
  }

  // A video view named `name` under the root, bound to `streamId`; its
  // "onReady" and "onSize" go into the transcript under its name.
  function videoView(name, tag, streamId) {
    function report(event) {
      return function (body) { onEvent(event, body, name); };
    }
    UIManager.createView(tag, 'CVNVideoRenderer', scenario.rootTag,
                         {streamId: streamId, style: {width: 160, height: 120},
                          onReady: report('onReady'), onSize: report('onSize')});
    return {name: name, tag: tag};
  }

  // The sender's own stream and, without any connection, the camera itself
  // (bound by its guid): each view reports its first frame and the camera's
  // 640x480. Broadcast off then reports the empty stream id.
  async function showVideo(c, devices) {
    if (!scenario.video) return;
    var own = await waitFor('own video stream of ' + c.user.id, 'on-video-callback',
                            ofConnection(c, function (b) {
                              return b.userId === c.user.id && b.streamId !== '';
                            }));
    var views = [videoView('local', 100, own.body.streamId),
                 videoView('preview', 101, devices.body.videoInputDevices[0].guid)];
    UIManager.setChildren(scenario.rootTag, views.map(function (v) { return v.tag; }));
    for (var i = 0; i < views.length; i++) {
      var v = views[i];
      var ready = await waitFor(v.name + ' view', v.name + '.onReady', function () { return true; });
      expect(v.name + ' onReady', same(ready.body, {target: v.tag}), JSON.stringify(ready.body));
      var size = await waitFor(v.name + ' view', v.name + '.onSize', function () { return true; });
      expect(v.name + ' onSize', same(size.body, {target: v.tag, width: 640, height: 480}),
             JSON.stringify(size.body));
    }
    var from = entries.length;
    VoiceEngine.connectionInstanceSetVideoBroadcast(c.id, false);
    await waitFor('broadcast off', 'on-video-callback', ofConnection(c, function (b) {
      return b.userId === c.user.id && b.streamId === '';
    }), from);
    // Out of the tree, the views let go of their streams.
    UIManager.setChildren(scenario.rootTag, []);
  }

  function sleep(ms) {
    return new Promise(function (resolve) { setTimeout(resolve, ms); });
  }

  // Sizes the options accept that 640x480 frames cannot be adapted to, given
  // before a broadcast and during one: the call goes on (the statistics and
  // the speaking after this step show it). The first six are refused, each
  // with one "Video size ... refused" warning: those lines are expected.
  async function oddVideoSizes(c) {
    if (!scenario.video) return;
    var sizes = [[1920, 2], [4, 2], [2, 1], [1, 1000], [641, 1], [65535, 1], [16, 9], [640, 480]];
    for (var i = 0; i < sizes.length; i++) {
      VoiceEngine.connectionInstanceSetTransportOptions(c.id, {encodingVideoWidth: sizes[i][0],
                                                               encodingVideoHeight: sizes[i][1]});
      if (i === 0) VoiceEngine.connectionInstanceSetVideoBroadcast(c.id, true);
      await sleep(250);
    }
    VoiceEngine.connectionInstanceSetVideoBroadcast(c.id, false);
  }

  async function statistics(c) {
    var reply = await request('connectionInstanceGetStats', c.id, function (cb) {
      VoiceEngine.connectionInstanceGetStats(c.id, cb);
    });
    var stats = reply.args[0] || {};
    var transport = stats.transport || {};
    var step = 'statistics of ' + c.user.id;
    expect(step + ': transport', transport.localAddress === '127.0.0.1' &&
                                 transport.decryptionFailures === 0, JSON.stringify(transport));
    var sent = stats.outbound && stats.outbound.audio;
    expect(step + ': sent audio', !!sent && sent.packetsSent > 0);
    var inbound = (stats.inbound || [])[0];
    expect(step + ': received audio', !!inbound && inbound.id === c.other.id && !!inbound.audio &&
                                      inbound.audio.packetsReceived > 0);
  }

  // On-voice events while enabled: each {level, speaking}, ten a second at most.
  function checkVoiceLevels(fromT, untilT) {
    var levels = entries.filter(function (e) {
      return e.event === 'on-voice' && e.t <= untilT;
    });
    expect('on-voice', levels.length > 0, 'none');
    levels.forEach(function (e) {
      expect('on-voice body', same(Object.keys(e.body), ['level', 'speaking']) &&
                              typeof e.body.level === 'number' &&
                              (e.body.speaking === 0 || e.body.speaking === 1), JSON.stringify(e.body));
    });
    expect('on-voice rate', levels.length <= Math.floor((untilT - fromT) / 100) + 2,
           levels.length + ' in ' + (untilT - fromT) + ' ms');
  }

  async function call() {
    EVENTS.forEach(function (event) {
      subscriptions.push(emitter.addListener(event, function (body) { onEvent(event, body); }));
    });

    // The engine starts here; its device lists follow. -1: the default device.
    VoiceEngine.setTransportOptions({echoCancellation: false, noiseSuppression: false,
                                     automaticGainControl: false, inputDevice: -1,
                                     outputDevice: -1});
    var devices = await waitFor('devices', 'device-changed', function () { return true; });
    expect('devices', Array.isArray(devices.body.inputDevices) &&
                      Array.isArray(devices.body.outputDevices) &&
                      (devices.body.videoInputDevices || []).length === 1, JSON.stringify(devices.body));
    var subsystem = await request('getAudioSubsystem', undefined, function (cb) {
      VoiceEngine.getAudioSubsystem(cb);
    });
    expect('audio subsystem', typeof subsystem.args[0] === 'string' &&
                              typeof subsystem.args[1] === 'string', JSON.stringify(subsystem.args));
    var codecs = await request('getSupportedVideoCodecs', undefined, function (cb) {
      VoiceEngine.getSupportedVideoCodecs(cb);
    });
    expect('video codecs', Array.isArray(codecs.args[0]) && codecs.args[0].indexOf('VP8') >= 0,
           JSON.stringify(codecs.args));
    if (scenario.video) VoiceEngine.setVideoInputDevice(0);
    var levelsFrom = now();
    VoiceEngine.setEmitVADLevel(true, false, {});

    var users = scenario.users;
    var connections = users.map(function (user, i) {
      return {id: i + 1, user: user, other: users[1 - i],
              sendsVideo: !!scenario.video && i === 0, watchesVideo: !!scenario.video && i === 1};
    });
    await Promise.all(connections.map(connect));
    var secured = entries.length;
    await Promise.all(connections.map(secure));
    await Promise.all(connections.map(function (c) { return hearOther(c, secured); }));
    await Promise.all(connections.map(watchOther));
    await showVideo(connections[0], devices);
    await oddVideoSizes(connections[0]);
    await Promise.all(connections.map(statistics));

    connections.forEach(function (c) { VoiceEngine.connectionInstanceSetSelfDeafen(c.id, true); });
    connections.forEach(function (c) { VoiceEngine.connectionInstanceSetSelfDeafen(c.id, false); });
    var undeafened = entries.length;
    // Heard again after deafening.
    await Promise.all(connections.map(function (c) { return hearOther(c, undeafened); }));

    var levelsUntil = now();
    VoiceEngine.setEmitVADLevel(false, false, {});
    checkVoiceLevels(levelsFrom, levelsUntil);
    connections.forEach(function (c) { VoiceEngine.connectionInstanceDestroy(c.id); });
    finish('RESULT ok');
  }

  call().catch(function (e) {
    // A failed step has printed its RESULT line; anything else is a fault of
    // the script and goes on to the runtime as an exception.
    if (!(e instanceof Stop)) throw e;
  });
})();
