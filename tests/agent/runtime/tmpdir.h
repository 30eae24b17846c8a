// A private scratch directory for one test, removed with its files.
#pragma once
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

struct TmpDir {
  std::string path;
  TmpDir() {
    char tmpl[] = "/tmp/vxrt.XXXXXX";
    char* p = mkdtemp(tmpl);
    path = p ? p : "";
  }
  ~TmpDir() {
    if (DIR* d = opendir(path.c_str())) {
      while (dirent* e = readdir(d)) {
        std::string n = e->d_name;
        if (n != "." && n != "..") unlink((path + "/" + n).c_str());
      }
      closedir(d);
    }
    rmdir(path.c_str());
  }
  std::string file(const char* name) const { return path + "/" + name; }
};

inline std::string readFile(const std::string& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

inline void writeFile(const std::string& p, const std::string& text) {
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f << text;
}

// The descriptor number the next open would get: a leaked descriptor
// shows as a higher number.
inline int nextFd() {
  int fd = dup(0);
  close(fd);
  return fd;
}
