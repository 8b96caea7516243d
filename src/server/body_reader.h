#pragma once
// The one decoder of JSON request bodies.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace sonarch::server {

// Whether a body of JSON `null` reads as an empty object (the record decoding most endpoints do) or is
// refused like any body that is not an object.
enum class NullBody { Empty, Refuse };

// Decodes a JSON body the way a strict decoder fills a record: absent keys and null keep the zero value;
// a key of the wrong kind (or a number that is no integer or outside the field's range) fails the whole
// body, and the keys after it are not read. Unknown keys are ignored. Each endpoint sends its own
// refusal when ok() is false; error() words the first fault for those that show it.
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
  // The first fault in words, no error when ok(): the parser's own text for a body that is no JSON,
  // "cannot unmarshal array into a <bodyName>" for one that is no object, and "cannot unmarshal
  // number 1.5 into field <key> of type int" for a value of the wrong kind.
  base::Error error(std::string_view bodyName) const;

 private:
  const base::Json* field(const char* key) const;
  void refuse(const char* key, const base::Json& value, const char* want);
  base::Json j_ = base::Json::object();
  bool ok_ = false;
  // What error() words: the parser's text, or the refused value with its key and wanted kind.
  std::string parseError_;
  base::Json refused_;
  std::string refusedKey_;
  const char* refusedWant_ = nullptr;
};

}  // namespace sonarch::server
