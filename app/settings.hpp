#pragma once
// The user's choices and a few bookkeeping marks: a JSON object in memory (CoreState::settings)
// and "settings.json" in the data folder, rewritten whole after every change.
//
// Keys: "ru_direct" (bool), "own_sites" (array of texts), "autostart" (bool),
// "autostart_offered" (bool), "email" (text or null), "push_registered" (bool),
// "crash_reported" (text). No key is ever removed; a key is cleared by writing null.

#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/system_queries.hpp"

namespace zq::app {

inline constexpr const char* SETTINGS_FILE = "settings.json";

// The settings in the data folder: the file's object as stored, or an empty object when the file
// is missing, unreadable, not JSON or not an object. Writes nothing.
nlohmann::json load_settings(const std::filesystem::path& data_dir);

// The file's text: compact JSON, keys in ascending byte order, UTF-8 unescaped, no final line
// break.
std::string settings_text(const nlohmann::json& settings);

// The text elements of "own_sites" in their order, as stored; other elements are skipped; no
// array gives an empty list.
std::vector<std::string> setting_own_sites(const nlohmann::json& settings);

// "ru_direct" when it holds a boolean; otherwise whether the user's region is Russia, asked anew
// on every call (not stored).
bool ru_direct_enabled(const nlohmann::json& settings, SystemQueries& system);

}  // namespace zq::app
