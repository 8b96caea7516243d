#pragma once
// The JSON wire form every reply, file line and history row uses.
//
// Objects keep insertion order (`Json` is an ordered object): record-built objects are filled in field
// order; map-built objects are filled from a std::map (ascending byte order). `ToWire` writes the
// compact text with one trailing newline, escapes <, >, &, U+2028 and U+2029, and replaces invalid
// UTF-8 by U+FFFD; it never throws.

#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace sonarch::base {

using Json = nlohmann::ordered_json;

// Compact text plus "\n".
std::string ToWire(const Json& value);
// Compact text without the trailing newline (for values embedded in other texts).
std::string ToCompact(const Json& value);

// Appends `s` as a JSON string in the wire form (quotes, escapes, U+FFFD for invalid UTF-8): for
// writers that emit long arrays without building a tree.
void AppendWireString(std::string& out, std::string_view s);

// Parses text into JSON; never throws. Rejects trailing garbage.
Result<Json> ParseJson(std::string_view text);

// A map-built object: keys in ascending byte order.
template <typename V>
Json ObjectFromMap(const std::map<std::string, V>& m) {
  Json out = Json::object();
  for (const auto& [k, v] : m) out[k] = v;
  return out;
}

}  // namespace sonarch::base
