// window.json: the page's preference document (with the consent record), the two
// screen groups' saved placements and the group current when it was written.
//
//   {"graphs":{"h":..,"w":..,"x":..,"y":..}|null,"group":"graphs"|"panel",
//    "panel":{..}|null,"prefs":{..}}  + "\n"
//
// Keys sorted, compact, one line feed. A text is read leniently (a member of the
// wrong type is ignored on its own); the file is read with care: a file that is
// no JSON object is kept aside and said, and one with members of a type the
// program never writes there loses just those members (the consent record stays
// when a sibling is damaged), is kept aside as it was and said. The older layout
// (one placement as top-level x, y, w, h) is still understood.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "host/core/placement.h"
#include "lineest/store/json_data_file.h"

constexpr int kBuildNumber = 2112;
constexpr const char* kVersionText = "0.9";

struct WindowJsonState {
  nlohmann::json prefs = nlohmann::json::object();
  WindowPlacement graphs;
  WindowPlacement panel;
  std::string group = "graphs";  // "graphs" or "panel"
};

nlohmann::json PlacementToJson(const WindowPlacement& p);
WindowPlacement PlacementFromJson(const nlohmann::json& v);

// Applies the content of a window.json text onto state (defaults stay for whatever
// is missing or unreadable).
// The text is read under the JSON limits (1 MiB, 64 levels).
void ParseWindowJson(const std::string& text, WindowJsonState& state);
// The same for a parsed document.
void ApplyWindowJson(const nlohmann::json& doc, WindowJsonState& state);
std::string SerializeWindowJson(const WindowJsonState& state);

// Takes out of a window.json object each member of a type the program never
// writes there ("\"group\" is a number, not a string"): "prefs", "graphs" and
// "panel" objects (the placements null too), "group" a string, a placement whole
// when one of its members is no number, and each member of the consent record
// that is not the type the host writes (the rest of the record stays). Null
// stands for missing. Says what went and what stayed (the consent first).
lineest::JsonMemberCheck DropWindowJsonWrongTypes(nlohmann::json& doc);

// The file: path empty or missing leaves state alone; a file that cannot be used
// (not a regular file, too large, not a JSON object, nested too deep) is kept
// aside and its trace sentence returned (empty otherwise). A file with members
// of the wrong type (DropWindowJsonWrongTypes) is read without them, kept aside
// as it was, the rest written back in its place at once, and said. The save
// replaces the file atomically (a crash mid-write never leaves a truncated
// window.json) and reports whether it succeeded.
std::string LoadWindowJsonFile(const std::string& path, WindowJsonState& state);
bool SaveWindowJsonFile(const std::string& path, const WindowJsonState& state);

// The user accepted the terms and allowed the upload of usage dumps.
bool UsageUploadAllowed(const nlohmann::json& prefs);

// The start-up look at the consent record; true when it changed the record (the
// caller then saves window.json). The record's members are kept as they are.
bool RequireConsentForThisBuild(nlohmann::json& prefs);
