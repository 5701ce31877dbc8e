// The wire format on its own: one table of request forms, each read whole
// and in pieces, with what nginx 1.22 answers the same bytes (measured: the
// rows were sent to it on loopback, in front of a backend that echoes the
// body). Where the two differ, the row says why ours is as it is.
#include "base/http_wire.h"
#include "base/http_wire_test_util.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace base::http_wire {
namespace {

using namespace std::string_literals;
using testing::ReadRequest;
using testing::Reading;

// Runs request bytes through ReadRequest, which drives the head scanner, the head parser, the
// framing and the body reader in turn and returns one Reading to compare. The table test checks
// the status, and the body of an accepted request, then reads the same bytes again in small pieces
// and expects the same Reading. The later tests pin what a status alone does not show: the bytes
// left for the next request, where chunk data stops, how many bytes were examined and when a
// missing Host matters. Two checks go below ReadRequest and call ChunkedBody or HeadScanner
// directly. No state passes from one reading to another.
constexpr int kWaits = 0;  // no answer yet: the request has not ended

// Zero times gives an empty string. Used for inputs too long to write out, such as 1000 empty
// lines (2000 bytes) or 5000 small chunks (50,000 bytes).
std::string repeated(std::string_view piece, size_t times) {
  std::string out;
  for (size_t i = 0; i < times; ++i) out += piece;
  return out;
}

// Turns the fields into plain strings that a failed comparison can print. Order, repeated fields
// and the case of names are kept, so a piecewise reading that lost, merged or reordered a field
// would show.
std::vector<std::string> fieldsOf(const RequestHead& head) {
  std::vector<std::string> out;
  for (const auto& f : head.headers) out.push_back(f.name + ": " + f.value);
  return out;
}

// Whole and piecewise readings are one answer.
void expectSameReading(const Reading& a, const Reading& b, const std::string& what) {
  // The steps of the two readings are left out on purpose: they count work, not the answer, and
  // WorkIsLinearInTheBytes bounds them. Expectations rather than assertions let one failing row
  // report each part that differs.
  EXPECT_EQ(a.status, b.status) << what;
  EXPECT_EQ(a.refusal, b.refusal) << what;
  EXPECT_EQ(a.head.method, b.head.method) << what;
  EXPECT_EQ(a.head.target, b.head.target) << what;
  EXPECT_EQ(a.head.http10, b.head.http10) << what;
  EXPECT_EQ(fieldsOf(a.head), fieldsOf(b.head)) << what;
  // Compared for refused and unfinished requests as well: the data delivered before a fault or a
  // wait must not depend on how the bytes were cut.
  EXPECT_EQ(a.body, b.body) << what;
  // ReadRequest fills rest on status 200 alone, joining what is still buffered with what was not
  // yet fed, so the value is the same for each piece size.
  EXPECT_EQ(a.rest, b.rest) << what;
}

constexpr const char* kFlood =
    "the empty lines would cost the event thread and the heads' budget for nothing: a client sends one at most";
// For rows where chunked is missing at the end of the codings, or is not quite the token, as in
// xchunked or the quoted form. "gzip, chunked" is the contrast: there chunked is last and stands
// once, so the body's end is known and the answer is 501.
constexpr const char* kChunkedNotLast =
    "without chunked last the body's end is not known: RFC 9112 6.3 asks for 400 and a close, whatever the coding";
// Holds for size lines, data ends and trailers. The request head is more lenient: the row "bare LF
// line ends" is accepted.
constexpr const char* kCRLFOnly =
    "inside the chunked framing only CR LF ends a line: a reader that wants CR LF would frame the next bytes otherwise";
// An extension of the right form is checked and then dropped, so "5;name=value" still reads five
// bytes of data, while "5;" and "5;a@b" are refused.
constexpr const char* kExtensionForm = "an extension is checked against its form: bytes that are not one mean the framing is off";
// Without this check the row with "GET /x HTTP/1.1" after the last chunk would swallow a request
// line as if it were a trailer.
constexpr const char* kTrailerIsAField = "a trailer is a field: a line that is not one means the body's end is read two ways";

// Runs with the default ReadLimits: a head of up to 64 KiB, a body of up to 1 MiB, and Host
// required. Rows about length and Host depend on these values.
TEST(HttpWireTest, RequestFormsBesideNginx) {
  // Stops before the blank line, so a row can add its own fields and must end the head itself. The
  // string chunked below does include the blank line, so what a row appends to it starts at the
  // first chunk size.
  const std::string post = "POST / HTTP/1.1\r\nHost: x\r\n";
  const std::string chunked = post + "Transfer-Encoding: chunked\r\n\r\n";
  struct Case {
    const char* name;
    // A std::string, not a C string, because one row holds a NUL inside a value. The s suffix on
    // the literals keeps their full length; without it that row would end at the NUL.
    std::string wire;
    int status;        // ours (kWaits: still reading)
    const char* body;  // the body read, for an accepted request
    int nginx;
    const char* whyNot;  // where ours differs from nginx's
  };
  // Some rows sit at a numeric edge. Content-Length 2000000 is well formed but above 1048576,
  // hence 413. The size 10000000000000000 in hexadecimal is 2^64 and does not fit, hence 400,
  // while twenty digits that are mostly leading zeros still mean 5. The size ffffffffffffffff
  // fits, so the 12 bytes after its line, "hello" through the final line end, are all taken as
  // data and the reading waits for more.
  const Case cases[] = {
      {"one empty line before the request", "\r\nGET / HTTP/1.1\r\nHost: x\r\n\r\n"s,
       200, "", 200, ""},
      {"four empty lines, one a bare LF", "\r\n\n\r\n\r\nGET / HTTP/1.1\r\nHost: x\r\n\r\n"s,
       200, "", 200, ""},
      {"five empty lines", "\r\n\r\n\r\n\r\n\r\nGET / HTTP/1.1\r\nHost: x\r\n\r\n"s,
       400, "", 200, kFlood},
      {"a flood of empty lines", repeated("\r\n", 1000) + "GET / HTTP/1.1\r\nHost: x\r\n\r\n",
       400, "", 200, kFlood},
      {"bare LF line ends", "GET / HTTP/1.1\nHost: x\n\n"s,
       200, "", 200, ""},
      {"two blanks after the method", "GET  / HTTP/1.1\r\nHost: x\r\n\r\n"s,
       400, "", 200,
       "one blank between method, target and version: a reader that splits at every blank sees another target"},
      {"tab in the target", "GET /a\tb HTTP/1.1\r\nHost: x\r\n\r\n"s,
       400, "", 400, ""},
      {"CR in the target", "GET /a\rb HTTP/1.1\r\nHost: x\r\n\r\n"s,
       400, "", 400, ""},
      {"HTTP/1.2", "GET / HTTP/1.2\r\nHost: x\r\n\r\n"s,
       400, "", 200, "only HTTP/1.0 and 1.1 exist, and no client of ours sends another"},
      {"lower-case version", "GET / http/1.1\r\nHost: x\r\n\r\n"s,
       400, "", 400, ""},
      {"folded field", "GET / HTTP/1.1\r\nHost: x\r\nX-A: 1\r\n 2\r\n\r\n"s,
       400, "", 400, ""},
      {"blank before the colon", "GET / HTTP/1.1\r\nHost : x\r\n\r\n"s,
       400, "", 400, ""},
      {"name not a token", "GET / HTTP/1.1\r\nHost: x\r\nX@: 1\r\n\r\n"s,
       400, "", 200, "nginx drops the field; a field that a reader behind us might keep is refused, not dropped"},
      {"line without a colon", "GET / HTTP/1.1\r\nHost: x\r\nX-A\r\n\r\n"s,
       400, "", 200,
       "nginx drops the line; a line that a reader behind us might read as a field is refused, not dropped"},
      {"empty name", "GET / HTTP/1.1\r\nHost: x\r\n: 1\r\n\r\n"s,
       400, "", 400, ""},
      {"NUL in a value", "GET / HTTP/1.1\r\nHost: x\r\nX-A: a\0b\r\n\r\n"s,
       400, "", 400, ""},
      {"bare CR in a value", "GET / HTTP/1.1\r\nHost: x\r\nX-A: a\rb\r\n\r\n"s,
       400, "", 400, ""},
      {"two Host fields", "GET / HTTP/1.1\r\nHost: x\r\nHost: y\r\n\r\n"s,
       400, "", 400, ""},
      {"no Host in HTTP/1.1", "GET / HTTP/1.1\r\n\r\n"s,
       400, "", 400, ""},
      {"no Host in HTTP/1.0", "GET / HTTP/1.0\r\n\r\n"s,
       200, "", 200, ""},
      {"a length", post + "Content-Length: 5\r\n\r\nhello",
       200, "hello", 200, ""},
      {"two equal lengths", post + "Content-Length: 5\r\nContent-Length: 5\r\n\r\nhello",
       200, "hello", 400, "equal values are one length (RFC 9110 8.6 lets a recipient take them as one)"},
      {"two different lengths", post + "Content-Length: 5\r\nContent-Length: 6\r\n\r\nhello!",
       400, "", 400, ""},
      {"a list of lengths", post + "Content-Length: 5, 5\r\n\r\nhello",
       400, "", 400, ""},
      {"a signed length", post + "Content-Length: +5\r\n\r\nhello",
       400, "", 400, ""},
      {"a length of 20 digits", post + "Content-Length: 10000000000000000000\r\n\r\n",
       400, "", 400, ""},
      {"a length beyond the limit", post + "Content-Length: 2000000\r\n\r\n",
       413, "", 413, ""},
      {"chunked", chunked + "5\r\nhello\r\n0\r\n\r\n",
       200, "hello", 200, ""},
      {"chunked in capitals", post + "Transfer-Encoding: CHUNKED\r\n\r\n5\r\nhello\r\n0\r\n\r\n",
       200, "hello", 200, ""},
      {"chunked after a tab", post + "Transfer-Encoding:\tchunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n",
       200, "hello", 501, "HTAB is a blank around a value as SP is (RFC 9110 5.5)"},
      {"chunked with a blank after it", post + "Transfer-Encoding: chunked \r\n\r\n5\r\nhello\r\n0\r\n\r\n",
       200, "hello", 200, ""},
      {"chunked, then identity in a second field",
       post + "Transfer-Encoding: chunked\r\nTransfer-Encoding: identity\r\n\r\n5\r\nhello\r\n0\r\n\r\n",
       400, "", 400, ""},
      {"chunked, identity in one field", post + "Transfer-Encoding: chunked, identity\r\n\r\n5\r\nhello\r\n0\r\n\r\n",
       400, "", 501, kChunkedNotLast},
      {"chunked in two fields",
       post + "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n",
       400, "", 400, ""},
      {"chunked twice in one field", post + "Transfer-Encoding: chunked, chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n",
       400, "", 501, "chunked twice is a framing fault, not an unknown coding"},
      {"gzip alone", post + "Transfer-Encoding: gzip\r\n\r\nhello",
       400, "", 501, kChunkedNotLast},
      {"gzip, then chunked", post + "Transfer-Encoding: gzip, chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n",
       501, "", 501, ""},
      {"xchunked", post + "Transfer-Encoding: xchunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n",
       400, "", 501, kChunkedNotLast},
      {"empty Transfer-Encoding", post + "Transfer-Encoding: \r\n\r\n",
       400, "", 501, kChunkedNotLast},
      {"Transfer-Encoding with a blank before the colon",
       post + "Transfer-Encoding : chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n",
       400, "", 400, ""},
      {"chunked in a lower-case field", post + "transfer-encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n",
       200, "hello", 200, ""},
      {"chunked after a vertical tab", post + "Transfer-Encoding:\vchunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n",
       400, "", 501, kChunkedNotLast},
      {"chunked in quotes", post + "Transfer-Encoding: \"chunked\"\r\n\r\n5\r\nhello\r\n0\r\n\r\n",
       400, "", 501, kChunkedNotLast},
      {"chunked folded onto a second line", post + "Transfer-Encoding:\r\n chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n",
       400, "", 400, ""},
      {"chunked, then an unknown coding in a second field",
       post + "Transfer-Encoding: chunked\r\nTransfer-Encoding: cow\r\n\r\n5\r\nhello\r\n0\r\n\r\n",
       400, "", 400, ""},
      {"chunked after a field ended by a bare LF",
       post + "X-A: 1\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n",
       200, "hello", 200, ""},
      {"length and chunked", post + "Content-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n",
       400, "", 400, ""},
      {"chunked in HTTP/1.0", "POST / HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n"s,
       400, "", 400, ""},
      {"chunked in HTTP/1.0, kept alive",
       "POST / HTTP/1.0\r\nConnection: keep-alive\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n"s,
       400, "", 400, ""},
      {"upper-case hex size", chunked + "A\r\n0123456789\r\n0\r\n\r\n",
       200, "0123456789", 200, ""},
      {"leading zeros in the size", chunked + "00000000000000000005\r\nhello\r\n0\r\n\r\n",
       200, "hello", 200, ""},
      {"17 significant digits", chunked + "10000000000000000\r\nhello\r\n0\r\n\r\n",
       400, "", 400, ""},
      {"the largest 64-bit size", chunked + "ffffffffffffffff\r\nhello\r\n0\r\n\r\n",
       kWaits, "", 400, "a size that fits 64 bits is read as any other: the data up to the body limit, then 413"},
      {"empty size line", chunked + "\r\nhello\r\n0\r\n\r\n",
       400, "", 400, ""},
      {"signed size", chunked + "+5\r\nhello\r\n0\r\n\r\n",
       400, "", 400, ""},
      {"size with 0x", chunked + "0x5\r\nhello\r\n0\r\n\r\n",
       400, "", 400, ""},
      {"blank before the size", chunked + " 5\r\nhello\r\n0\r\n\r\n",
       400, "", 400, ""},
      {"blank after the size", chunked + "5 \r\nhello\r\n0\r\n\r\n",
       200, "hello", 200, ""},
      {"bare LF after the size", chunked + "5\nhello\r\n0\r\n\r\n",
       400, "", 200, kCRLFOnly},
      {"data longer than its size", chunked + "5\r\nhelloXY\r\n0\r\n\r\n",
       400, "", 400, ""},
      {"data shorter than its size", chunked + "5\r\nhel\r\n0\r\n\r\n",
       400, "", 400, ""},
      {"bare LF after the data", chunked + "5\r\nhello\n0\r\n\r\n",
       400, "", 200, kCRLFOnly},
      {"bare CR after the data", chunked + "5\r\nhello\r0\r\n\r\n",
       400, "", 400, ""},
      {"an extension", chunked + "5;name=value\r\nhello\r\n0\r\n\r\n",
       200, "hello", 200, ""},
      {"a quoted extension", chunked + "5;n=\"a b;c\\\"\"\r\nhello\r\n0\r\n\r\n",
       200, "hello", 200, ""},
      {"blanks around an extension", chunked + "5 ; n = v\r\nhello\r\n0\r\n\r\n",
       200, "hello", 200, ""},
      {"an extension without a name", chunked + "5;\r\nhello\r\n0\r\n\r\n",
       400, "", 200, kExtensionForm},
      {"an extension that is not a token", chunked + "5;a@b\r\nhello\r\n0\r\n\r\n",
       400, "", 200, kExtensionForm},
      {"an unterminated quote", chunked + "5;n=\"abc\r\nhello\r\n0\r\n\r\n",
       400, "", 200, kExtensionForm},
      {"a bare CR in an extension", chunked + "5;n=a\rb\r\nhello\r\n0\r\n\r\n",
       400, "", 400, ""},
      {"a bare LF in an extension", chunked + "5;n=a\nb\r\nhello\r\n0\r\n\r\n",
       400, "", 400, ""},
      {"the last chunk with an extension", chunked + "5\r\nhello\r\n0;n=v\r\n\r\n",
       200, "hello", 200, ""},
      {"a trailer field", chunked + "5\r\nhello\r\n0\r\nX-T: 1\r\n\r\n",
       200, "hello", 200, ""},
      {"a trailer without a colon", chunked + "5\r\nhello\r\n0\r\nGET /x HTTP/1.1\r\n\r\n",
       400, "", 200, kTrailerIsAField},
      {"a folded trailer", chunked + "5\r\nhello\r\n0\r\nX-T: 1\r\n 2\r\n\r\n",
       400, "", 200, kTrailerIsAField},
      {"a bare LF after a trailer", chunked + "5\r\nhello\r\n0\r\nX-T: 1\n\r\n",
       400, "", 200, kCRLFOnly},
      {"a bare LF ending the trailers", chunked + "5\r\nhello\r\n0\r\n\n",
       400, "", 200, kCRLFOnly},
      {"a request after the last chunk", chunked + "5\r\nhello\r\n0\r\n\r\nGET /next HTTP/1.1\r\nHost: x\r\n\r\n",
       200, "hello", 200, ""},
      {"no blank line after the last chunk", chunked + "5\r\nhello\r\n0\r\n",
       kWaits, "", kWaits, ""},
      {"a body cut short", chunked + "5\r\nhel",
       kWaits, "", kWaits, ""},

  };
  for (const auto& c : cases) {
    // The reading in one piece is the reference for the piecewise ones below.
    const Reading whole = ReadRequest(c.wire, 0);
    EXPECT_EQ(whole.status, c.status) << c.name << ": " << whole.refusal;
    // Other outcomes may already hold data: "data longer than its size" delivers "hello" before
    // the fault is found, so the empty body in such a row is not an expectation.
    if (c.status == 200) {
      EXPECT_EQ(whole.body, c.body) << c.name;
    }
    // The table keeps its word: a row that differs from nginx says why.
    EXPECT_EQ(c.status == c.nginx, std::string_view(c.whyNot).empty()) << c.name;
    // Pieces of one byte part each CR from its LF, which tests the state kept between calls.
    // Larger pieces can end one line and begin the next in the same call.
    for (size_t piece : {1, 2, 7}) {
      expectSameReading(whole, ReadRequest(c.wire, piece), std::string(c.name) + " in pieces of " + std::to_string(piece));
    }
  }
}

TEST(HttpWireTest, WhatFollowsARequestIsLeftForTheNext) {
  const std::string next = "GET /next HTTP/1.1\r\nHost: x\r\n\r\n";
  // One request for each way a body ends: no body, a counted length, and a last chunk followed by
  // a trailer.
  const std::string requests[] = {
      "GET / HTTP/1.1\r\nHost: x\r\n\r\n",
      "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello",
      "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\nX-T: 1\r\n\r\n",
  };
  for (const std::string& request : requests) {
    // The sizes put the cut in different places. The Content-Length request is 52 bytes, so in
    // pieces of 3 its last piece ends at byte 54 and "GE" of the next request is already buffered.
    // In pieces of 1 nothing of the next request has been fed.
    for (size_t piece : {0, 1, 3}) {
      const Reading r = ReadRequest(request + next, piece);
      EXPECT_EQ(r.status, 200) << request;
      EXPECT_EQ(r.rest, next) << request << " in pieces of " << piece;
    }
  }
}

// A chunk's data is exactly its size: bytes beyond it are a fault of the
// framing, never dropped on the way to the next chunk.
TEST(HttpWireTest, ChunkDataNeverRunsPastItsSize) {
  // Each wire starts at the chunk size, as Feed takes the body without the head. A reader that
  // skipped to the next line end after the data would accept the first of these and lose the X.
  const char* overruns[] = {
      "5\r\nhelloX\r\n0\r\n\r\n",
      "5\r\nhello0\r\n\r\n",         // the last chunk right behind the data
      "5\r\nhello 3\r\nabc\r\n0\r\n\r\n",
      "5\r\nhello\r\r\n0\r\n\r\n",
  };
  for (const char* wire : overruns) {
    // Size line and data take 8 bytes, so in pieces of 4 the overrun begins a piece of its own. 64
    // is longer than these wires and hands each over at once.
    for (size_t piece : {1, 4, 64}) {
      // Made anew for each piece size, since a ChunkedBody remembers its place in the body and,
      // once ended, its outcome.
      ChunkedBody chunked;
      std::string body;
      std::string in;
      int status = 0;
      // Stops at the first status other than 0. The min is needed because remove_prefix beyond the
      // view's size is undefined, whereas substr shortens its count by itself.
      for (std::string_view rest = wire; status == 0 && !rest.empty(); rest.remove_prefix(std::min(piece, rest.size()))) {
        in.append(rest.substr(0, piece));
        // Feed removes what it uses from in, so the next piece is appended to whatever it left.
        // The limit is far above these few bytes, which rules out a 413.
        status = chunked.Feed(in, body, 1 << 20);
      }
      EXPECT_EQ(status, 400) << wire << " in pieces of " << piece;
      // The five announced bytes are delivered before the fault shows, and nothing behind them
      // joins the body.
      EXPECT_EQ(body, "hello") << wire;
    }
  }
}

// The work grows with the bytes, however they come: a long head or many
// small chunks dripped one byte at a time cost what they cost in one piece.
TEST(HttpWireTest, WorkIsLinearInTheBytes) {
  // About 60,000 bytes, below the 65,536 allowed for a head, so the request is still accepted.
  const std::string longHead = "GET / HTTP/1.1\r\nHost: x\r\nX-Long: " + std::string(60000, 'a') + "\r\n\r\n";
  // The 4000 zeros are one size line with the value 0, kept under the 4096 bytes a line may have.
  // Searching it from its start at each new byte would take about 8 million steps, against a wire
  // of some 54,000 bytes.
  const std::string manyChunks = "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n" +
                                 repeated("1;e=v\r\na\r\n", 5000) + std::string(4000, '0') + "\r\n\r\n";
  for (const std::string& wire : {longHead, manyChunks}) {
    for (size_t piece : {0, 1, 1000}) {
      const Reading r = ReadRequest(wire, piece);
      EXPECT_EQ(r.status, 200);
      // The factor of two leaves room for a byte that is both examined and copied into a gathered
      // line. Rescanning the long head at every byte would take about 1.8 billion steps, far
      // beyond the bound of roughly 120,000.
      EXPECT_LE(r.steps, 2 * wire.size()) << "in pieces of " << piece;
    }
  }

  // A flood of line feeds before any request line is turned away after a
  // few, without looking at the rest.
  HeadScanner scanner;
  const std::string flood(64 << 10, '\n');
  EXPECT_EQ(scanner.Scan(flood), HeadScanner::Status::kTooManyEmptyLines);
  // Four empty lines are passed over and the fifth decides, so at most 5 of the 65,536 bytes may
  // be looked at.
  EXPECT_LE(scanner.StepsForTesting(), size_t{HeadScanner::kMaxLeadingEmptyLines + 1});
}

TEST(HttpWireTest, HostIsRequiredOnlyWhereTheServerAsks) {
  const std::string noHost = "GET / HTTP/1.1\r\n\r\n";
  // Checks the text as well as the refusal, so that a 400 for some other reason does not pass. The
  // same bytes are accepted on the next line, where only requireHost differs.
  EXPECT_EQ(ReadRequest(noHost, 0, {.requireHost = true}).refusal, "missing Host header");
  EXPECT_EQ(ReadRequest(noHost, 0, {.requireHost = false}).status, 200);
  // A second Host is refused everywhere.
  EXPECT_EQ(ReadRequest("GET / HTTP/1.1\r\nHost: a\r\nhost: a\r\n\r\n", 0, {.requireHost = false}).refusal,
            "duplicate Host header");
}

}  // namespace
}  // namespace base::http_wire
