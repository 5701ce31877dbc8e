// The schedule search and the bids.
#include "fake-airline/fake_airline_testing.h"

#include <set>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/synthetic_flight.h"

namespace fakeairline::testing {
namespace {

using ::testing::HasSubstr;

// Follows has_more from page 1 to the end and collects the ids on the way, which shows that the
// pages neither overlap nor leave gaps. Filters, sorting and the logbook's paging are checked
// afterwards.
TEST_F(FakeAirlineTest, SearchPagesThroughTheWholeSchedule) {
  signIn();
  Answer first = get("/flights/search?page=1&per_page=50");
  ASSERT_EQ(first.status, 200);
  const int64_t total = first.json["total"];
  // More than 100 flights means at least three pages of 50, so a middle page is covered as well as
  // the first and last.
  ASSERT_GT(total, 100);
  std::set<std::string> ids;
  int64_t page = 1;
  for (;; ++page) {
    Answer a = get("/flights/search?page=" + std::to_string(page) + "&per_page=50");
    ASSERT_EQ(a.status, 200);
    EXPECT_EQ(a.json["page"], page);
    EXPECT_EQ(a.json["per_page"], 50);
    EXPECT_EQ(a.json["total"], total);
    // insert reports false for an id already in the set, so a flight that turns up on two pages
    // fails here.
    for (const Value& f : a.json["flights"]) EXPECT_TRUE(ids.insert(f["id"].get<std::string>()).second);
    const bool more = a.json["has_more"];
    // With 120 flights, page 2 expects more (100 < 120) and page 3 does not (150 < 120).
    EXPECT_EQ(more, page * 50 < total);
    if (!more) break;
  }
  EXPECT_EQ(static_cast<int64_t>(ids.size()), total);
  // Rounds up: 120 flights give 169 / 50 = 3 pages, and an exact 150 gives 199 / 50 = 3 as well.
  EXPECT_EQ(page, (total + 49) / 50);
  // One page beyond the end must be an empty list, not an error, because the service clamps the
  // range to the total.
  Answer past = get("/flights/search?page=" + std::to_string(page + 1) + "&per_page=50");
  EXPECT_TRUE(past.json["flights"].empty());
  EXPECT_FALSE(past.json["has_more"]);

  // Filters: a departure and a free text, sorted by distance.
  Answer munich = get("/flights/search?departure=EDDF&page=1&per_page=100&query=munich&sort=distance");
  ASSERT_EQ(munich.status, 200);
  // Without at least one result the loop below would pass without checking anything. The text is
  // no airport code, so the EDDM flights have to be found through the airport's name.
  ASSERT_GE(munich.json["flights"].size(), 1u);
  for (const Value& f : munich.json["flights"]) {
    EXPECT_EQ(f["departure"], "EDDF");
    EXPECT_EQ(f["arrival"], "EDDM");
  }
  Answer longHaul = get("/flights/search?distance=long&page=1&per_page=100&sort=distance");
  // Starts below any real distance, so the first row passes and each later row is compared with
  // the one before it. The 3000 limit is strict because exactly 3000 NM counts as medium.
  double previous = 0;
  for (const Value& f : longHaul.json["flights"]) {
    EXPECT_GT(f["distance_nm"].get<double>(), 3000);
    EXPECT_GE(f["distance_nm"].get<double>(), previous);
    previous = f["distance_nm"];
  }

  Answer logbook = get("/logbook?page=2&per_page=10");
  ASSERT_EQ(logbook.status, 200);
  // A full second page of ten with more to follow requires over 20 logbook entries in the test
  // data.
  EXPECT_EQ(logbook.json["entries"].size(), 10u);
  EXPECT_TRUE(logbook.json["has_more"]);
  const int64_t entries = logbook.json["total"];
  // The four status counts must add up to the total, so no entry may be missing from them or
  // counted twice.
  EXPECT_EQ(entries, logbook.json["stats"]["accepted"].get<int64_t>() +
                         logbook.json["stats"]["pending"].get<int64_t>() +
                         logbook.json["stats"]["rejected"].get<int64_t>() +
                         logbook.json["stats"]["cancelled"].get<int64_t>());
}

// Works through one changing set of bids, so the order of the steps matters: the positions and
// counts checked later depend on what the earlier requests added or removed.
TEST_F(FakeAirlineTest, BidsWithAndWithoutAircraft) {
  signIn();
  Answer bids = get("/flights/bids");
  // Has to be an ASSERT, since the entries are read by position below. The references taken there
  // point into bids, which must stay alive and unchanged.
  ASSERT_EQ(bids.json["flights"].size(), 4u);
  const Value& withAircraft = bids.json["flights"][0];
  EXPECT_EQ(withAircraft["bid_id"], "501");
  EXPECT_EQ(withAircraft["source"], "bid");
  EXPECT_EQ(withAircraft["departure"], support::SyntheticDepartureAirport().ICAO);
  EXPECT_EQ(withAircraft["arrival"], support::SyntheticArrivalAirport().ICAO);
  EXPECT_EQ(withAircraft["aircraft_id"], "101");
  EXPECT_EQ(withAircraft["website_aircraft_registration"], "D-AMVA");
  EXPECT_EQ(withAircraft["website_aircraft_valid"], true);
  const Value& withoutAircraft = bids.json["flights"][1];
  EXPECT_EQ(withoutAircraft["aircraft_id"], "");
  EXPECT_EQ(withoutAircraft["website_aircraft_id"], "");
  // The flag has three states: null with no web site aircraft assigned, false for one parked
  // elsewhere, and true for one that fits.
  EXPECT_TRUE(withoutAircraft["website_aircraft_valid"].is_null());
  // Two bids whose aircraft was assigned on the web site only.
  const Value& parkedElsewhere = bids.json["flights"][2];
  EXPECT_EQ(parkedElsewhere["aircraft_id"], "");
  EXPECT_NE(parkedElsewhere["website_aircraft_id"], "");
  EXPECT_EQ(parkedElsewhere["website_aircraft_valid"], false);
  EXPECT_THAT(parkedElsewhere["website_aircraft_warning"].get<std::string>(), HasSubstr("parked at"));
  const Value& parkedAtDeparture = bids.json["flights"][3];
  EXPECT_EQ(parkedAtDeparture["aircraft_id"], "");
  EXPECT_NE(parkedAtDeparture["website_aircraft_id"], "");
  EXPECT_EQ(parkedAtDeparture["website_aircraft_valid"], true);

  // The aircraft that fit the bid without one, then that one saved to it.
  const std::string flightID = withoutAircraft["id"];
  // Asks by the flight's id, whereas the PUT requests below name the same entry by its bid id,
  // 502.
  Answer fitting = get("/flights/" + flightID + "/aircraft");
  ASSERT_EQ(fitting.status, 200);
  // Guards the [0] access below and keeps the loop from passing on an empty list.
  ASSERT_FALSE(fitting.json["aircraft"].empty());
  for (const Value& a : fitting.json["aircraft"]) {
    EXPECT_EQ(a["icao"], withoutAircraft["aircraft_type"]);
    EXPECT_EQ(a["airport"], withoutAircraft["departure"]);
  }
  const std::string aircraftID = fitting.json["aircraft"][0]["id"];
  EXPECT_EQ(send("PUT", "/flights/bids/502/aircraft", base::json::Dump(Value{{"aircraft_id", "125"}}), token_)
                .status,
            422);  // another type
  EXPECT_EQ(
      send("PUT", "/flights/bids/502/aircraft", base::json::Dump(Value{{"aircraft_id", 125}}), token_).status,
      422);  // a number, not an id text
  EXPECT_EQ(
      send("PUT", "/flights/bids/502/aircraft", base::json::Dump(Value{{"aircraft_id", aircraftID}}), token_)
          .status,
      200);
  // Reads the list again, so the check covers the stored bid and not just the status of the PUT.
  EXPECT_EQ(get("/flights/bids").json["flights"][1]["aircraft_id"], aircraftID);

  // Creating and removing bids.
  Answer search = get("/flights/search?arrival=OMDB&page=1&per_page=10");
  // This flight must not be among the bids already, or the first POST would answer 409 instead of
  // 201.
  const std::string newFlight = search.json["flights"][0]["id"];
  Answer created = post("/flights/bids", Value{{"flight_id", newFlight}});
  ASSERT_EQ(created.status, 201) << created.body;
  EXPECT_EQ(created.json["created"], true);
  EXPECT_EQ(created.json["flight_id"], newFlight);
  // Three different refusals: a flight already bid on, a malformed id, and a well-formed id that
  // names no flight. The count of five afterwards shows that none of them added a bid.
  EXPECT_EQ(post("/flights/bids", Value{{"flight_id", newFlight}}).status, 409);
  EXPECT_EQ(post("/flights/bids", Value{{"flight_id", "12a"}}).status, 422);
  EXPECT_EQ(post("/flights/bids", Value{{"flight_id", "424242"}}).status, 404);
  EXPECT_EQ(get("/flights/bids").json["flights"].size(), 5u);
  const std::string bidID = created.json["bid_id"];
  EXPECT_EQ(send("DELETE", "/flights/bids/" + bidID, "", token_).status, 200);
  // Deleting the same bid again must give 404, which shows that the first request really removed
  // it.
  EXPECT_EQ(send("DELETE", "/flights/bids/" + bidID, "", token_).status, 404);
  EXPECT_EQ(get("/flights/bids").json["flights"].size(), 4u);

  // A real-world flight booked into the bids.
  Answer live = get("/live-flights?arrival=EDDM&departure=EDDF");
  ASSERT_FALSE(live.json["flights"].empty());
  // The live search isn't paged, so the total has to equal the number of rows returned.
  EXPECT_EQ(live.json["total"], live.json["flights"].size());
  Answer booked = post("/live-flights/book", Value{{"flight_id", live.json["flights"][0]["id"]}});
  ASSERT_EQ(booked.status, 201) << booked.body;
  // Held by value on purpose: get returns a temporary, and a reference into its JSON would dangle
  // after this statement.
  const Value myFlights = get("/flights/bids").json["flights"];
  // New bids are appended and listed in stored order, so the flight just booked is the last one.
  EXPECT_EQ(myFlights.back()["id"], booked.json["flight_id"]);
  EXPECT_EQ(myFlights.back()["callsign"], live.json["flights"][0]["callsign"]);
}

}  // namespace
}  // namespace fakeairline::testing
