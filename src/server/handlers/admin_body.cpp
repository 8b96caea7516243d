/*
 * Turns a request body into typed members, giving each requested name an entry even when the
 * client left it out. Handlers rely on this, since AdminBody looks texts up with at(), which
 * throws for a name that was not requested. Unrequested members are ignored.
 */
#include "base/json.h"
#include "server/handlers/admin_api.h"

namespace sonarch::handlers {

std::optional<AdminBody> DecodeAdminBody(const std::string& body, const std::vector<std::string>& texts,
                                         const std::vector<std::string>& flags) {
  auto j = base::ParseJson(body);
  if (!j || !j->is_object()) return std::nullopt;
  AdminBody out;
  for (const auto& k : texts) {
    auto it = j->find(k);
    if (it == j->end() || it->is_null()) {
      out.text[k] = "";
    } else if (it->is_string()) {
      out.text[k] = it->get<std::string>();
    } else {
      return std::nullopt;
    }
  }
  for (const auto& k : flags) {
    auto it = j->find(k);
    if (it == j->end() || it->is_null()) {
      out.flag[k] = false;
    } else if (it->is_boolean()) {
      out.flag[k] = it->get<bool>();
    } else {
      return std::nullopt;
    }
  }
  return out;
}

}  // namespace sonarch::handlers
