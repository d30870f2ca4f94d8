// Scan throughput: a tree of many small files (files per second) and a tree
// of a few large files (megabytes per second of hashing). The trees are built
// in a temporary folder and deleted at the end. Files are freshly written, so
// they are read from the page cache: the figures measure the scan and the
// hashing, not the disk.
//
// Usage: scan_bench [small-file-count] [large-file-count] [large-file-MiB]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "synctree/tree.h"

namespace fs = std::filesystem;
using namespace mossdrop;

namespace {

double seconds(std::chrono::steady_clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

void writeFile(const fs::path& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  if (!out) {
    std::fprintf(stderr, "cannot write %s\n", path.c_str());
    std::exit(1);
  }
}

// Scans root `runs` times, each time with a fresh cache so every file is
// read, and returns the fastest run's time in seconds.
double bestScan(const std::string& root, int runs, size_t expectFiles) {
  double best = 1e100;
  for (int i = 0; i < runs; ++i) {
    SyncTree tree = newSyncTree(root, "");
    auto start = std::chrono::steady_clock::now();
    auto manifest = tree.scan();
    double took = seconds(std::chrono::steady_clock::now() - start);
    if (!manifest || manifest->Files.size() != expectFiles) {
      std::fprintf(stderr, "scan failed: %s\n", manifest ? "wrong file count" : manifest.error().message().c_str());
      std::exit(1);
    }
    best = std::min(best, took);
  }
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  const int smallCount = argc > 1 ? std::atoi(argv[1]) : 10000;
  const int largeCount = argc > 2 ? std::atoi(argv[2]) : 4;
  const int largeMiB = argc > 3 ? std::atoi(argv[3]) : 256;

  std::string tmpl = (fs::temp_directory_path() / "scan-bench-XXXXXX").string();
  if (mkdtemp(tmpl.data()) == nullptr) return 1;
  const fs::path base = tmpl;

  // Many small files: 100 folders, 1 KiB each.
  const fs::path small = base / "small";
  std::string content(1024, 's');
  for (int i = 0; i < smallCount; ++i) {
    fs::path dir = small / ("d" + std::to_string(i % 100));
    fs::create_directories(dir);
    content[0] = static_cast<char>('a' + i % 26);
    writeFile(dir / ("f" + std::to_string(i) + ".txt"), content);
  }
  double smallTime = bestScan(small.string(), 3, static_cast<size_t>(smallCount));
  std::printf("small files: %d files of 1 KiB in %.3f s: %.0f files/s\n", smallCount, smallTime,
              smallCount / smallTime);
  fs::remove_all(small);

  // A few large files.
  const fs::path large = base / "large";
  fs::create_directories(large);
  std::string block(1 << 20, 'L');
  for (int i = 0; i < largeCount; ++i) {
    std::ofstream out(large / ("big" + std::to_string(i) + ".bin"), std::ios::binary);
    for (int m = 0; m < largeMiB; ++m) {
      block[0] = static_cast<char>(m);
      out.write(block.data(), static_cast<std::streamsize>(block.size()));
    }
  }
  double largeTime = bestScan(large.string(), 3, static_cast<size_t>(largeCount));
  double bytes = static_cast<double>(largeCount) * largeMiB * (1 << 20);
  std::printf("large files: %d x %d MiB in %.3f s: %.1f MB/s (1 MB = 1000000 bytes)\n", largeCount, largeMiB,
              largeTime, bytes / largeTime / 1e6);

  fs::remove_all(base);
  return 0;
}
