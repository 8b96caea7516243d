#pragma once
// The web interface compiled into the program: "static/index.html", "static/login.html",
// "static/style.css", "static/js/main.js" and "static/js/modules/*.js", read-only, in memory.

#include <optional>
#include <string_view>
#include <vector>

namespace sonarch::server {

struct EmbeddedFile {
  std::string_view name;  // "static/..."
  std::string_view data;
};

class EmbeddedFiles {
 public:
  explicit EmbeddedFiles(std::vector<EmbeddedFile> files) : files_(std::move(files)) {}
  std::optional<std::string_view> read(std::string_view name) const;
  const std::vector<EmbeddedFile>& all() const { return files_; }

 private:
  std::vector<EmbeddedFile> files_;
};

// The files of static/ as they were at build time.
const EmbeddedFiles& BuiltinStaticFiles();

}  // namespace sonarch::server
