// A `dbt` on the search path that does what a test tells it: the stand-in of
// tests/fakes/dbt copied into the test's own directory (so its control file
// and call record sit beside it), with the interpreter that runs the tests
// named in its first line, so nothing else starts in between.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "runtime/kind/connection/cli_env.hpp"
#include "support/test_dir.hpp"

namespace vesk::runtime::kind::origin::dbt::test {

namespace stdfs = std::filesystem;
using Json = nlohmann::json;
using connection::test::ScopedEnv;
using vesk::testing::read_bytes;
using vesk::testing::TestDir;
using vesk::testing::write_bytes;

class FakeDbt {
 public:
  explicit FakeDbt(bool on_path = true) : dir_("dbt") {
    stdfs::create_directories(bin());
    std::string script = read_bytes(stdfs::path(VESK_TEST_FAKES_DIR) / "dbt");
    script = "#!" + std::string(VESK_TEST_PYTHON) + script.substr(script.find('\n'));
    write_bytes(program(), script);
    ::chmod(program().c_str(), 0755);
    if (on_path) env_.set("PATH", bin().string() + ":/usr/bin:/bin");
  }

  const stdfs::path& root() const { return dir_.path(); }
  stdfs::path bin() const { return dir_ / "bin"; }
  stdfs::path program() const { return bin() / "dbt"; }
  ScopedEnv& env() { return env_; }

  // The actions, keyed "{command}:{project dir}", "{command}" or "*".
  void control(const Json& actions) const { write_bytes(bin() / "dbt.control.json", actions.dump()); }

  // One entry per call: "argv", "env", "cwd".
  std::vector<Json> calls() const {
    std::vector<Json> out;
    std::ifstream in(bin() / "dbt.calls.jsonl");
    for (std::string line; std::getline(in, line);)
      if (!line.empty()) out.push_back(Json::parse(line));
    return out;
  }

  // A project directory below the test's directory.
  stdfs::path project(const std::string& name) const {
    stdfs::create_directories(dir_ / name);
    return dir_ / name;
  }

 private:
  TestDir dir_;
  ScopedEnv env_;
};

// ---- Manifest builders ----------------------------------------------------------

inline Json model(const std::string& name, std::vector<std::string> depends = {}, Json extra = Json::object()) {
  Json node = {{"unique_id", "model.p." + name}, {"resource_type", "model"}, {"name", name},
               {"package_name", "p"},            {"database", "db"},        {"schema", "main"},
               {"depends_on", {{"nodes", depends}}}};
  node.update(extra);
  return node;
}

inline Json source(const std::string& source_name, const std::string& name, Json extra = Json::object()) {
  Json node = {{"unique_id", "source.p." + source_name + "." + name},
               {"name", name},
               {"source_name", source_name},
               {"database", "db"},
               {"schema", source_name}};
  node.update(extra);
  return node;
}

inline Json test_node(const std::string& name, std::vector<std::string> depends, bool generic = true) {
  Json node = {{"unique_id", "test.p." + name}, {"resource_type", "test"}, {"name", name}, {"package_name", "p"},
               {"depends_on", {{"nodes", depends}}}};
  if (generic) node["test_metadata"] = {{"name", "not_null"}, {"kwargs", {{"column_name", "id"}}}};
  return node;
}

// A manifest of these nodes and sources, keyed by their unique ids.
inline std::string manifest_text(const std::vector<Json>& nodes, const std::vector<Json>& sources = {}) {
  Json m = {{"metadata", {{"dbt_version", "1.11.0"}}}, {"nodes", Json::object()}, {"sources", Json::object()}};
  for (const auto& n : nodes) m["nodes"][n["unique_id"].get<std::string>()] = n;
  for (const auto& s : sources) m["sources"][s["unique_id"].get<std::string>()] = s;
  return m.dump(2);
}

}  // namespace vesk::runtime::kind::origin::dbt::test
