#include "base/json.h"

namespace sonarch::base {

namespace {

// Replaces the characters that must not appear raw in output that a browser might interpret as HTML
// or a script. They can only occur inside strings, so a byte-level pass over the dumped text is exact.
std::string escapeUnsafe(const std::string& in) {
  std::string out;
  out.reserve(in.size() + 16);
  for (size_t i = 0; i < in.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(in[i]);
    if (c == '<') {
      out += "\\u003c";
    } else if (c == '>') {
      out += "\\u003e";
    } else if (c == '&') {
      out += "\\u0026";
    } else if (c == 0xE2 && i + 2 < in.size() && static_cast<unsigned char>(in[i + 1]) == 0x80 &&
               (static_cast<unsigned char>(in[i + 2]) == 0xA8 ||
                static_cast<unsigned char>(in[i + 2]) == 0xA9)) {
      out += static_cast<unsigned char>(in[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
      i += 2;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

}  // namespace

std::string ToCompact(const Json& value) {
  try {
    return escapeUnsafe(value.dump(-1, ' ', false, Json::error_handler_t::replace));
  } catch (...) {
    return "null";
  }
}

std::string ToWire(const Json& value) { return ToCompact(value) + "\n"; }

Result<Json> ParseJson(std::string_view text) {
  Json j = Json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded()) return Error("invalid JSON");
  return j;
}

}  // namespace sonarch::base
