/*
 * Turns the body of an update response into a ReleaseDocument and then into the one package to
 * download. Parsing checks the version, notes and date first and settles where packages come from:
 * a "platforms" object, kept as raw JSON, or one top-level package. select_package works on that
 * result with a list of keys in order of preference, such as platform_keys builds. Failures come
 * back as error values, so malformed JSON does not throw.
 */
#include "app/update/release.hpp"

#include <fmt/format.h>

namespace zq::app {
namespace {

Error not_found() { return invalid_data(std::string(RELEASE_NOT_FOUND)); }

// n digits at text[pos..], as a number; -1 when they are not all digits.
int digits(std::string_view text, std::size_t pos, std::size_t n) {
  // The bounds check lets callers probe any position in a short text and get -1. The callers ask
  // for at most four digits, so the int cannot overflow.
  if (pos + n > text.size()) return -1;
  int value = 0;
  for (std::size_t i = pos; i < pos + n; ++i) {
    if (text[i] < '0' || text[i] > '9') return -1;
    value = value * 10 + (text[i] - '0');
  }
  return value;
}

// The month must already be in 1..12, since it indexes the table. Century years are leap years
// only when 400 divides them: February has 28 days in 1900 and 29 in 2000.
int days_in_month(int year, int month) {
  static constexpr int DAYS[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month == 2 && leap ? 29 : DAYS[month - 1];
}

Result<PackageRef> package_from(const nlohmann::json& object) {
  const auto url = object.find("url");
  if (url == object.end() || !url->is_string()) return invalid_data(std::string(URL_NOT_SET));
  const auto signature = object.find("signature");
  if (signature == object.end() || !signature->is_string()) {
    return invalid_data(std::string(SIGNATURE_NOT_SET));
  }
  return PackageRef{url->get<std::string>(), signature->get<std::string>()};
}

}  // namespace

bool is_rfc3339_date_time(std::string_view t) {
  // full-date "T" partial-time time-offset (RFC 3339 section 5.6); "t" and "z" are allowed too.
  const int year = digits(t, 0, 4), month = digits(t, 5, 2), day = digits(t, 8, 2);
  // The order matters: the length test comes before t[4] and t[7] are read, and the month range is
  // settled before days_in_month uses it as an index. With 19 characters present, the fixed
  // positions up to the seconds can be read below.
  if (year < 0 || t.size() < 19 || t[4] != '-' || t[7] != '-' || month < 1 || month > 12 ||
      day < 1 || day > days_in_month(year, month)) {
    return false;
  }
  if (t[10] != 'T' && t[10] != 't') return false;
  const int hour = digits(t, 11, 2), minute = digits(t, 14, 2), second = digits(t, 17, 2);
  if (t[13] != ':' || t[16] != ':' || hour < 0 || hour > 23 || minute < 0 || minute > 59 ||
      second < 0 || second > 60) {
    return false;
  }
  std::size_t pos = 19;
  if (pos < t.size() && t[pos] == '.') {
    const std::size_t start = ++pos;
    while (pos < t.size() && t[pos] >= '0' && t[pos] <= '9') ++pos;
    if (pos == start) return false;
  }
  // An offset is required, so "1985-04-12T23:20:50" ends here and is refused.
  if (pos == t.size()) return false;
  if (t[pos] == 'Z' || t[pos] == 'z') return pos + 1 == t.size();
  if (t[pos] != '+' && t[pos] != '-') return false;
  const int off_hour = digits(t, pos + 1, 2), off_minute = digits(t, pos + 4, 2);
  // The length is compared before t[pos + 3] is read. For "1996-12-19T16:39:57-08:00", pos is 19,
  // the colon is at 22 and the size is 25.
  return pos + 6 == t.size() && t[pos + 3] == ':' && off_hour >= 0 && off_hour <= 23 &&
         off_minute >= 0 && off_minute <= 59;
}

Result<ReleaseDocument> parse_release_document(std::string_view body) {
  const auto json = nlohmann::json::parse(body, nullptr, /*allow_exceptions=*/false);
  if (!json.is_object()) return not_found();
  ReleaseDocument doc;
  const auto version = json.find("version");
  if (version == json.end() || !version->is_string()) return not_found();
  doc.version_text = version->get<std::string>();
  auto parsed = parse_semver(doc.version_text);
  if (!parsed) return not_found();
  doc.version = std::move(*parsed);

  if (const auto notes = json.find("notes"); notes != json.end() && !notes->is_null()) {
    if (!notes->is_string()) return not_found();
    doc.notes = notes->get<std::string>();
  }
  if (const auto date = json.find("pub_date"); date != json.end() && !date->is_null()) {
    if (!date->is_string()) {
      return invalid_data(fmt::format("invalid value for `pub_date`: {}", date->dump()));
    }
    // The date is only checked; the document has no field for it.
    if (!is_rfc3339_date_time(date->get_ref<const std::string&>())) {
      return invalid_data(
          fmt::format("invalid value for `pub_date`: {} is not an RFC 3339 date and time",
                      date->get_ref<const std::string&>()));
    }
  }
  if (const auto platforms = json.find("platforms"); platforms != json.end()) {
    if (!platforms->is_object()) return not_found();
    // Entries are not examined here. A malformed one matters only if select_package picks it, so
    // another platform's mistake does not spoil the release. Top-level "url" and "signature" are
    // ignored on this path.
    doc.platforms = *platforms;
    return doc;
  }
  auto package = package_from(json);
  if (!package) return std::move(package).error();
  doc.package = std::move(*package);
  return doc;
}

Result<PackageRef> select_package(const ReleaseDocument& document,
                                  const std::vector<std::string>& keys) {
  // Relies on the parser having set either platforms or package; a document with neither must not
  // be passed in.
  if (!document.platforms) return *document.package;
  for (const auto& key : keys) {
    const auto entry = document.platforms->find(key);
    if (entry == document.platforms->end()) continue;
    // A key that is present ends the search even when its entry is unusable: the error is returned
    // and the later, more general keys are not tried.
    if (!entry->is_object()) return invalid_data(std::string(URL_NOT_SET));
    return package_from(*entry);
  }
  return invalid_data(fmt::format(
      "None of the fallback platforms `{}` were found in the response `platforms` object: {}",
      nlohmann::json(keys).dump(), document.platforms->dump()));
}

std::vector<std::string> platform_keys(std::string_view os, std::string_view arch,
                                       std::optional<std::string_view> installer) {
  std::vector<std::string> keys;
  // An empty installer kind counts as unknown; otherwise the first key would end in a bare dash,
  // as in "linux-x86_64-".
  if (installer && !installer->empty())
    keys.push_back(fmt::format("{}-{}-{}", os, arch, *installer));
  keys.push_back(fmt::format("{}-{}", os, arch));
  return keys;
}

}  // namespace zq::app
