// The chat screen as the app builds it: "CVNChat" with every list event, a
// composer area holding "CVNChatInput", and "CVNEmojiPicker". Each event the
// views send is logged back to the host (name and body); the host drives the
// screen through `scenario`.
(function (global) {
  var log = NativeModules.ChatScenarioLog;
  var Chat = NativeModules.CVNChatManager;
  var TAGS = {chat: 2, area: 3, input: 4, picker: 5};
  var CHAT_EVENTS = [
    'onChatScrollPosition', 'onTapImage', 'onTapChannel', 'onTapMention', 'onTapLink',
    'onLongPressLink', 'onTapReaction', 'onLongPressMessage', 'onTapMessage', 'onTapSeparator',
    'onTapSpotifyResource', 'onTapInviteEmbed', 'onPasteImage', 'onTapGuildAvatarUpload',
    'onTapGuildInviteModal', 'onTapGiftCodeEmbed', 'onTapGiftCodeAccept',
    'onTapUploadProgressClose', 'onTapActivityFeedEmbedRefresh', 'onPressKey'
  ];
  var INPUT_EVENTS = ['onChangeText', 'onBeginFocus', 'onEndBlur', 'onSelectionChange',
                      'onChangeContentSize', 'onPasteImage'];
  var PICKER_EVENTS = ['onFocusSection', 'onSelectEmoji'];

  function handlers(view, names, props) {
    names.forEach(function (name) {
      props[name] = function (body) { log.event(view, name, body === undefined ? null : body); };
    });
    return props;
  }

  // The host defines the fixtures once the bundle is in.
  function fixture(name) {
    var fixtures = global.__scenarioFixtures || {};
    if (!Object.prototype.hasOwnProperty.call(fixtures, name)) {
      throw new Error('no fixture "' + name + '"');
    }
    return fixtures[name];
  }

  var scenario = {
    tags: TAGS,
    // A first load of the fixture's rows.
    load: function (name) { Chat.updateRows(TAGS.chat, fixture(name)); },
    // A batch of change records (or a fixture holding one).
    send: function (records) {
      Chat.updateRows(TAGS.chat, typeof records === 'string' ? fixture(records) : records);
    },
    clear: function () { Chat.clearRows(TAGS.chat); },
    // Scrolls row `index` to the visual top of the list.
    scrollTo: function (index) { Chat.scrollTo(TAGS.chat, index, false); },
    update: function (tag, className, props) { UIManager.updateView(tag, className, props); },
    ready: function () { log.ready(); }
  };
  global.scenario = scenario;

  AppRegistry.registerComponent('ChatScenario', function () {
    return function (props, rootTag) {
      var p = props || {};
      UIManager.createView(TAGS.chat, 'CVNChat', rootTag, handlers('chat', CHAT_EVENTS, {
        style: {flex: 1},
        inverted: p.inverted !== false,
        dark: !!p.dark,
        chatBackgroundColor: p.chatBackgroundColor || 0xff36393f
      }));
      UIManager.createView(TAGS.area, 'View', rootTag, {style: {height: 52}, backgroundColor: 0xff2f3136});
      UIManager.createView(TAGS.input, 'CVNChatInput', rootTag, handlers('input', INPUT_EVENTS, {
        style: {height: 40, marginHorizontal: 12, marginTop: 6},
        placeholder: 'Message #general',
        // The native defaults are black, unreadable on the dark composer.
        textColor: 0xfff6f6f7,
        placeholderColor: 0xffb9bbbe
      }));
      UIManager.createView(TAGS.picker, 'CVNEmojiPicker', rootTag, handlers('picker', PICKER_EVENTS, {
        style: {height: 0}
      }));
      UIManager.setChildren(TAGS.area, [TAGS.input]);
      UIManager.setChildren(TAGS.chat, [TAGS.area]);
      UIManager.setChildren(rootTag, [TAGS.chat, TAGS.picker]);
      log.ready();
    };
  });
})(this);
