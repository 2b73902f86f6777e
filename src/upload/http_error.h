// The error for an answer whose status lies outside 200..299.
#pragma once

#include <string>

#include "support/error.h"

namespace yorv {

struct HTTPError : Error::Detail {
  int StatusCode = 0;
  std::string Body;  // the whole answer body, bytes as received
};

// Text: "HTTP Error: status code <code>, body: <body>".
Error NewHTTPError(int statusCode, std::string body);

}  // namespace yorv
