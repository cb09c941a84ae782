// The scratch directory of a fuzz target and the writing of its inputs.
// The directory lies on tmpfs when there is one (every store open syncs a
// header page) and is removed when the target exits.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace tavrin::fuzzing {

// "<tmpfs or /tmp>/tavrin-fuzz-<name>-XXXXXX", made on the first call; one
// per process (the name of the first call holds).
inline const std::string& scratch_dir(const char* name) {
  // Never destroyed, so that the exit handler can still read it.
  static const std::string* dir = [name] {
    std::string templ = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
    templ += std::string("/tavrin-fuzz-") + name + "-XXXXXX";
    if (mkdtemp(templ.data()) == nullptr) std::abort();
    auto* made = new std::string(templ);
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(*dir, ec);
    });
    return made;
  }();
  return *dir;
}

// Removes every file of `dir`, keeping the directory.
inline void clear_dir(const std::string& dir) {
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec))
    std::filesystem::remove_all(e.path(), ec);
}

// Replaces the file at `path` with `size` bytes of `data`.
inline void write_file(const std::string& path, const uint8_t* data,
                       size_t size) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(data),
            static_cast<std::streamsize>(size));
}

}  // namespace tavrin::fuzzing
