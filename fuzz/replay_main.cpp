// Runs fuzz inputs through a target without libFuzzer: every regular file of
// the folders named on the command line, in name order, once each. The test
// suite uses it to replay the seed corpora and the inputs that once crashed
// or hung. A folder that does not exist counts as empty (not every target
// has crashers); at least one input must have run.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

int main(int argc, char** argv) {
  namespace fs = std::filesystem;
  std::size_t total = 0;
  for (int i = 1; i < argc; ++i) {
    fs::path folder(argv[i]);
    std::error_code ec;
    if (!fs::is_directory(folder, ec)) {
      std::printf("%s: no such folder, skipped\n", argv[i]);
      continue;
    }
    std::vector<fs::path> files;
    for (const auto& entry : fs::directory_iterator(folder))
      if (entry.is_regular_file()) files.push_back(entry.path());
    std::sort(files.begin(), files.end());
    for (const auto& file : files) {
      std::ifstream in(file, std::ios::binary);
      std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      // A copy of exactly the input's size, so a read past its end is a
      // read past an allocation under a sanitizer, as with libFuzzer.
      std::vector<std::uint8_t> data(bytes.begin(), bytes.end());
      LLVMFuzzerTestOneInput(data.empty() ? nullptr : data.data(), data.size());
      ++total;
    }
    std::printf("%s: %zu inputs\n", argv[i], files.size());
  }
  if (total == 0) {
    std::fprintf(stderr, "no inputs ran\n");
    return 1;
  }
  std::printf("%zu inputs ran without a fault\n", total);
  return 0;
}
