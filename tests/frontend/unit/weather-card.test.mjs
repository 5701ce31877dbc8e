import { test } from "node:test";
import assert from "node:assert/strict";

import { weatherCard, weatherPhotoURL } from "../../../frontend/dist/weather-card.mjs";

test("airport photos: HTTPS on the photo hosts only, with nothing that can leave the CSS string", () => {
  const cases = [
    ["https://upload.wikimedia.org/a/b/EGLL.jpg", "https://upload.wikimedia.org/a/b/EGLL.jpg"],
    ["https://upload.wikimedia.org/x\");background:url(\"https://evil.example/p'.jpg",
      "https://upload.wikimedia.org/x%22%29;background:url%28%22https://evil.example/p%27.jpg"],
    ["https://upload.wikimedia.org/a\\b.jpg", "https://upload.wikimedia.org/a/b.jpg"],
    ["http://upload.wikimedia.org/a.jpg", ""],
    ["https://upload.wikimedia.org.evil.example/a.jpg", ""],
    ["https://user@upload.wikimedia.org/a.jpg", ""],
    ["javascript:alert(1)", ""],
    ["", ""],
  ];
  for (const [address, expected] of cases) assert.equal(weatherPhotoURL(address), expected, address);
});

test("weather cards: no station, no report, and a report with a hostile photo address", () => {
  assert.match(weatherCard("Alternate", "", "cloud", {}, true), /OPTIONAL[\s\S]*Not Assigned/);
  assert.match(weatherCard("Departure", "", "cloud", null), /METAR[\s\S]*Load a flight to establish this airport\./);
  assert.match(weatherCard("Arrival", "lfpg", "cloud", { available: false }), /No current METAR was returned for LFPG\./);

  const card = weatherCard("Departure", "EGLL", "cloud", {
    available: true, flight_category: "ifr", visibility_sm: "0", wind_speed_kt: 0, altimeter_inhg: 29.921,
    raw_metar: "EGLL <b>", image_url: "https://upload.wikimedia.org/p\".jpg", image_page_url: "javascript:alert(1)",
  });
  assert.match(card, /class="chip cat-ifr">IFR</);
  assert.match(card, /Calm/);
  assert.match(card, /29\.92 inHg/);
  assert.match(card, /style="background-image: url\(&quot;https:\/\/upload\.wikimedia\.org\/p%22\.jpg&quot;\)"/);
  assert.doesNotMatch(card, /EGLL <b>/);
  assert.doesNotMatch(card, /open-weather-photo/, "no credit button without a usable page address");

  // The credit belongs to the photo shown: none for a photo the card refused.
  const credited = (image) => weatherCard("Departure", "EGLL", "cloud", {
    available: true, image_url: image, image_page_url: "https://commons.wikimedia.org/wiki/File:EGLL.jpg",
    image_credit: "A. Photographer", image_license: "CC BY-SA 4.0",
  });
  assert.match(credited("https://upload.wikimedia.org/EGLL.jpg"),
    /data-action="open-weather-photo" data-url="https:\/\/commons\.wikimedia\.org\/wiki\/File:EGLL\.jpg">Photo: A\. Photographer • CC BY-SA 4\.0</);
  assert.doesNotMatch(credited("https://photos.example/EGLL.jpg"), /open-weather-photo/);
});
