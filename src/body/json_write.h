// Compact JSON output: no white space, members in byte order of their names
// (as JsonObject keeps them), strings escaped as AppendJsonString does and
// numbers as appendJsonNumber writes them.
#pragma once

#include <string>

#include "body/json_value.h"

namespace yorv {

void appendJson(std::string& out, const JsonValue& value);
void appendJson(std::string& out, const JsonObject& object);

}  // namespace yorv
