#pragma once
// The directory browser's listing: one FileItem per entry, directories first, then by name in lower
// case; and its wire form, written without building a JSON tree (a folder may hold many thousands of
// files).

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/timefmt.h"

namespace sonarch::handlers {

struct FileItem {
  std::string Name;
  std::string Path;
  bool IsDir = false;
  int64_t Size = 0;
  base::Time ModTime;
};

struct DirectoryListing {
  std::string CurrentPath;
  std::string ParentPath;  // "" for "/"
  bool IsDir = false;
  std::vector<FileItem> Items;  // never null on the wire
};

base::Json ToJson(const FileItem& f);
base::Json ToJson(const DirectoryListing& l);
// Byte for byte base::ToWire(ToJson(l)).
std::string ListingToWire(const DirectoryListing& l);

enum class ListError { None, NotFound, Unreadable };

// Lists `path` (a real path: no link on it): a directory gives one item per entry with the entry's own
// (not followed) details, entries that vanish meanwhile left out; a file gives one item for itself.
ListError ListPath(const std::string& path, DirectoryListing& out);

// Directories first, then by name compared in lower case (byte order of the lowered UTF-8 text); names
// equal in lower case by their own bytes, so the order is always the same.
void SortItems(std::vector<FileItem>& items);
// `name` in lower case (Unicode simple case mapping; bytes that are no valid UTF-8 stay as they are).
std::string LowerName(const std::string& name);

}  // namespace sonarch::handlers
