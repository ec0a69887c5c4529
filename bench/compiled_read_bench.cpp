// Reading compiled asset files back, as serve does at its start: the tree
// alone (the block reader, then through yaml-cpp's events), the whole
// record, and yaml-cpp's own YAML::Load, per file.
#include <yaml-cpp/yaml.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "runtime/compile/compiled_asset.hpp"
#include "support/fs.hpp"
#include "support/yaml_tree.hpp"

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  std::vector<std::string> texts;
  for (const auto& e : std::filesystem::directory_iterator(argv[1])) texts.push_back(*vesk::fs::read_file(e.path()));
  auto time = [&](const char* what, auto fn) {
    const auto t0 = std::chrono::steady_clock::now();
    std::size_t ok = 0;
    for (const auto& t : texts) ok += fn(t);
    const double us = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count();
    std::printf("%-10s %6.1f us per file (%zu ok)\n", what, us / texts.size(), ok);
  };
  for (int round = 0; round < 2; ++round) {
    time("block", [](const std::string& t) { return vesk::read_block_yaml(t).has_value(); });
    time("events", [](const std::string& t) { return vesk::YamlStream(t).next_document().has_value(); });
    time("record", [](const std::string& t) { return vesk::runtime::compile::read_compiled_asset(t).has_value(); });
    time("yaml-cpp", [](const std::string& t) { return YAML::Load(t).IsMap(); });
  }
}
