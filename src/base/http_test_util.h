// Helpers shared by the HTTP client's and server's tests.
#pragma once

#include <string>
#include <utility>

#include "base/http_server.h"

namespace base::testing {

// A plain-text answer with this status and body.
inline HttpResponse Text(int status, std::string body) {
  HttpResponse r;
  r.status = status;
  r.body = std::move(body);
  r.contentType = "text/plain";
  return r;
}

}  // namespace base::testing
