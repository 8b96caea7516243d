#include "server/body_reader.h"
#include "server/handlers/admin_api.h"

namespace sonarch::handlers {

std::optional<AdminBody> DecodeAdminBody(const std::string& body, const std::vector<std::string>& texts,
                                         const std::vector<std::string>& flags) {
  server::BodyReader in(body, server::NullBody::Refuse);
  AdminBody out;
  for (const auto& k : texts) in.text(k.c_str(), out.text[k]);
  for (const auto& k : flags) {
    out.flag[k] = false;
    in.flag(k.c_str(), out.flag[k]);
  }
  if (!in.ok()) return std::nullopt;
  return out;
}

}  // namespace sonarch::handlers
