#pragma once
// Path and query texts of request targets: percent-decoding, the cleaning of paths, query parameters,
// escaping for redirects and listings.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/path.h"

namespace sonarch::server {

// Decodes %XX escapes; nullopt for a malformed escape. With `plusIsSpace` a "+" becomes a blank (query form).
std::optional<std::string> PercentDecode(std::string_view s, bool plusIsSpace);

using base::CleanPath;

// The canonical form of a request path: rooted, cleaned, a trailing slash kept when the input had one.
std::string CanonicalRequestPath(std::string_view p);

// Escapes a path for a URL (keeps letters, digits, "-_.~" and "$&+,/:;=@").
std::string EscapePath(std::string_view p);

// Escapes &, <, >, " and ' for HTML text and attribute values.
std::string HtmlEscape(std::string_view s);

// Query parameters in their order of appearance; malformed pairs are skipped.
class Query {
 public:
  static Query Parse(std::string_view raw);
  // The first value of `key`, or empty text.
  std::string get(std::string_view key) const;
  bool has(std::string_view key) const;
  const std::vector<std::pair<std::string, std::string>>& all() const { return pairs_; }

 private:
  std::vector<std::pair<std::string, std::string>> pairs_;
};

}  // namespace sonarch::server
