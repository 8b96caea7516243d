/*
 * Decodes, normalizes and escapes the text of URLs and HTML. Query::Parse splits the raw query
 * first and then runs PercentDecode on each key and value, keeping the pairs in the order they
 * came for get and has to search. Malformed escapes give an empty optional, which Parse answers by
 * dropping just that pair.
 */
#include "server/url.h"

#include <vector>

namespace sonarch::server {

namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::optional<std::string> PercentDecode(std::string_view s, bool plusIsSpace) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '%') {
      // Two digits must follow the '%': "%4" is refused, while "%41" gives 4 * 16 + 1 = 65, the
      // letter A.
      if (i + 2 >= s.size()) return std::nullopt;
      const int hi = hexValue(s[i + 1]);
      const int lo = hexValue(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out += static_cast<char>(hi * 16 + lo);
      // Skips the two digits; the loop's own step passes the '%'.
      i += 2;
    } else if (c == '+' && plusIsSpace) {
      out += ' ';
    } else {
      out += c;
    }
  }
  return out;
}

std::string CanonicalRequestPath(std::string_view p) {
  if (p.empty()) return "/";
  std::string rooted = p[0] == '/' ? std::string(p) : "/" + std::string(p);
  std::string np = CleanPath(rooted);
  // Puts back a trailing slash lost in cleaning, so "/a/" and "/a" remain different paths. The
  // root is left out, or it would become "//".
  if (rooted.back() == '/' && np != "/") np += '/';
  return np;
}

std::string EscapePath(std::string_view p) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(p.size());
  // Unsigned, so that bytes above 127 index kHex correctly; each byte of a UTF-8 character gets
  // its own escape. A '?' becomes "%3F" and cannot start a query.
  for (unsigned char c : p) {
    const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                      c == '_' || c == '.' || c == '~' || c == '$' || c == '&' || c == '+' || c == ',' || c == '/' ||
                      c == ':' || c == ';' || c == '=' || c == '@';
    if (keep) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// Works in one pass over the input, so the '&' of an entity just written is not escaped again.
// Both quote marks are covered, which lets the result stand inside a quoted attribute.
std::string HtmlEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&#34;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

Query Query::Parse(std::string_view raw) {
  Query q;
  size_t i = 0;
  while (i <= raw.size() && !raw.empty()) {
    size_t j = raw.find('&', i);
    if (j == std::string_view::npos) j = raw.size();
    std::string_view pair = raw.substr(i, j - i);
    // Empty pairs and pairs with a raw ';' are skipped. For "a=1&b&c=%zz" the result is a with "1"
    // and b with an empty value; c is dropped for its bad escape.
    if (!pair.empty() && pair.find(';') == std::string_view::npos) {
      const size_t eq = pair.find('=');
      std::string_view k = pair.substr(0, eq);
      std::string_view v = eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
      // Decoding after the split keeps an escaped "%26" or "%3D" as part of the text instead of a
      // separator.
      auto dk = PercentDecode(k, true);
      auto dv = PercentDecode(v, true);
      if (dk && dv) q.pairs_.emplace_back(std::move(*dk), std::move(*dv));
    }
    if (j >= raw.size()) break;
    i = j + 1;
  }
  return q;
}

// The first of several equal keys wins. A missing key and an empty value look the same here; has
// tells them apart.
std::string Query::get(std::string_view key) const {
  for (const auto& [k, v] : pairs_) {
    if (k == key) return v;
  }
  return "";
}

bool Query::has(std::string_view key) const {
  for (const auto& [k, v] : pairs_) {
    if (k == key) return true;
  }
  return false;
}

}  // namespace sonarch::server
