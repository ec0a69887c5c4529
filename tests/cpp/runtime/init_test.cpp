/*
 * Tests the init module's building blocks. yaml_scalar must quote exactly when a plain scalar
 * would read back differently, and each written form is reparsed to prove that it resolves to the
 * original text. dbt_project_name takes only a top-level text name, falls back to my-dbt-project
 * otherwise, and fails only on YAML it cannot accept. init_workspace is checked for the layout it
 * creates, for leaving an existing workspace alone, for clearing JSON watermarks only when the
 * database is new, and for the order of its steps when one fails. The default state directory and
 * the fixed error texts close the file.
 */
#include "runtime/init.hpp"

#include <gtest/gtest.h>

#include <pwd.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "runtime/config.hpp"
#include "runtime/init_fixture.hpp"
#include "runtime/log/store.hpp"
#include "support/scalar.hpp"
#include "support/yaml_tree.hpp"

namespace vesk::runtime::init {
namespace {

namespace stdfs = std::filesystem;
using vesk::testing::dbt_project;
using vesk::testing::EnvGuard;
using vesk::testing::InDirectory;
using vesk::testing::named;
using vesk::testing::read_bytes;
using vesk::testing::TestDir;
using vesk::testing::write_bytes;

// Lists the tables of a SQLite database opened read-only, sorted by name so they can be compared
// with a fixed list. A failure to open is recorded as a test failure.
std::vector<std::string> table_names(const stdfs::path& db_path) {
  sqlite3* db = nullptr;
  std::vector<std::string> out;
  EXPECT_EQ(sqlite3_open_v2(db_path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  sqlite3_stmt* stmt = nullptr;
  sqlite3_prepare_v2(db, "SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name", -1, &stmt, nullptr);
  while (sqlite3_step(stmt) == SQLITE_ROW)
    out.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0)));
  sqlite3_finalize(stmt);
  sqlite3_close(db);
  return out;
}

// ---- YAML scalars ---------------------------------------------------------------------

struct ScalarCase {
  // The input text; written is the exact output expected from yaml_scalar.
  std::string text;
  std::string written;
};

class InitYamlScalar : public ::testing::TestWithParam<ScalarCase> {};

// Besides the exact output, the written form is read back as the value of a one-key mapping under
// Typed resolution. A form that reads as a number, boolean or null would not come back as Text.
TEST_P(InitYamlScalar, WritesPlainOnlyWhenSafe) {
  const auto& c = GetParam();
  EXPECT_EQ(yaml_scalar(c.text), c.written);
  // And the project's reader reads the written form back as the same text.
  auto doc = read_single_yaml_document("v: " + c.written + "\n");
  ASSERT_TRUE(doc.has_value()) << doc.error().display();
  ASSERT_TRUE(*doc && (*doc)->root().is_mapping());
  const NodeRef value = (*doc)->root().value(0);
  ASSERT_TRUE(value.is_scalar());
  const Scalar s = resolve_scalar(value, ScalarMode::Typed);
  EXPECT_EQ(s.type, Scalar::Type::Text);
  EXPECT_EQ(std::string(s.text), c.text);
}

// Plain output is kept only for names and paths. Type-looking words (null, yes, n), numbers in any
// notation, leading or embedded indicators, and spaces at either end are double-quoted. Control
// characters, the Unicode next-line, line and paragraph separators, a BOM and U+FFFE are escaped
// with upper-case hex digits. Other non-ASCII text, a no-break space included, stays literal
// inside the quotes.
INSTANTIATE_TEST_SUITE_P(
    InitYamlScalar, InitYamlScalar,
    ::testing::Values(
        // Names and paths stay plain.
        ScalarCase{"jaffle_shop", "jaffle_shop"}, ScalarCase{"p-dev", "p-dev"},
        ScalarCase{"dbt/jaffle_shop", "dbt/jaffle_shop"}, ScalarCase{"./dbt", "./dbt"}, ScalarCase{"../x", "../x"},
        ScalarCase{".dbt", ".dbt"}, ScalarCase{"/abs/path.d", "/abs/path.d"}, ScalarCase{"Prod.v2", "Prod.v2"},
        // What would read as another type, or not at all, is quoted.
        ScalarCase{"", R"("")"}, ScalarCase{"~", R"("~")"}, ScalarCase{"null", R"("null")"},
        ScalarCase{"NULL", R"("NULL")"}, ScalarCase{"true", R"("true")"}, ScalarCase{"False", R"("False")"},
        ScalarCase{"yes", R"("yes")"}, ScalarCase{"off", R"("off")"}, ScalarCase{"n", R"("n")"},
        ScalarCase{"y", R"("y")"},
        ScalarCase{"123", R"("123")"}, ScalarCase{"007", R"("007")"}, ScalarCase{"1e3", R"("1e3")"},
        ScalarCase{"0x1F", R"("0x1F")"}, ScalarCase{".inf", R"(".inf")"}, ScalarCase{".5", R"(".5")"},
        ScalarCase{"-1", R"("-1")"}, ScalarCase{"2024-01-01", R"("2024-01-01")"},
        // Indicators and spaces.
        ScalarCase{"dbt: prod", R"("dbt: prod")"}, ScalarCase{"#x", R"("#x")"}, ScalarCase{"a #b", R"("a #b")"},
        ScalarCase{"- a", R"("- a")"}, ScalarCase{"-", R"("-")"}, ScalarCase{" a", R"(" a")"},
        ScalarCase{"a ", R"("a ")"}, ScalarCase{"a:b", R"("a:b")"}, ScalarCase{"[x]", R"("[x]")"},
        ScalarCase{"{x}", R"("{x}")"}, ScalarCase{"*a", R"("*a")"}, ScalarCase{"&a", R"("&a")"},
        ScalarCase{"!t", R"("!t")"}, ScalarCase{"%x", R"("%x")"}, ScalarCase{"@x", R"("@x")"},
        ScalarCase{"`x`", R"("`x`")"}, ScalarCase{"'x'", R"("'x'")"}, ScalarCase{"?x", R"("?x")"},
        ScalarCase{"|", R"("|")"}, ScalarCase{">", R"(">")"}, ScalarCase{"a,b", R"("a,b")"},
        ScalarCase{"<<", R"("<<")"},
        // Escapes.
        ScalarCase{"say \"hi\"", R"("say \"hi\"")"}, ScalarCase{"back\\slash", R"("back\\slash")"},
        ScalarCase{"a\nb", R"("a\nb")"}, ScalarCase{"a\tb", R"("a\tb")"}, ScalarCase{"a\r", R"("a\r")"},
        ScalarCase{"\x01", R"("\x01")"}, ScalarCase{"\x1b[0m", R"("\x1B[0m")"}, ScalarCase{"\x7f", R"("\x7F")"},
        ScalarCase{"\u0085", R"("\x85")"}, ScalarCase{"\u00a0", "\"\u00a0\""}, ScalarCase{"\u2028", R"("\u2028")"},
        ScalarCase{"\u2029", R"("\u2029")"}, ScalarCase{"\ufeffx", R"("\uFEFFx")"},
        ScalarCase{"\xef\xbf\xbe", R"("\uFFFE")"},
        // Other non-ASCII text is kept as it is, inside quotes.
        ScalarCase{"café", "\"café\""}, ScalarCase{"数据", "\"数据\""},
        ScalarCase{"\U0001F600", "\"\U0001F600\""}));

// ---- The dbt project's name -------------------------------------------------------------

struct NameCase {
  std::string label;
  std::string text;
  std::optional<std::string> name;  // none: a parse error
  // A substring expected in the error text. It is empty by default, and every text contains the
  // empty string.
  std::string error_part = {};
};

class InitDbtProjectName : public ::testing::TestWithParam<NameCase> {};

// Only a top-level name that resolves to text counts: quoted numbers, !!str, a local tag and an
// alias all do. Integers, booleans, nulls, collections, a nested name, or a root that is not a
// mapping give my-dbt-project. Syntax errors, a second document, a duplicate name key and invalid
// UTF-8 are parse errors.
TEST_P(InitDbtProjectName, ReadsTextNamesOnly) {
  const auto& c = GetParam();
  auto name = dbt_project_name(c.text);
  if (c.name) {
    ASSERT_TRUE(name.has_value()) << name.error().display();
    EXPECT_EQ(*name, *c.name);
  } else {
    // *name is streamed only when the assertion fails, that is, only when a name came back.
    ASSERT_FALSE(name.has_value()) << *name;
    EXPECT_EQ(name.error().kind, InitError::Kind::DbtProjectParse);
    EXPECT_TRUE(name.error().display().starts_with("failed to parse dbt_project.yml: ")) << name.error().display();
    EXPECT_NE(name.error().display().find(c.error_part), std::string::npos) << name.error().display();
  }
}

INSTANTIATE_TEST_SUITE_P(
    InitDbtProjectName, InitDbtProjectName,
    ::testing::Values(NameCase{"Plain", "name: jaffle_shop\nversion: '1.0'\n", "jaffle_shop"},
                      NameCase{"Quoted", "name: \"jaffle shop\"\n", "jaffle shop"},
                      NameCase{"QuotedNumber", "name: '123'\n", "123"},
                      NameCase{"StrTag", "name: !!str 123\n", "123"},
                      NameCase{"LocalTag", "name: !custom jaffle\n", "jaffle"},
                      NameCase{"Alias", "vars: &n jaffle\nname: *n\n", "jaffle"},
                      NameCase{"QuotedKey", "\"name\": jaffle\n", "jaffle"},
                      NameCase{"NestedNameIgnored", "models:\n  name: inner\n", "my-dbt-project"},
                      NameCase{"Missing", "version: 2\n", "my-dbt-project"},
                      NameCase{"Integer", "name: 123\n", "my-dbt-project"},
                      NameCase{"Boolean", "name: true\n", "my-dbt-project"},
                      NameCase{"Null", "name:\n", "my-dbt-project"},
                      NameCase{"Tilde", "name: ~\n", "my-dbt-project"},
                      NameCase{"IntTag", "name: !!int 5\n", "my-dbt-project"},
                      NameCase{"Sequence", "name: [a]\n", "my-dbt-project"},
                      NameCase{"Mapping", "name: {a: b}\n", "my-dbt-project"},
                      NameCase{"Empty", "", "my-dbt-project"},
                      NameCase{"OnlyComment", "# nothing\n", "my-dbt-project"},
                      NameCase{"RootSequence", "- name\n", "my-dbt-project"},
                      NameCase{"RootScalar", "name\n", "my-dbt-project"},
                      NameCase{"Syntax", "name: [\n", std::nullopt, "line"},
                      NameCase{"TwoDocuments", "name: a\n---\nname: b\n", std::nullopt},
                      NameCase{"DuplicateName", "name: a\nname: b\n", std::nullopt, "duplicate field `name`"},
                      NameCase{"NotUtf8", "name: \xff\n", std::nullopt}),
    [](const auto& info) { return info.param.label; });

// ---- init_workspace ----------------------------------------------------------------------

class InitWorkspace : public ::testing::Test {
 protected:
  // The state path is nested several levels deep, so init_workspace must create the missing
  // parents.
  InitWorkspace() : dir_("init") {}
  stdfs::path base() const { return dir_ / "project"; }
  stdfs::path state() const { return dir_ / "state/nested/.vesk"; }
  TestDir dir_;
};

// A fresh workspace gets resources/, a config.yaml for the local backend, a logs directory and a
// logs.db holding three tables, but no watermarks directory.
TEST_F(InitWorkspace, CreatesTheLayout) {
  ASSERT_TRUE(init_workspace(base(), state()).has_value());
  EXPECT_TRUE(stdfs::is_directory(base() / "resources"));
  EXPECT_EQ(read_bytes(state() / "config.yaml"), "backend:\n  type: local\n");
  EXPECT_TRUE(stdfs::is_directory(state() / "logs"));
  EXPECT_EQ(table_names(state() / "logs.db"),
            (std::vector<std::string>{"evaluate_logs", "sync_evaluations", "sync_logs"}));
  EXPECT_FALSE(stdfs::exists(state() / "watermarks"));
}

// An existing database means nothing is reset: the edited config, a logged row and the watermark
// files must all survive a second call.
TEST_F(InitWorkspace, SecondCallChangesNothing) {
  ASSERT_TRUE(init_workspace(base(), state()).has_value());
  write_bytes(state() / "config.yaml", "backend:\n  type: s3\n");
  {
    // The inner scope closes the store before the database bytes are captured for comparison.
    auto store = log::LogStore::open(state() / "logs.db", state() / "logs");
    ASSERT_TRUE(store.has_value());
    ASSERT_TRUE(store->write_sync_lock_log("e1", "orders", 1, "waiting", "2026-01-01T00:00:00Z").has_value());
  }
  write_bytes(state() / "watermarks/sync_logs.json", "{\"last_rowid\":1}");
  write_bytes(state() / "watermarks/_last_export_time", "x");
  const std::string db_before = read_bytes(state() / "logs.db");

  ASSERT_TRUE(init_workspace(base(), state()).has_value());
  EXPECT_EQ(read_bytes(state() / "config.yaml"), "backend:\n  type: s3\n");
  EXPECT_EQ(read_bytes(state() / "logs.db"), db_before);
  EXPECT_EQ(read_bytes(state() / "watermarks/sync_logs.json"), "{\"last_rowid\":1}");
  EXPECT_TRUE(stdfs::exists(state() / "watermarks/_last_export_time"));
}

// Without logs.db the database counts as new. Only regular files named something.json, in lower
// case, are then removed: x..json goes, while .json, notes.JSON, sync_logs.json.bak and the
// directory folder.json with its contents stay.
TEST_F(InitWorkspace, NewDatabaseClearsOnlyJsonWatermarks) {
  const auto w = state() / "watermarks";
  for (const char* name : {"evaluate_logs.json", "sync_logs.json", "x..json"})
    write_bytes(w / name, "{}");
  for (const char* name : {"_last_export_time", "notes.JSON", "sync_logs.json.bak", ".json", "json"})
    write_bytes(w / name, "keep");
  stdfs::create_directories(w / "folder.json");
  write_bytes(w / "folder.json/inner.json", "keep");

  ASSERT_TRUE(init_workspace(base(), state()).has_value());
  std::vector<std::string> left;
  for (const auto& e : stdfs::directory_iterator(w)) left.push_back(e.path().filename().string());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{".json", "_last_export_time", "folder.json", "json", "notes.JSON",
                                            "sync_logs.json.bak"}));
  EXPECT_TRUE(stdfs::exists(w / "folder.json/inner.json"));
  EXPECT_TRUE(stdfs::exists(state() / "logs.db"));
}

// A watermarks path that is a plain file neither blocks init nor gets replaced.
TEST_F(InitWorkspace, WatermarksThatAreAFileAreLeftAlone) {
  write_bytes(state() / "watermarks", "not a directory");
  ASSERT_TRUE(init_workspace(base(), state()).has_value());
  EXPECT_EQ(read_bytes(state() / "watermarks"), "not a directory");
}

TEST_F(InitWorkspace, RecreatedConfigDoesNotMakeTheDatabaseNew) {
  // Only a new database clears the watermarks; a missing config.yaml is
  // written again without that.
  ASSERT_TRUE(init_workspace(base(), state()).has_value());
  stdfs::remove(state() / "config.yaml");
  write_bytes(state() / "watermarks/evaluate_logs.json", "{}");
  ASSERT_TRUE(init_workspace(base(), state()).has_value());
  EXPECT_TRUE(stdfs::exists(state() / "watermarks/evaluate_logs.json"));
  EXPECT_EQ(read_bytes(state() / "config.yaml"), "backend:\n  type: local\n");
}

struct WorkspaceFailure {
  std::string label;
  std::string blocker;  // a file placed here first, relative to the test directory
  std::string display_prefix;
  // Whether config.yaml is expected to exist after the failure, which shows how far the steps got.
  bool state_created;
};

class InitWorkspaceFailure : public ::testing::TestWithParam<WorkspaceFailure> {};

// A blocker ending in / is made as a directory, and anything else as a file. The step that failed
// then shows in the error prefix and in whether config.yaml was written.
TEST_P(InitWorkspaceFailure, StopsAtTheFailingStep) {
  const auto& c = GetParam();
  TestDir dir("init");
  if (c.blocker.ends_with("/")) stdfs::create_directories(dir / c.blocker);
  else write_bytes(dir / c.blocker, "x");
  auto r = init_workspace(dir / "project", dir / "state");
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().display().starts_with(c.display_prefix)) << r.error().display();
  EXPECT_EQ(stdfs::exists(dir / "state/config.yaml"), c.state_created);
  EXPECT_FALSE(stdfs::exists(dir / "state/logs"));
}

