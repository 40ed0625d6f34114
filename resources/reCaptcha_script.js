// Injected at document start into the CAPTCHA sheet's main frame. The two
// placeholders are replaced by script string literals before injection.
// Reports to the native handler "reCaptcha": ["didLoad"] once the widget is
// shown, ["didSolve", token] and ["didExpire"].
(function () {
  var siteKey = RECAPTCHA_SITE_KEY;
  var theme = RECAPTCHA_THEME;

  function post(body) {
    window.webkit.messageHandlers.reCaptcha.postMessage(body);
  }

  window.corvaneCaptchaLoaded = function () {
    var container = document.createElement('div');
    container.id = 'corvane-captcha';
    document.body.appendChild(container);
    grecaptcha.render(container, {
      sitekey: siteKey,
      theme: theme,
      callback: function (token) {
        post(['didSolve', String(token)]);
      },
      'expired-callback': function () {
        post(['didExpire']);
      }
    });
    post(['didLoad']);
  };

  document.addEventListener('DOMContentLoaded', function () {
    var api = document.createElement('script');
    api.src = 'https://www.google.com/recaptcha/api.js?onload=corvaneCaptchaLoaded&render=explicit';
    api.async = true;
    document.head.appendChild(api);
  });
})();
