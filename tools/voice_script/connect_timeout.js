// A connection to a relay that never answers (run with --relay-silent): two
// quick attempts, then the reply with the time-out text. Events and the reply
// are printed as JSON lines; the last line is "RESULT ok" or
// "RESULT fail: <step>".
(function () {
  'use strict';

  var VoiceEngine = NativeModules.VoiceEngine;
  var emitter = new NativeEventEmitter('VoiceEngine');
  var user = __scenario.users[0];
  var ID = 1;
  var EXPECTED = ['[OnConnectAttemptTimedOut] Connection timed out 2 times.',
                  {protocol: '', address: '', port: 0}];

  var start = Date.now();
  var done = false;
  var attempts = [];
  var subscriptions = [];

  function finish(line) {
    if (done) return;
    done = true;
    clearTimeout(deadline);
    subscriptions.forEach(function (s) { s.remove(); });
    VoiceEngine.connectionInstanceDestroy(ID);
    console.log(line);
  }

  function print(line) {
    line.t = Date.now() - start;
    if (!done) console.log(JSON.stringify(line));
  }

  ['user-speaking', 'connection-attempt-callback', 'ping-callback', 'on-video-callback'].forEach(
      function (event) {
        subscriptions.push(emitter.addListener(event, function (body) {
          print({event: event, body: body});
          if (event === 'connection-attempt-callback' && body.connectionId === ID) attempts.push(body);
        }));
      });

  var deadline = setTimeout(function () { finish('RESULT fail: no reply within 10000 ms'); }, 10000);

  VoiceEngine.createVoiceConnection(ID, user.ssrc, user.id, '127.0.0.1', __scenario.port,
                                    function () {
    var args = Array.prototype.slice.call(arguments);
    print({reply: 'createVoiceConnection', connectionId: ID, args: args});
    if (args[0] === null) {
      finish('RESULT fail: connected: the relay answered; this script wants --relay-silent');
    } else if (JSON.stringify(args) !== JSON.stringify(EXPECTED)) {
      finish('RESULT fail: reply ' + JSON.stringify(args));
    } else if (attempts.map(function (a) { return a.attempt; }).join() !== '1,2') {
      finish('RESULT fail: attempts before the reply ' + JSON.stringify(attempts));
    } else {
      finish('RESULT ok');
    }
  });
  VoiceEngine.connectionInstanceConfigureConnectionRetries(ID, 100, 200, 2);
})();