// The rows fix the order of the steps. A file in place of resources/ fails before any state is
// written, and a file in place of state stops config.yaml. A directory in place of logs.db fails
// with a log error after config.yaml exists. The logs directory never appears in any of them.
INSTANTIATE_TEST_SUITE_P(
    InitWorkspaceFailure, InitWorkspaceFailure,
    ::testing::Values(WorkspaceFailure{"ResourcesIsAFile", "project/resources", "I/O error: ", false},
                      WorkspaceFailure{"StateIsAFile", "state", "I/O error: ", false},
                      WorkspaceFailure{"DatabaseIsADirectory", "state/logs.db/", "log error: ", true}),
    [](const auto& info) { return info.param.label; });

// A file named logs fails the last step with an Io error, which comes only after logs.db and
// config.yaml exist.
TEST_F(InitWorkspace, LogsIsAFileFailsLast) {
  write_bytes(state() / "logs", "x");
  auto r = init_workspace(base(), state());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, InitError::Kind::Io);
  // Everything before the last step is in place.
  EXPECT_TRUE(stdfs::exists(state() / "logs.db"));
  EXPECT_TRUE(stdfs::exists(state() / "config.yaml"));
}

// A NUL in either path is refused before anything is created. init_workspace_at takes the paths as
// strings and reports each one with its own text.
TEST_F(InitWorkspace, NulInPathsIsRefusedBeforeAnythingIsCreated) {
  auto base_nul = init_workspace(base().string() + std::string("\0x", 2), state());
  ASSERT_FALSE(base_nul.has_value());
  EXPECT_EQ(base_nul.error().display(), "I/O error: base directory contains a NUL byte");
  auto state_nul = init_workspace_at(base().string(), state().string() + std::string("\0x", 2));
  ASSERT_FALSE(state_nul.has_value());
  EXPECT_EQ(state_nul.error().display(), "I/O error: state directory contains a NUL byte");
  EXPECT_FALSE(stdfs::exists(base()));
  EXPECT_FALSE(stdfs::exists(dir_ / "state"));
}

