#pragma once
// Test support: a fresh folder under /tmp, removed with everything in it when
// the test ends. Tests run in parallel, so each gets a folder of its own.

#include <ftw.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cstdio>
#include <stdexcept>
#include <string>
#include <string_view>

namespace tarnwick::testing {

class TempFolder {
 public:
  explicit TempFolder(std::string_view prefix = "tarnwick-test") {
    std::string pattern = "/tmp/" + std::string(prefix) + "-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp");
    path_ = pattern;
  }
  ~TempFolder() {
    // Let the removal reach folders a test made unreadable.
    ::nftw(
        path_.c_str(),
        [](const char* p, const struct stat*, int type, FTW*) {
          if (type == FTW_D || type == FTW_DNR) ::chmod(p, 0700);
          return 0;
        },
        16, FTW_PHYS);
    ::nftw(
        path_.c_str(), [](const char* p, const struct stat*, int, FTW*) { return ::remove(p); }, 16,
        FTW_DEPTH | FTW_PHYS);
  }
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;

  const std::string& path() const { return path_; }
  std::string operator/(std::string_view name) const { return path_ + "/" + std::string(name); }

 private:
  std::string path_;
};

}  // namespace tarnwick::testing
