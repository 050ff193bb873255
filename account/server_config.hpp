#pragma once
// The typed view of the configuration document that the connection profile is built from.
//
//   {"server_pub": "<hex>", "relays": [{"url": "...", "fallback": ["host:port", ...]}, ...],
//    "ru_preset": {"sites": ["...", ...]}, "status": {...}, "message": {...}}
//
// A relay may also be written as a two-element array [url, fallback]. Members of other names are
// ignored; a known member given twice, a wrong type, or anything after the document is an error.

#include <string>
#include <string_view>
#include <vector>

#include "runtime/error.hpp"

namespace zq::win {

struct Relay {
  std::string url;
  std::vector<std::string> fallback;

  friend bool operator==(const Relay&, const Relay&) = default;
};

struct Config {
  std::string server_pub;
  std::vector<Relay> relays;
};

// Fails with the reader's text, for example "invalid type: null, expected a sequence" or
// "invalid length 1, expected struct Relay with 2 elements".
Result<Config> read_config(std::string_view document);

// The string elements of "ru_preset"."sites"; nothing when the document, the preset or the list
// is missing or of another type.
std::vector<std::string> ru_preset_sites(std::string_view document);

}  // namespace zq::win
