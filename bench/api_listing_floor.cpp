// The least work a listing of the archive can do: every channel directory is read, each media file
// stat'ed and its first 44 bytes read. Prints the wall time of one pass in milliseconds and the count.
//   api_listing_floor ROOT [PASSES]

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

static long onePass(const std::string& root) {
  long n = 0;
  DIR* top = opendir(root.c_str());
  if (!top) return -1;
  while (dirent* ch = readdir(top)) {
    if (ch->d_name[0] == '.' || ch->d_type != DT_DIR) continue;
    std::string dir = root + "/" + ch->d_name;
    DIR* d = opendir(dir.c_str());
    if (!d) continue;
    int dfd = dirfd(d);
    while (dirent* e = readdir(d)) {
      if (e->d_name[0] == '.') continue;
      struct stat st;
      if (fstatat(dfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
      int fd = openat(dfd, e->d_name, O_RDONLY | O_CLOEXEC);
      if (fd < 0) continue;
      char h[44];
      if (pread(fd, h, sizeof h, 0) > 0) ++n;
      close(fd);
    }
    closedir(d);
  }
  closedir(top);
  return n;
}

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s ROOT [PASSES]\n", argv[0]);
    return 2;
  }
  int passes = argc > 2 ? std::atoi(argv[2]) : 5;
  std::vector<double> ms;
  long n = 0;
  for (int i = 0; i < passes; ++i) {
    auto t0 = std::chrono::steady_clock::now();
    n = onePass(argv[1]);
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
  }
  std::sort(ms.begin(), ms.end());
  std::printf("%.3f %ld\n", ms[ms.size() / 2], n);
  return 0;
}
