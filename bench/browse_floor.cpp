// The least work a listing of one folder can do: scandir, lstat of each entry, the browser's order and
// its JSON bytes (ASCII names only). Prints the median wall time of one pass in milliseconds and the
// size of the reply; with OUT it also writes the reply there (to compare it with the appliance's).
//   browse_floor DIR [PASSES [OUT]]

#include <dirent.h>
#include <sys/stat.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// The folded name is kept beside the real one so the sort does not have to fold it again at every
// comparison.
struct Item {
  std::string name, lower;
  bool dir;
  long long size;
  struct timespec mtime;
};

// Appends a local time with its UTC offset. The fraction appears only when nanoseconds are
// non-zero, without trailing zeros: 500000000 ns is first ".500000000", then ".5".
void appendTime(std::string& out, const struct timespec& ts) {
  struct tm lt;
  localtime_r(&ts.tv_sec, &lt);
  char buf[64];
  size_t n = strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &lt);
  out.append(buf, n);
  if (ts.tv_nsec) {
    char frac[16];
    snprintf(frac, sizeof frac, ".%09ld", ts.tv_nsec);
    // The loop needs no lower bound, since a non-zero tv_nsec leaves a non-zero digit to stop at.
    size_t len = strlen(frac);
    while (frac[len - 1] == '0') --len;
    out.append(frac, len);
  }
  long off = lt.tm_gmtoff;
  if (off == 0) {
    out += 'Z';
  } else {
    // The sign is printed separately, so hours and minutes come from the absolute value: -12600 s
    // gives 3 and 1800 / 60 = 30, hence "-03:30".
    snprintf(buf, sizeof buf, "%c%02ld:%02ld", off < 0 ? '-' : '+', labs(off) / 3600, labs(off) % 3600 / 60);
    out += buf;
  }
}

std::string onePass(const std::string& dir) {
  struct dirent** names = nullptr;
  // With neither filter nor comparator, the dot entries must be skipped below and the order made
  // later. The array and each entry are malloc'ed, so both are freed here.
  int n = scandir(dir.c_str(), &names, nullptr, nullptr);
  if (n < 0) return {};
  std::vector<Item> items;
  items.reserve(n);
  for (int i = 0; i < n; ++i) {
    const char* name = names[i]->d_name;
    if (strcmp(name, ".") != 0 && strcmp(name, "..") != 0) {
      std::string path = dir + "/" + name;
      struct stat st;
      // An entry that vanished since scandir is left out. A symbolic link is described itself, so
      // one to a directory sorts among the files.
      if (lstat(path.c_str(), &st) == 0) {
        std::string lower = name;
        for (auto& c : lower) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
        items.push_back({name, lower, S_ISDIR(st.st_mode), static_cast<long long>(st.st_size), st.st_mtim});
      }
    }
    free(names[i]);
  }
  free(names);
  // Directories come first, then folded names; the raw name breaks ties, so "A" precedes "a" and
  // the order does not depend on scandir.
  std::sort(items.begin(), items.end(), [](const Item& a, const Item& b) {
    if (a.dir != b.dir) return a.dir;
    return a.lower != b.lower ? a.lower < b.lower : a.name < b.name;
  });
  // For "/srv/a" the slash is at 4 and the parent is "/srv"; for "/a" it is at 0, where the cut
  // would be empty, so "/" is used.
  const size_t slash = dir.rfind('/');
  std::string out = "{\"current_path\":\"" + dir + "\",\"parent_path\":\"" + (slash == 0 ? "/" : dir.substr(0, slash)) +
                    "\",\"is_dir\":true,\"items\":[";
  for (size_t i = 0; i < items.size(); ++i) {
    const Item& it = items[i];
    if (i) out += ',';
    out += "{\"name\":\"" + it.name + "\",\"path\":\"" + dir + "/" + it.name + "\",\"is_dir\":";
    out += it.dir ? "true" : "false";
    out += ",\"size\":" + std::to_string(it.size) + ",\"mod_time\":\"";
    appendTime(out, it.mtime);
    out += "\"}";
  }
  out += "]}\n";
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    fprintf(stderr, "usage: %s DIR [PASSES [OUT]]\n", argv[0]);
    return 2;
  }
  const int passes = argc > 2 ? atoi(argv[2]) : 21;
  std::vector<double> ms;
  std::string reply;
  for (int i = 0; i < passes; ++i) {
    auto t0 = std::chrono::steady_clock::now();
    reply = onePass(argv[1]);
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
  }
  if (argc > 3) {
    FILE* f = fopen(argv[3], "wb");
    if (!f) return 1;
    fwrite(reply.data(), 1, reply.size(), f);
    fclose(f);
  }
  // After sorting, the middle element is the median: index 10 of the default 21 passes.
  std::sort(ms.begin(), ms.end());
  printf("%.3f %zu\n", ms[ms.size() / 2], reply.size());
  return 0;
}
