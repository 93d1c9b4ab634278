/*
 * Builds the JSON list of address databases in a folder from file names and sizes alone, without
 * opening a database. The file stem serves as the region id, and the display name and state code
 * are derived from it. The loaded flag comes from the id list that load_region fills, read under
 * the same mutex.
 */
#include "geocoding/address_regions.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <mutex>
#include <system_error>
#include <utility>

#include "framework/data_dir.h"
#include "routing/text.h"

namespace tovra::geocoding {
namespace fs = std::filesystem;
namespace {

// Keys have the form a file stem has once lower-cased, with underscores for spaces: the fifty
// states and the District of Columbia.
constexpr std::array<std::pair<std::string_view, std::string_view>, 51> kStates{{
    {"alabama", "AL"},        {"alaska", "AK"},        {"arizona", "AZ"},
    {"arkansas", "AR"},       {"california", "CA"},    {"colorado", "CO"},
    {"connecticut", "CT"},    {"delaware", "DE"},      {"florida", "FL"},
    {"georgia", "GA"},        {"hawaii", "HI"},        {"idaho", "ID"},
    {"illinois", "IL"},       {"indiana", "IN"},       {"iowa", "IA"},
    {"kansas", "KS"},         {"kentucky", "KY"},      {"louisiana", "LA"},
    {"maine", "ME"},          {"maryland", "MD"},      {"massachusetts", "MA"},
    {"michigan", "MI"},       {"minnesota", "MN"},     {"mississippi", "MS"},
    {"missouri", "MO"},       {"montana", "MT"},       {"nebraska", "NE"},
    {"nevada", "NV"},         {"new_hampshire", "NH"}, {"new_jersey", "NJ"},
    {"new_mexico", "NM"},     {"new_york", "NY"},      {"north_carolina", "NC"},
    {"north_dakota", "ND"},   {"ohio", "OH"},          {"oklahoma", "OK"},
    {"oregon", "OR"},         {"pennsylvania", "PA"},  {"rhode_island", "RI"},
    {"south_carolina", "SC"}, {"south_dakota", "SD"},  {"tennessee", "TN"},
    {"texas", "TX"},          {"utah", "UT"},          {"vermont", "VT"},
    {"virginia", "VA"},       {"washington", "WA"},    {"west_virginia", "WV"},
    {"wisconsin", "WI"},      {"wyoming", "WY"},       {"district_of_columbia", "DC"},
}};

}  // namespace

std::string_view state_code(std::string_view state_name) {
  for (const auto& [name, code] : kStates)
    if (name == state_name) return code;
  return {};
}

OrderedJson list_address_regions(const fs::path& folder, GeocodingState& state) {
  OrderedJson regions = OrderedJson::array();
  struct stat folder_stat {};
  if (::stat(folder.c_str(), &folder_stat) != 0) return regions;

  // Held for the whole listing, so the loaded flags of all entries belong to the same moment.
  std::lock_guard lock(state.loaded_regions_mutex);
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return regions;
  for (fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    const fs::path path = it->path();
    if (path.extension().native() != ".sqlite") continue;

    std::string id = path.stem().native();
    // A stem that is not valid UTF-8 is replaced, so the answer stays valid text; the loaded flag
    // is then looked up under the replacement too.
    if (lossy_utf8(id) != id) id = "unknown";
    struct stat st {};
    Json size = ::stat(path.c_str(), &st) == 0 ? Json(static_cast<std::uint64_t>(st.st_size)) : Json(nullptr);
    // The stem new_york_addresses gives the base new_york and the code NY; a base that names no
    // state gets an empty code.
    std::string base = routing::remove_all(id, "_addresses");
    std::string code(state_code(routing::to_lower_full(base)));
    // The whole stem is compared, so a region shows as loaded only if load_region was given that
    // stem as its id.
    bool loaded = std::find(state.loaded_regions.begin(), state.loaded_regions.end(), id) != state.loaded_regions.end();
    // Must follow the state_code lookup, whose keys contain underscores.
    std::replace(base.begin(), base.end(), '_', ' ');

    OrderedJson region = OrderedJson::object();
    region["id"] = id;
    region["name"] = routing::capitalize_words(base);
    region["state_code"] = code;
    region["loaded"] = loaded;
    region["size_bytes"] = std::move(size);
    region["address_count"] = nullptr;
    regions.push_back(std::move(region));
  }
  return regions;
}

}  // namespace tovra::geocoding
