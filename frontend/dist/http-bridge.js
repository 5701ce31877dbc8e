// The page's binding to the application core when it is served by the local
// bridge: one POST per operation, a state poll for the subscription, outside
// addresses through the bridge, and the stop request when the page goes away.
(function (global) {
  "use strict";

  var host = global.location && global.location.hostname;
  if (host !== "127.0.0.1" && host !== "localhost") return;
  // A binding provided by the window host takes precedence.
  if (global.host && global.host.desktop && global.host.desktop.App) return;

  var STATE_EVENT = "nvacars:state";
  var POLL_MS = 750;

  // Operations that answer with something other than the view state: the
  // page never shows their answer as one.
  var NOT_STATE = {
    GetPublicMapURL: true, GetLiveMapFlights: true, GetLiveMapFlightTrack: true, GetVATSIMControllers: true,
    GetFlightReplay: true, GetMapCapabilities: true, GenerateSupportPackage: true, OpenExternal: true, Shutdown: true,
  };

  // Polls started so far, and the poll from which on the next answer is
  // checked against what the operations answered meanwhile: an operation
  // answer applied after a newer poll would otherwise stay on screen until
  // the core changes again. The texts are the view states operations
  // answered since the last delivery; the page shows one of them or, where
  // it left the answer aside (the simulator refresh), the last delivery.
  var pollsStarted = 0;
  var deliverFromPoll = -1;
  var answeredTexts = [];

  function parseBody(text) {
    if (typeof text !== "string" || text === "") return null;
    try {
      return JSON.parse(text);
    } catch (err) {
      return null;
    }
  }

  function call(operation) {
    var args = Array.prototype.slice.call(arguments, 1);
    return global.fetch("/__nvacars/" + operation, {
      method: "POST",
      headers: { "Content-Type": "application/json" },
      credentials: "same-origin",
      body: JSON.stringify({ args: args }),
    }).then(function (response) {
      return response.text().then(function (text) {
        var body = parseBody(text);
        if (response.status < 200 || response.status > 299) {
          var message = body && typeof body.error === "string" && body.error !== ""
            ? body.error
            : "TAVIKTracker bridge returned HTTP " + response.status;
          throw new Error(message);
        }
        if (subscription && operation !== "GetState" && !NOT_STATE[operation] && body && typeof body === "object") {
          deliverFromPoll = pollsStarted;
          var answered = JSON.stringify(body);
          if (answeredTexts[answeredTexts.length - 1] !== answered) answeredTexts.push(answered);
        }
        return body;
      });
    });
  }

  function operation(name, shape) {
    return function () {
      var args = shape ? shape.apply(null, arguments) : [];
      return call.apply(null, [name].concat(args));
    };
  }

  function take(count) {
    return function () {
      return Array.prototype.slice.call(arguments, 0, count);
    };
  }

  var one = take(1);
  var two = take(2);
  var flag = function (value) { return [Boolean(value)]; };

  var App = {};
  [
    "GetState", "GetPublicMapURL", "GetLiveMapFlights", "GetMapCapabilities", "RestoreSession",
    "RecoverFlight", "Logout", "LoadMoreFlights", "LoadBids", "RefreshFlights", "RefreshDashboard",
    "RefreshRadio", "LoadDispatchWeather", "RetryPendingSync", "RefreshSimulatorStatus", "CancelFlight",
    "ForceStart", "ForceFinish", "CheckForUpdates", "InstallUpdate", "DismissUpdate", "TestNotification",
    "GenerateSupportPackage",
  ].forEach(function (name) { App[name] = operation(name); });
  App.GetVATSIMControllers = operation("GetVATSIMControllers", take(4));
  [
    "GetLiveMapFlightTrack", "GetFlightReplay", "SearchFlights", "SearchLiveFlights", "LoadLogbook",
    "BookLiveFlight", "CreateBid", "LoadAircraftOptions", "RemoveBid", "LoadCharterAircraft",
    "LoadSimBrief", "SaveSimBriefPilotID", "SetRemoteSimulatorSettings", "SetDiscordPresenceSettings",
    "SetPauseAtTODSettings", "SetNotificationSettings", "SubmitPIREP",
  ].forEach(function (name) { App[name] = operation(name, one); });
  App.Login = operation("Login", function (login, password, remember) {
    return [login, password, Boolean(remember)];
  });
  ["SaveBidAircraft", "TestRemoteSimulatorBridge", "StartFlight", "StartCharter", "ArmFlight", "ArmCharter",
    "DeclareDiversion"].forEach(function (name) { App[name] = operation(name, two); });
  ["SetAutoStartEnabled", "SetCloseToTrayEnabled", "SetAutoTrackStartEnabled"].forEach(function (name) {
    App[name] = operation(name, flag);
  });

  global.host = global.host || {};
  global.host.desktop = global.host.desktop || {};
  global.host.desktop.App = App;

  var subscription = null;

  function nothing() {}

  function EventsOn(name, callback) {
    if (name !== STATE_EVENT || typeof callback !== "function") return nothing;
    if (subscription) subscription.stop();
    var lastDelivered = "";
    var timer = null;
    var current = {
      stop: function () {
        if (timer !== null) global.clearInterval(timer);
        timer = null;
        if (subscription === current) subscription = null;
      },
    };
    // Whether the page may show something other than this text: the last
    // delivery, or a view state an operation answered since.
    function mayShowOther(text) {
      if (text !== lastDelivered) return true;
      for (var i = 0; i < answeredTexts.length; i++) if (answeredTexts[i] !== text) return true;
      return false;
    }

    function poll() {
      var id = pollsStarted++;
      App.GetState().then(function (state) {
        if (timer === null) return;
        var text = JSON.stringify(state);
        var afterOperation = deliverFromPoll >= 0 && id >= deliverFromPoll;
        var deliver = afterOperation ? mayShowOther(text) : text !== lastDelivered;
        if (afterOperation || deliver) {
          deliverFromPoll = -1;
          answeredTexts = [];
        }
        if (!deliver) return;
        lastDelivered = text;
        callback(state);
      }, nothing);
    }
    timer = global.setInterval(poll, POLL_MS);
    subscription = current;
    return current.stop;
  }

  function BrowserOpenURL(address) {
    return call("OpenExternal", address);
  }

  global.runtime = global.runtime || {};
  global.runtime.EventsOn = EventsOn;
  global.runtime.BrowserOpenURL = BrowserOpenURL;

  global.addEventListener("beforeunload", function () {
    try {
      global.navigator.sendBeacon("/__nvacars/Shutdown", "{\"args\":[]}");
    } catch (err) {
      // The program ends either way once the window closes.
    }
  });
})(typeof window !== "undefined" ? window : globalThis);