// With no state directory given, init_workspace_at puts it at $HOME/.vesk. HOME is pointed into
// the test directory for the scope.
TEST_F(InitWorkspace, DefaultStateDirectoryIsInHome) {
  EnvGuard home("HOME", (dir_ / "home").c_str());
  ASSERT_TRUE(init_workspace_at(base().string(), std::nullopt).has_value());
  EXPECT_EQ(read_bytes(dir_ / "home/.vesk/config.yaml"), "backend:\n  type: local\n");
  EXPECT_TRUE(stdfs::exists(dir_ / "home/.vesk/logs.db"));
}

// With HOME unset, the expected path comes from the password entry of the current user. It is the
// relative .vesk when that entry or its home directory is missing or empty.
TEST(InitDefaultStateDirectory, WithoutHomeTheUserDatabaseDecides) {
  // Nothing is written here: only the resolution is checked.
  EnvGuard home("HOME", nullptr);
  const passwd* entry = ::getpwuid(::getuid());
  if (entry == nullptr || entry->pw_dir == nullptr || entry->pw_dir[0] == '\0')
    EXPECT_EQ(default_vesk_dir(), stdfs::path(".vesk"));
  else
    EXPECT_EQ(default_vesk_dir(), stdfs::path(entry->pw_dir) / ".vesk");
}

TEST(InitErrorDisplay, FixedTexts) {
  // An Io error shows the system message followed by (os error N); for ENOENT, N is 2 here.
  EXPECT_EQ(InitError::io(io_error_from_errno(ENOENT)).display(), "I/O error: No such file or directory (os error 2)");
  EXPECT_EQ(InitError::log(log::LogError::sqlite("disk I/O error")).display(),
            "log error: sqlite error: disk I/O error");
  EXPECT_EQ(InitError::dbt_project_not_found("dbt/x").display(), "dbt_project.yml not found in dbt/x");
  EXPECT_EQ(InitError::dbt_project_parse("bad at line 1 column 2").display(),
            "failed to parse dbt_project.yml: bad at line 1 column 2");
}

}  // namespace
}  // namespace vesk::runtime::init
