// The error for an answer whose status lies outside 200..299.
#pragma once

#include <cstdint>
#include <string>

#include "support/error.h"

namespace yorv {

struct HTTPError : Error::Detail {
  int StatusCode = 0;
  std::string Body;         // the answer body as received, or its first part
  uint64_t BodyLength = 0;  // the whole body's length
};

// Text: "HTTP Error: status code <code>, body: <body>"; when `body` is only
// the first part of a longer one, "… (cut, <bodyLength> bytes)" follows it.
Error NewHTTPError(int statusCode, std::string body, uint64_t bodyLength = 0);

}  // namespace yorv
