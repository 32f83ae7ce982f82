// A main for a fuzz target where libFuzzer is not at hand (the portable
// toolchain has none): runs the target on every seed file, then on random
// mutations of the seeds for a given time. Mutations are byte flips, inserted
// and erased bytes, dictionary tokens and splices of two seeds; the random
// sequence is fixed by the seed number, so a failing run can be repeated.
//   NAME -seconds=N [-seed=S] [-dict=FILE] DIR_OR_FILE...
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <sstream>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv);
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Tokens of a libFuzzer dictionary: the quoted part of each line, with \xNN,
// \\ and \" escapes.
std::vector<std::string> ReadDictionary(const std::string& path) {
  std::vector<std::string> tokens;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    const size_t open = line.find('"');
    const size_t close = line.rfind('"');
    if (line.empty() || line[0] == '#' || open == std::string::npos ||
        close <= open) {
      continue;
    }
    std::string token;
    for (size_t i = open + 1; i < close; ++i) {
      if (line[i] == '\\' && i + 1 < close && line[i + 1] == 'x' &&
          i + 3 < close) {
        token.push_back(static_cast<char>(
            std::strtol(line.substr(i + 2, 2).c_str(), nullptr, 16)));
        i += 3;
      } else if (line[i] == '\\' && i + 1 < close) {
        token.push_back(line[++i]);
      } else {
        token.push_back(line[i]);
      }
    }
    tokens.push_back(token);
  }
  return tokens;
}

void Run(const std::string& input) {
  LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(input.data()),
                         input.size());
}

std::string Mutate(std::string input, const std::vector<std::string>& seeds,
                   const std::vector<std::string>& tokens,
                   std::mt19937_64& rng) {
  const int steps = 1 + static_cast<int>(rng() % 4);
  for (int step = 0; step < steps; ++step) {
    const size_t at = input.empty() ? 0 : rng() % (input.size() + 1);
    switch (rng() % 5) {
      case 0:
        if (!input.empty()) input[at % input.size()] ^= 1 << (rng() % 8);
        break;
      case 1:
        input.insert(at, 1, static_cast<char>(rng() % 256));
        break;
      case 2:
        if (!input.empty()) input.erase(at % input.size(), 1 + rng() % 4);
        break;
      case 3:
        if (!tokens.empty()) input.insert(at, tokens[rng() % tokens.size()]);
        break;
      default: {
        const std::string& other = seeds[rng() % seeds.size()];
        const size_t from = other.empty() ? 0 : rng() % other.size();
        input = input.substr(0, at) + other.substr(from);
      }
    }
  }
  return input;
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = 10;
  uint64_t seed = 1;
  std::vector<std::string> tokens;
  std::vector<std::string> seeds;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg.rfind("-seconds=", 0) == 0) {
      seconds = std::atof(arg.c_str() + 9);
    } else if (arg.rfind("-seed=", 0) == 0) {
      seed = std::strtoull(arg.c_str() + 6, nullptr, 10);
    } else if (arg.rfind("-dict=", 0) == 0) {
      tokens = ReadDictionary(arg.substr(6));
    } else if (std::filesystem::is_directory(arg)) {
      for (const auto& entry :
           std::filesystem::recursive_directory_iterator(arg)) {
        if (entry.is_regular_file()) seeds.push_back(ReadFile(entry.path()));
      }
    } else {
      seeds.push_back(ReadFile(arg));
    }
  }
  if (seeds.empty()) seeds.emplace_back();
  LLVMFuzzerInitialize(&argc, &argv);
  for (const std::string& input : seeds) Run(input);
  std::mt19937_64 rng(seed);
  uint64_t runs = seeds.size();
  const auto end =
      std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (std::chrono::steady_clock::now() < end) {
    for (int i = 0; i < 256; ++i, ++runs) {
      Run(Mutate(seeds[rng() % seeds.size()], seeds, tokens, rng));
    }
  }
  std::printf("%llu executions\n", static_cast<unsigned long long>(runs));
  return 0;
}
