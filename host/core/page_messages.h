// Host-to-page messages: each push is one JSON object with a "type" key. Documents
// are serialised compactly with keys in ascending byte order (nlohmann's objects
// are sorted maps), non-ASCII text as UTF-8, invalid UTF-8 replaced, and every
// number that is not finite as null. Four messages are fixed texts built by
// concatenation, in the member order they are documented with.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

// Compact serialisation of a message document (never throws).
std::string DumpMessage(const nlohmann::json& message);

std::string HostReadyText();
std::string ShowScreenText(const std::string& screen);
std::string DpiChangedText(double dpr);
std::string UsageLabelsPromptText();

// "config": prefs (the whole preference document), geom ({"graphs": placement or
// null, "panel": placement or null}), the current group, the UI source label and
// whether a tray icon shows (tray); with autostart ({"file", "program"}: where
// the login start entry lives and what it starts) when one is given.
nlohmann::json ConfigMessage(const nlohmann::json& prefs, const nlohmann::json& geom, const std::string& group,
                             const std::string& assets_label, bool tray = true,
                             const nlohmann::json& autostart = nullptr);
nlohmann::json LocaleMessage(const std::string& ui_lang, const std::string& country);
nlohmann::json TraceAppendMessage(const std::string& line);
nlohmann::json TraceMessage(const std::vector<std::string>& lines);
nlohmann::json TraceCopiedMessage(const std::string& scope, int lines);
// The line store's last failed save as the page shows it: the sentence, or null
// while saves land. "setup" carries it as "store_fault"; a change while the page
// holds the setup record comes as {"type":"store-fault","fault":...}.
nlohmann::json StoreFaultValue(const std::string& fault);
nlohmann::json StoreFaultMessage(const std::string& fault);
// Why trace lines are not reaching trace.txt, the same way: "setup" carries it
// as "trace_fault" (a sentence or null); a change comes as {"type":"trace-fault","fault":...}.
nlohmann::json TraceFaultMessage(const std::string& fault);
