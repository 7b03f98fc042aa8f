// Lenient readers of JSON members: every value the host takes from window.json or a
// page message goes through them. Each returns the member's value when the document
// is an object, has the key and the value has the wanted type; otherwise the
// caller's fallback. They never throw.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

bool JBool(const nlohmann::json& object, const char* key, bool fallback);
// Signed, unsigned and floating-point members alike, as a double.
double JNum(const nlohmann::json& object, const char* key, double fallback);
std::string JStr(const nlohmann::json& object, const char* key, const std::string& fallback);

// A double as a 32-bit integer: nearest, halves away from zero; 0 for a value that
// is not finite or does not fit.
int RoundToInt(double value);
