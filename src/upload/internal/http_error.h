// The error for an answer whose status lies outside 200..299.
#pragma once

#include <cstdint>
#include <string>

#include "support/error.h"

namespace yorv {

struct HttpError : Error::Detail {
  int status_code = 0;
  std::string body;          // the answer body as received, or its first part
  uint64_t body_length = 0;  // the whole body's length
};

// Text: "HTTP Error: status code <code>, body: <body>"; when `body` is only
// the first part of a longer one, "… (cut, <body_length> bytes)" follows it.
Error NewHttpError(int status_code, std::string body, uint64_t body_length = 0);

}  // namespace yorv
