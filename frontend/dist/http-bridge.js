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
        if (subscription && operation !== "GetState" && answersState(operation) && body && typeof body === "object") {
          deliverFromPoll = pollsStarted;
          var answered = JSON.stringify(body);
          if (answeredTexts[answeredTexts.length - 1] !== answered) answeredTexts.push(answered);
        }
        return body;
      });
    });
  }

  function take(count) {
    return function () {
      return Array.prototype.slice.call(arguments, 0, count);
    };
  }

  // How an operation passes its arguments on.
  var none = take(0);
  var one = take(1);
  var two = take(2);
  var four = take(4);
  var flag = function (value) { return [Boolean(value)]; };
  var login = function (name, password, remember) { return [name, password, Boolean(remember)]; };

  // What an operation answers: the view state, something else (never shown
  // as the state), or, for the bridge's own two, something else and no
  // operation of App (the address opener and the unload beacon call them).
  var STATE = "state";
  var OTHER = "other";
  var BRIDGE = "bridge";

  // Every operation the page can call, one per line as "Name: [shape,
  // answer],". The bridge's own table in the core names the same ones; a test
  // of the bridge reads this table and fails on any difference.
  var OPERATIONS = {
    GetState: [none, STATE],
    RestoreSession: [none, STATE],
    Login: [login, STATE],
    Logout: [none, STATE],
    RefreshDashboard: [none, STATE],
    SaveSimBriefPilotID: [one, STATE],
    SearchFlights: [one, STATE],
    LoadMoreFlights: [none, STATE],
    RefreshFlights: [none, STATE],
    LoadBids: [none, STATE],
    RemoveBid: [one, STATE],
    CreateBid: [one, STATE],
    SaveBidAircraft: [two, STATE],
    LoadCharterAircraft: [one, STATE],
    LoadAircraftOptions: [one, STATE],
    SearchLiveFlights: [one, STATE],
    BookLiveFlight: [one, STATE],
    StartFlight: [two, STATE],
    StartCharter: [two, STATE],
    ArmFlight: [two, STATE],
    ArmCharter: [two, STATE],
    CancelFlight: [none, STATE],
    ForceStart: [none, STATE],
    ForceFinish: [none, STATE],
    SubmitPIREP: [one, STATE],
    DeclareDiversion: [two, STATE],
    RetryPendingSync: [none, STATE],
    RecoverFlight: [none, STATE],
    LoadLogbook: [one, STATE],
    RefreshRadio: [none, STATE],
    LoadSimBrief: [one, STATE],
    LoadDispatchWeather: [none, STATE],
    GetLiveMapFlights: [none, OTHER],
    GetLiveMapFlightTrack: [one, OTHER],
    GetVATSIMControllers: [four, OTHER],
    GetFlightReplay: [one, OTHER],
    GetMapCapabilities: [none, OTHER],
    GetPublicMapURL: [none, OTHER],
    RefreshSimulatorStatus: [none, STATE],
    TestRemoteSimulatorBridge: [two, STATE],
    SetRemoteSimulatorSettings: [one, STATE],
    CheckForUpdates: [none, STATE],
    InstallUpdate: [none, STATE],
    DismissUpdate: [none, STATE],
    SetAutoStartEnabled: [flag, STATE],
    SetAutoTrackStartEnabled: [flag, STATE],
    SetPauseAtTODSettings: [one, STATE],
    SetCloseToTrayEnabled: [flag, STATE],
    SetDiscordPresenceSettings: [one, STATE],
    SetNotificationSettings: [one, STATE],
    TestNotification: [none, STATE],
    GenerateSupportPackage: [none, OTHER],
    OpenExternal: [one, BRIDGE],
    Shutdown: [none, BRIDGE],
  };

  // Whether the operation's answer is a view state the page may show.
  function answersState(name) {
    return !Object.prototype.hasOwnProperty.call(OPERATIONS, name) || OPERATIONS[name][1] === STATE;
  }

  function operation(name, shape) {
    return function () {
      return call.apply(null, [name].concat(shape.apply(null, arguments)));
    };
  }

  var App = {};
  Object.keys(OPERATIONS).forEach(function (name) {
    if (OPERATIONS[name][1] !== BRIDGE) App[name] = operation(name, OPERATIONS[name][0]);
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
