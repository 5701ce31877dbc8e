// Addresses outside the program and the Discord application id, in one place so
// that a build for another airline or a test build changes them here only.
// The Discord id matches the core's brand constant.

export const buildSettings = Object.freeze({
  airlineSiteURL: "https://marvessa.example",
  brandTagline: "Flight tracking for Marvessa VA pilots",
  radioStationURL: "https://radio.marvessa.example",
  discordApplicationID: "1389716235104829440",
  vatsimPilotSiteURL: "https://my.vatsim.net",
  ivaoFlightPlanURL: "https://fpl.ivao.aero",
  simbriefDispatchURL: "https://dispatch.simbrief.com",
  aviationWeatherURL: "https://aviationweather.gov",
  osmTileURL: "https://tile.openstreetmap.org",
  osmCopyrightURL: "https://www.openstreetmap.org/copyright",
});
