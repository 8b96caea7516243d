/*
 * Parses a JSON body once, then copies named members into the caller's variables through chained
 * calls. A constructor leaves either an object to read from or a refusal. Each typed reader goes
 * through field(), which yields nothing once a refusal stands, so the first fault stops later
 * reads without a check between calls. Variables filled before the fault keep their new values, so
 * the caller must ask ok() after the chain before using them.
 */
#include "server/body_reader.h"

#include <fmt/format.h>

#include <limits>

namespace sonarch::server {

namespace {

// The kind of a JSON value the way a refusal names it.
std::string_view kindName(const base::Json& v) {
  switch (v.type()) {
    case base::Json::value_t::string:
      return "string";
    case base::Json::value_t::boolean:
      return "bool";
    case base::Json::value_t::array:
      return "array";
    case base::Json::value_t::object:
      return "object";
    case base::Json::value_t::null:
      return "null";
    default:
      // Signed, unsigned and floating-point numbers are separate kinds in the library and all end
      // here.
      return "number";
  }
}

}  // namespace

BodyReader::BodyReader(const std::string& body, NullBody null) {
  base::Json parsed;
  try {
    parsed = base::Json::parse(body.begin(), body.end());
  } catch (const base::Json::exception& e) {
    parseError_ = e.what();
    // Drop the library's "[json.exception.parse_error.101] " tag.
    if (auto close = parseError_.find("] "); parseError_.starts_with("[json.exception") && close != std::string::npos) {
      parseError_.erase(0, close + 2);
    }
    return;
  }
  ok_ = parsed.is_object() || (parsed.is_null() && null == NullBody::Empty);
  // For an accepted null j_ stays the empty object it started as, so later lookups simply find no
  // key.
  if (ok_ && parsed.is_object()) j_ = std::move(parsed);
  if (!ok_) refused_ = std::move(parsed);
}

BodyReader::BodyReader(base::Json object) : ok_(object.is_object() || object.is_null()) {
  if (object.is_object()) {
    j_ = std::move(object);
  } else if (!ok_) {
    refused_ = std::move(object);
  }
}

const base::Json* BodyReader::field(const char* key) const {
  if (!ok_) return nullptr;
  auto it = j_.find(key);
  if (it == j_.end() || it->is_null()) return nullptr;
  return &*it;
}

// Copies the value and the key but keeps only the pointer to want, which must therefore outlive
// the reader; the callers here pass literals.
void BodyReader::refuse(const char* key, const base::Json& value, const char* want) {
  ok_ = false;
  refused_ = value;
  refusedKey_ = key;
  refusedWant_ = want;
}

base::Error BodyReader::error(std::string_view bodyName) const {
  if (ok_) return {};
  if (!parseError_.empty()) return base::Error(parseError_);
  // No wanted kind on record means the body itself was refused, not one of its fields.
  if (!refusedWant_) return base::Errorf("cannot unmarshal {} into a {}", kindName(refused_), bodyName);
  const std::string shown =
      kindName(refused_) == "number" ? "number " + refused_.dump() : std::string(kindName(refused_));
  return base::Errorf("cannot unmarshal {} into field {} of type {}", shown, refusedKey_, refusedWant_);
}

BodyReader& BodyReader::text(const char* key, std::string& dst) {
  if (const base::Json* v = field(key)) {
    if (v->is_string()) {
      dst = v->get<std::string>();
    } else {
      refuse(key, *v, "string");
    }
  }
  return *this;
}

BodyReader& BodyReader::integer(const char* key, int& dst) {
  if (const base::Json* v = field(key)) {
    // The parser stores non-negative integers as unsigned and negative ones as signed, so each is
    // compared in its own type: 2147483648 fails the first test, -2147483648 passes the second. A
    // value written 5.0 is floating point and is refused.
    if (v->is_number_integer() &&
        (v->is_number_unsigned() ? v->get<uint64_t>() <= uint64_t(std::numeric_limits<int>::max())
                                 : v->get<int64_t>() >= std::numeric_limits<int>::min() &&
                                       v->get<int64_t>() <= std::numeric_limits<int>::max())) {
      dst = static_cast<int>(v->get<int64_t>());
    } else {
      refuse(key, *v, "int");
    }
  }
  return *this;
}

BodyReader& BodyReader::integer64(const char* key, int64_t& dst) {
  if (const base::Json* v = field(key)) {
    // A signed value already fits int64_t, so only an unsigned one needs the range check.
    if (v->is_number_integer() && (!v->is_number_unsigned() ||
                                   v->get<uint64_t>() <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))) {
      dst = v->get<int64_t>();
    } else {
      refuse(key, *v, "int64");
    }
  }
  return *this;
}

BodyReader& BodyReader::flag(const char* key, bool& dst) {
  if (const base::Json* v = field(key)) {
    if (v->is_boolean()) {
      dst = v->get<bool>();
    } else {
      refuse(key, *v, "bool");
    }
  }
  return *this;
}

BodyReader& BodyReader::list(const char* key, std::vector<base::Json>& dst) {
  if (const base::Json* v = field(key)) {
    if (v->is_array()) {
      dst.assign(v->begin(), v->end());
    } else {
      refuse(key, *v, "array");
    }
  }
  return *this;
}

}  // namespace sonarch::server
