/*
 * Loads the settings object, turns it into text and reads single choices out of it. Values of the
 * wrong type are treated as if absent, so a damaged file leads to defaults and not to a failure.
 */
#include "app/settings.hpp"

#include "platform/private_file.hpp"

namespace zq::app {

nlohmann::json load_settings(const std::filesystem::path& data_dir) {
  const auto bytes = platform::read_whole_file(data_dir / SETTINGS_FILE);
  if (!bytes) return nlohmann::json::object();
  // With exceptions off, bad syntax yields a discarded value, which is not an object, so the next
  // check covers both cases.
  auto value = nlohmann::json::parse(bytes->begin(), bytes->end(), nullptr, false);
  if (!value.is_object()) return nlohmann::json::object();
  return value;
}

std::string settings_text(const nlohmann::json& settings) {
  // Invalid UTF-8 inside a text is written as the replacement character; the default handler would
  // throw.
  return settings.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::vector<std::string> setting_own_sites(const nlohmann::json& settings) {
  std::vector<std::string> sites;
  auto it = settings.find("own_sites");
  if (it == settings.end() || !it->is_array()) return sites;
  for (const auto& element : *it) {
    if (element.is_string()) sites.push_back(element.get<std::string>());
  }
  return sites;
}

bool ru_direct_enabled(const nlohmann::json& settings, SystemQueries& system) {
  auto it = settings.find("ru_direct");
  // A stored false counts as an answer too; the region is asked only without a boolean.
  if (it != settings.end() && it->is_boolean()) return it->get<bool>();
  const auto region = system.region();
  return region && region->find("RU") != std::string::npos;
}

}  // namespace zq::app
