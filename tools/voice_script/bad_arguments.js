// createVoiceConnection with arguments that cannot make a connection (run
// with --relay-silent): an options object holding the key as the port, a
// text id, and port 0. Each is refused at once in its reply, and the warning
// names the argument's kind, never the key. The last line is "RESULT ok" or
// "RESULT fail: <step>".
(function () {
  'use strict';

  var VoiceEngine = NativeModules.VoiceEngine;
  var user = __scenario.users[0];
  var options = {encryptionSettings: {mode: 'xsalsa20_poly1305_lite', secretKey: user.key}};
  // Far below the 6 s a time-out of three attempts takes.
  var WAIT_MS = 2000;
  var CASES = [
    {name: 'options as the port', id: 1, port: options,
     error: 'createVoiceConnection: the port a dictionary is not a number: the connection is refused'},
    {name: 'text id', id: '2', port: __scenario.port,
     error: 'createVoiceConnection: the connection id "2" is not a number: the connection is refused'},
    {name: 'port 0', id: 3, port: 0,
     error: 'createVoiceConnection: the port 0 reaches no server: the connection is refused'},
  ];
  var EMPTY = {protocol: '', address: '', port: 0};

  function run(index) {
    if (index === CASES.length) {
      console.log('RESULT ok');
      return;
    }
    var c = CASES[index];
    var timer = setTimeout(function () {
      console.log('RESULT fail: ' + c.name + ': no reply within ' + WAIT_MS + ' ms');
    }, WAIT_MS);
    VoiceEngine.createVoiceConnection(c.id, user.ssrc, user.id, '127.0.0.1', c.port, function () {
      clearTimeout(timer);
      var args = Array.prototype.slice.call(arguments);
      console.log(JSON.stringify({reply: c.name, args: args}));
      if (JSON.stringify(args) !== JSON.stringify([c.error, EMPTY])) {
        console.log('RESULT fail: ' + c.name + ': reply ' + JSON.stringify(args));
        return;
      }
      run(index + 1);
    });
  }
  run(0);
})();
