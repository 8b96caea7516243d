#pragma once
// The one decoder of JSON request bodies.

#include <cstdint>
#include <string>
#include <vector>

#include "base/json.h"

namespace sonarch::server {

// Whether a body of JSON `null` reads as an empty object (the record decoding most endpoints do) or is
// refused like any body that is not an object.
enum class NullBody { Empty, Refuse };

// Decodes a JSON body the way a strict decoder fills a record: absent keys and null keep the zero value;
// a key of the wrong kind (or a number that is no integer or outside the field's range) fails the whole
// body. Unknown keys are ignored. Each endpoint sends its own refusal when ok() is false.
class BodyReader {
 public:
  explicit BodyReader(const std::string& body, NullBody null = NullBody::Empty);
  // An object already parsed, such as an element of a list; null reads as an empty object.
  explicit BodyReader(base::Json object);
  bool ok() const { return ok_; }
  // The decoded object (empty for an accepted null, or when the body was refused).
  const base::Json& object() const { return j_; }
  BodyReader& text(const char* key, std::string& dst);
  BodyReader& integer(const char* key, int& dst);
  BodyReader& integer64(const char* key, int64_t& dst);
  BodyReader& flag(const char* key, bool& dst);
  // An array value, its elements as they are.
  BodyReader& list(const char* key, std::vector<base::Json>& dst);

 private:
  const base::Json* field(const char* key) const;
  base::Json j_ = base::Json::object();
  bool ok_ = false;
};

}  // namespace sonarch::server
