#include "server/body_reader.h"

#include <limits>

namespace sonarch::server {

BodyReader::BodyReader(const std::string& body, NullBody null) {
  auto parsed = base::ParseJson(body);
  ok_ = parsed.ok() && (parsed->is_object() || (parsed->is_null() && null == NullBody::Empty));
  if (ok_ && parsed->is_object()) j_ = std::move(*parsed);
}

BodyReader::BodyReader(base::Json object) : ok_(object.is_object() || object.is_null()) {
  if (object.is_object()) j_ = std::move(object);
}

const base::Json* BodyReader::field(const char* key) const {
  if (!ok_) return nullptr;
  auto it = j_.find(key);
  if (it == j_.end() || it->is_null()) return nullptr;
  return &*it;
}

BodyReader& BodyReader::text(const char* key, std::string& dst) {
  if (const base::Json* v = field(key)) {
    if (v->is_string()) {
      dst = v->get<std::string>();
    } else {
      ok_ = false;
    }
  }
  return *this;
}

BodyReader& BodyReader::integer(const char* key, int& dst) {
  int64_t v = 0;
  if (!field(key)) return *this;
  integer64(key, v);
  if (!ok_) return *this;
  if (v < std::numeric_limits<int>::min() || v > std::numeric_limits<int>::max()) {
    ok_ = false;
  } else {
    dst = static_cast<int>(v);
  }
  return *this;
}

BodyReader& BodyReader::integer64(const char* key, int64_t& dst) {
  if (const base::Json* v = field(key)) {
    if (v->is_number_integer() &&
        (!v->is_number_unsigned() || v->get<uint64_t>() <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))) {
      dst = v->get<int64_t>();
    } else {
      ok_ = false;
    }
  }
  return *this;
}

BodyReader& BodyReader::flag(const char* key, bool& dst) {
  if (const base::Json* v = field(key)) {
    if (v->is_boolean()) {
      dst = v->get<bool>();
    } else {
      ok_ = false;
    }
  }
  return *this;
}

BodyReader& BodyReader::list(const char* key, std::vector<base::Json>& dst) {
  if (const base::Json* v = field(key)) {
    if (v->is_array()) {
      dst.assign(v->begin(), v->end());
    } else {
      ok_ = false;
    }
  }
  return *this;
}

}  // namespace sonarch::server
