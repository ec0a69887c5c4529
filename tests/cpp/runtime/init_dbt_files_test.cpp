// write_init_dbt_files: the exact files, every value read back by the
// project's readers, the refusals, and the JSON entry.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "runtime/init.hpp"
#include "runtime/init_fixture.hpp"
#include "runtime/kind/kind.hpp"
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

// ---- write_init_dbt_files: exact files --------------------------------------------------

struct Project {
  // Directory, relative to the test's working directory, that gets a dbt_project.yml holding
  // dbt_project_yml.
  std::string dir;
  std::string dbt_project_yml;
};

// One table row: the projects to create, the entries handed to write_init_dbt_files in order, and
// the exact bytes expected in each output file. An empty optional means that file must not exist
// and its returned path must be empty, as in NoEntries, where neither file is written.
struct FilesCase {
  std::string label;
  std::vector<Project> projects;
  // Each entry reads as {projectDir, profile, target}. A target of nullopt gives a connection
  // named after the profile alone.
  std::vector<DbtProjectEntry> entries;
  std::optional<std::string> connection_yaml;  // none: not written
  std::optional<std::string> origin_yaml;
};

class InitWriteDbtFiles : public ::testing::TestWithParam<FilesCase> {};

// Runs in a fresh directory that already has resources/, because write_init_dbt_files does not
// create it (see MissingResourcesDirectoryIsAnIoErrorAfterTheChecks). With base "." the returned
// paths begin with "./", and they are compared as paths.
TEST_P(InitWriteDbtFiles, WritesExactFiles) {
  const auto& c = GetParam();
  TestDir dir("init");
  InDirectory in(dir.path());
  stdfs::create_directories("resources");
  for (const auto& p : c.projects) dbt_project(p.dir, p.dbt_project_yml);

  auto files = write_init_dbt_files(".", c.entries);
  // The streamed error text is evaluated only when the assertion fails, so error() is never
  // reached on a success value. The same pattern recurs below.
  ASSERT_TRUE(files.has_value()) << files.error().display();
  // A returned path is present exactly when its file was written, so the case's optional decides
  // both checks.
  EXPECT_EQ(files->connection_path.has_value(), c.connection_yaml.has_value());
  EXPECT_EQ(files->origin_path.has_value(), c.origin_yaml.has_value());
  if (c.connection_yaml) {
    EXPECT_EQ(*files->connection_path, stdfs::path("./resources/connection.yaml"));
    EXPECT_EQ(read_bytes("resources/connection.yaml"), *c.connection_yaml);
  } else {
    EXPECT_FALSE(stdfs::exists("resources/connection.yaml"));
  }
  if (c.origin_yaml) {
    EXPECT_EQ(*files->origin_path, stdfs::path("./resources/origin.yaml"));
    EXPECT_EQ(read_bytes("resources/origin.yaml"), *c.origin_yaml);
  } else {
    EXPECT_FALSE(stdfs::exists("resources/origin.yaml"));
  }
}

// The rows pin down the naming rules. A connection is called after its profile, or profile-target
// when a target is given, so p and dev give p-dev. Entries that share a profile and target share
// one connection, listed in the order first seen, so q-prod comes before p. An Origin takes the
// text name from dbt_project.yml, or else my-dbt-project: version: 2 has no name, and name: 42 is
// an integer. Values that would read as another type, or that hold indicators, are double-quoted
// with escapes. Several documents are joined by ---.
INSTANTIATE_TEST_SUITE_P(
    InitWriteDbtFiles, InitWriteDbtFiles,
    ::testing::Values(
        FilesCase{"ProfileOnly",
                  {{"shop", "name: jaffle_shop\n"}},
                  {{"shop", "p", std::nullopt}},
                  "apiVersion: vesk.dev/v1alpha1\nkind: Connection\nmetadata:\n  name: p\nspec:\n  type: dbt\n"
                  "  profile: p\n",
                  "apiVersion: vesk.dev/v1alpha1\nkind: Origin\nmetadata:\n  name: jaffle_shop\nspec:\n  type: DBT\n"
                  "  connection: p\n  projectDir: shop\n"},
        FilesCase{"WithTarget",
                  {{"dbt/shop", "name: shop\n"}},
                  {{"dbt/shop", "p", "dev"}},
                  "apiVersion: vesk.dev/v1alpha1\nkind: Connection\nmetadata:\n  name: p-dev\nspec:\n  type: dbt\n"
                  "  profile: p\n  target: dev\n",
                  "apiVersion: vesk.dev/v1alpha1\nkind: Origin\nmetadata:\n  name: shop\nspec:\n  type: DBT\n"
                  "  connection: p-dev\n  projectDir: dbt/shop\n"},
        FilesCase{"SharedProfile",
                  {{"a", "name: first\n"}, {"b", "name: second\n"}},
                  {{"a", "p", std::nullopt}, {"b", "p", std::nullopt}},
                  "apiVersion: vesk.dev/v1alpha1\nkind: Connection\nmetadata:\n  name: p\nspec:\n  type: dbt\n"
                  "  profile: p\n",
                  "apiVersion: vesk.dev/v1alpha1\nkind: Origin\nmetadata:\n  name: first\nspec:\n  type: DBT\n"
                  "  connection: p\n  projectDir: a\n"
                  "---\n"
                  "apiVersion: vesk.dev/v1alpha1\nkind: Origin\nmetadata:\n  name: second\nspec:\n  type: DBT\n"
                  "  connection: p\n  projectDir: b\n"},
        FilesCase{"ConnectionsInFirstOrder",
                  {{"a", "name: a\n"}, {"b", "name: b\n"}, {"c", "name: c\n"}},
                  {{"a", "q", "prod"}, {"b", "p", std::nullopt}, {"c", "q", "prod"}},
                  "apiVersion: vesk.dev/v1alpha1\nkind: Connection\nmetadata:\n  name: q-prod\nspec:\n  type: dbt\n"
                  "  profile: q\n  target: prod\n"
                  "---\n"
                  "apiVersion: vesk.dev/v1alpha1\nkind: Connection\nmetadata:\n  name: p\nspec:\n  type: dbt\n"
                  "  profile: p\n",
                  "apiVersion: vesk.dev/v1alpha1\nkind: Origin\nmetadata:\n  name: a\nspec:\n  type: DBT\n"
                  "  connection: q-prod\n  projectDir: a\n"
                  "---\n"
                  "apiVersion: vesk.dev/v1alpha1\nkind: Origin\nmetadata:\n  name: b\nspec:\n  type: DBT\n"
                  "  connection: p\n  projectDir: b\n"
                  "---\n"
                  "apiVersion: vesk.dev/v1alpha1\nkind: Origin\nmetadata:\n  name: c\nspec:\n  type: DBT\n"
                  "  connection: q-prod\n  projectDir: c\n"},
        FilesCase{"DefaultProjectName",
                  {{"x", "version: 2\n"}, {"z", "name: 42\n"}},
                  {{"x", "p", std::nullopt}, {"z", "p", std::nullopt}},
                  "apiVersion: vesk.dev/v1alpha1\nkind: Connection\nmetadata:\n  name: p\nspec:\n  type: dbt\n"
                  "  profile: p\n",
                  "apiVersion: vesk.dev/v1alpha1\nkind: Origin\nmetadata:\n  name: my-dbt-project\nspec:\n"
                  "  type: DBT\n  connection: p\n  projectDir: x\n"
                  "---\n"
                  "apiVersion: vesk.dev/v1alpha1\nkind: Origin\nmetadata:\n  name: my-dbt-project\nspec:\n"
                  "  type: DBT\n  connection: p\n  projectDir: z\n"},
        FilesCase{"HostileValues",
                  {{"dbt: prod", named("#x")}},
                  {{"dbt: prod", "123", "true"}},
                  "apiVersion: vesk.dev/v1alpha1\nkind: Connection\nmetadata:\n  name: \"123-true\"\nspec:\n"
                  "  type: dbt\n  profile: \"123\"\n  target: \"true\"\n",
                  "apiVersion: vesk.dev/v1alpha1\nkind: Origin\nmetadata:\n  name: \"#x\"\nspec:\n  type: DBT\n"
                  "  connection: \"123-true\"\n  projectDir: \"dbt: prod\"\n"},
        FilesCase{"EscapedValues",
                  {{" a\tb", named("- a\nb")}},
                  {{" a\tb", "null", "~"}},
                  "apiVersion: vesk.dev/v1alpha1\nkind: Connection\nmetadata:\n  name: \"null-~\"\nspec:\n"
                  "  type: dbt\n  profile: \"null\"\n  target: \"~\"\n",
                  "apiVersion: vesk.dev/v1alpha1\nkind: Origin\nmetadata:\n  name: \"- a\\nb\"\nspec:\n"
                  "  type: DBT\n  connection: \"null-~\"\n  projectDir: \" a\\tb\"\n"},
        // "a-b" (no target) and "a" with target "b" would share a name: the
        // later one is numbered so that each Origin keeps its own profile.
        FilesCase{"NameClash",
                  {{"one", "name: one\n"}, {"two", "name: two\n"}, {"three", "name: three\n"}},
                  {{"one", "a-b", std::nullopt}, {"two", "a", "b"}, {"three", "a", "b"}},
                  "apiVersion: vesk.dev/v1alpha1\nkind: Connection\nmetadata:\n  name: a-b\nspec:\n  type: dbt\n"
                  "  profile: a-b\n"
                  "---\n"
                  "apiVersion: vesk.dev/v1alpha1\nkind: Connection\nmetadata:\n  name: a-b-2\nspec:\n  type: dbt\n"
                  "  profile: a\n  target: b\n",
                  "apiVersion: vesk.dev/v1alpha1\nkind: Origin\nmetadata:\n  name: one\nspec:\n  type: DBT\n"
                  "  connection: a-b\n  projectDir: one\n"
                  "---\n"
                  "apiVersion: vesk.dev/v1alpha1\nkind: Origin\nmetadata:\n  name: two\nspec:\n  type: DBT\n"
                  "  connection: a-b-2\n  projectDir: two\n"
                  "---\n"
                  "apiVersion: vesk.dev/v1alpha1\nkind: Origin\nmetadata:\n  name: three\nspec:\n  type: DBT\n"
                  "  connection: a-b-2\n  projectDir: three\n"},
        FilesCase{"NoEntries", {}, {}, std::nullopt, std::nullopt}),
    [](const auto& info) { return info.param.label; });

// ---- write_init_dbt_files: every value reads back -------------------------------------------

// The text of a scalar at `path` in a mapping, as the typed reader sees it;
// none when it is missing or not a text.
std::optional<std::string> text_at(NodeRef node, std::initializer_list<std::string_view> path) {
  // Descends one mapping per key. When several entries match a key, the last one wins, because the
  // loop keeps overwriting next.
  for (std::string_view key : path) {
    if (!node.is_mapping()) return std::nullopt;
    std::optional<NodeRef> next;
    for (std::size_t e = 0; e < node.size(); ++e)
      if (node.key(e).text() == key) next = node.value(e);
    if (!next) return std::nullopt;
    node = *next;
  }
  // Typed resolution makes this strict. An unquoted 123 or true resolves to a non-text type and
  // yields nullopt, so a value written without the quotes it needs fails the equality checks.
  if (!node.is_scalar()) return std::nullopt;
  const Scalar s = resolve_scalar(node, ScalarMode::Typed);
  if (s.type != Scalar::Type::Text) return std::nullopt;
  return std::string(s.text);
}

// Collects every document of a YAML stream. A read error is recorded as a failure and ends the
// loop, so the caller's count assertion then fails and shows the text.
std::vector<Document> documents(const std::string& text) {
  std::vector<Document> out;
  YamlStream stream(text);
  for (;;) {
    auto doc = stream.next_document();
    EXPECT_TRUE(doc.has_value()) << doc.error().display() << "\n" << text;
    // An engaged result that holds no document marks the end of the stream.
    if (!doc || !*doc) break;
    out.push_back(std::move(**doc));
  }
  return out;
}

// A value that the resource model takes as a name (the profile, the target
// and the project directory double as names here).
bool is_valid_name(const std::string& v) { return kind::validate_name(v, "X").has_value(); }

// The parameter is used at once as the project directory, profile, target and dbt project name.
// Each field's quoting is therefore checked against the same hostile text.
class InitValueRoundTrip : public ::testing::TestWithParam<std::string> {};

TEST_P(InitValueRoundTrip, EveryValueReadsBackUnchanged) {
  const std::string& v = GetParam();
  TestDir dir("init");
  InDirectory in(dir.path());
  stdfs::create_directories("resources");
  // An empty value cannot name a directory, so its dbt_project.yml goes into the current
  // directory, which the empty projectDir is expected to resolve to.
  dbt_project(v.empty() ? stdfs::path(".") : stdfs::path(v), named(v));
  // The same profile with and without a target gives two distinct connections, v-v and v, so both
  // files must hold exactly two documents.
  const std::vector<DbtProjectEntry> entries{{v, v, v}, {v, v, std::nullopt}};

  auto files = write_init_dbt_files(".", entries);
  ASSERT_TRUE(files.has_value()) << files.error().display();
  const std::string connection_text = read_bytes("resources/connection.yaml");
  const std::string origin_text = read_bytes("resources/origin.yaml");

  // For jaffle_shop this is jaffle_shop-jaffle_shop: the hyphen joins the profile and the target.
  const std::string with_target = v + "-" + v;
  const auto connections = documents(connection_text);
  ASSERT_EQ(connections.size(), 2u) << connection_text;
  EXPECT_EQ(text_at(connections[0].root(), {"metadata", "name"}), with_target);
  EXPECT_EQ(text_at(connections[0].root(), {"spec", "profile"}), v);
  EXPECT_EQ(text_at(connections[0].root(), {"spec", "target"}), v);
  EXPECT_EQ(text_at(connections[1].root(), {"metadata", "name"}), v);
  EXPECT_EQ(text_at(connections[1].root(), {"spec", "profile"}), v);
  EXPECT_EQ(text_at(connections[1].root(), {"spec", "target"}), std::nullopt);
  // Exactly four top-level keys (apiVersion, kind, metadata, spec) means no stray key was written
  // where the target was left out.
  EXPECT_EQ(connections[1].root().size(), 4u);

  const auto origins = documents(origin_text);
  ASSERT_EQ(origins.size(), 2u) << origin_text;
  // Both Origins read the same project name and directory; only their connection differs.
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(text_at(origins[i].root(), {"metadata", "name"}), v);
    EXPECT_EQ(text_at(origins[i].root(), {"spec", "projectDir"}), v);
    EXPECT_EQ(text_at(origins[i].root(), {"spec", "type"}), "DBT");
  }
  EXPECT_EQ(text_at(origins[0].root(), {"spec", "connection"}), with_target);
  EXPECT_EQ(text_at(origins[1].root(), {"spec", "connection"}), v);

  // The resource model takes them as the documents they are meant to be.
  if (!is_valid_name(v)) return;
  // Reached only for values that validate_name accepts. Any other value ends the test after the
  // YAML-level checks above.
  auto conn_kinds = kind::parse_kinds(connection_text);
  ASSERT_TRUE(conn_kinds.has_value()) << conn_kinds.error().display() << "\n" << connection_text;
  ASSERT_EQ(conn_kinds->size(), 2u);
  // std::get throws if the document parsed as another kind, which fails the test instead of
  // reading the wrong member.
  const auto& c0 = std::get<kind::ConnectionKind>((*conn_kinds)[0]);
  const auto& dbt0 = std::get<kind::DbtConnectionSpec>(c0.spec);
  EXPECT_EQ(c0.api_version, "vesk.dev/v1alpha1");
  EXPECT_EQ(c0.metadata.name, with_target);
  EXPECT_EQ(dbt0.profile, v);
  EXPECT_EQ(dbt0.target, v);
  const auto& c1 = std::get<kind::ConnectionKind>((*conn_kinds)[1]);
  EXPECT_EQ(c1.metadata.name, v);
  EXPECT_EQ(std::get<kind::DbtConnectionSpec>(c1.spec).target, std::nullopt);

  auto origin_kinds = kind::parse_kinds(origin_text);
  ASSERT_TRUE(origin_kinds.has_value()) << origin_kinds.error().display() << "\n" << origin_text;
  ASSERT_EQ(origin_kinds->size(), 2u);
  const auto& o0 = std::get<kind::OriginKind>((*origin_kinds)[0]);
  EXPECT_EQ(o0.metadata.name, v);
  EXPECT_EQ(o0.spec.dbt().connection, with_target);
  EXPECT_EQ(o0.spec.dbt().project_dir, v);
  EXPECT_EQ(std::get<kind::OriginKind>((*origin_kinds)[1]).spec.dbt().connection, v);
}

// The values cover YAML type words (true, null, ~, yes), numbers in several notations, flow and
// block indicators, comment, anchor, alias and tag starters, and document markers. They also cover
// leading and trailing spaces, control characters, the Unicode line separators, a leading
// byte-order mark, non-ASCII text and the empty string.
INSTANTIATE_TEST_SUITE_P(InitValueRoundTrip, InitValueRoundTrip,
                         ::testing::Values("jaffle_shop", "dbt: prod", "123", "true", "null", "", "~", " lead",
                                           "trail ", "#x", "- a", "a\nb", "a\tb", "say \"hi\" \\ bye", "yes",
                                           "1.5", "0o17", "[x]", "{a: b}", "*ref", "&anchor", "!tag", "%d", "@x",
                                           "a: b # c", "\x1b\x7f", "\u0085\u2028\u2029", "\ufeffbom", "café ☕",
                                           "--- ", "...", "? x", "| x", "> x"));

// ---- write_init_dbt_files: refusals and existing files --------------------------------------

class InitWriteDbtFilesEdges : public ::testing::Test {
 protected:
  // Every edge test starts in its own directory with resources/ present and a valid project, shop,
  // whose name is shop.
  InitWriteDbtFilesEdges() : dir_("init"), in_(dir_.path()) {
    stdfs::create_directories("resources");
    dbt_project("shop", "name: shop\n");
  }
  // Checks ./resources relative to the current directory. When another base is used, this also
  // shows that the local resources stayed untouched.
  static bool nothing_written() {
    return !stdfs::exists("resources/connection.yaml") && !stdfs::exists("resources/origin.yaml");
  }
  // Declared before in_, so the directory exists when in_ enters it. Members are destroyed in
  // reverse order, so in_ restores the previous directory before dir_ is destroyed.
  TestDir dir_;
  InDirectory in_;
};

// An existing origin.yaml ends the call with success and no paths before any entry is checked. The
// first entry's directory does not exist, yet no error comes back, and connection.yaml is not
// created either.
TEST_F(InitWriteDbtFilesEdges, ExistingOriginFileStopsEverything) {
  write_bytes("resources/origin.yaml", "mine\n");
  auto files = write_init_dbt_files(".", {{"does/not/exist", "p", std::nullopt}, {"shop", "q", "dev"}});
  ASSERT_TRUE(files.has_value()) << files.error().display();
  EXPECT_EQ(*files, InitFiles{});
  EXPECT_EQ(read_bytes("resources/origin.yaml"), "mine\n");
  EXPECT_FALSE(stdfs::exists("resources/connection.yaml"));
}

// Only origin.yaml must be new. An existing connection.yaml is kept byte for byte and its path
// comes back empty, while the Origin still refers to connection p even though the kept file may
// not define it.
TEST_F(InitWriteDbtFilesEdges, ExistingConnectionFileIsKept) {
  write_bytes("resources/connection.yaml", "mine\n");
  auto files = write_init_dbt_files(".", {{"shop", "p", std::nullopt}});
  ASSERT_TRUE(files.has_value()) << files.error().display();
  EXPECT_EQ(files->connection_path, std::nullopt);
  EXPECT_EQ(files->origin_path, stdfs::path("./resources/origin.yaml"));
  EXPECT_EQ(read_bytes("resources/connection.yaml"), "mine\n");
  EXPECT_NE(read_bytes("resources/origin.yaml").find("  connection: p\n"), std::string::npos);
}

TEST_F(InitWriteDbtFilesEdges, MissingProjectFileFailsBeforeAnyWrite) {
  // The first entry is fine; the second one's failure still leaves both unwritten.
  stdfs::create_directories("empty");
  // Entry order decides only which error is reported, because all entries are read before anything
  // is written.
  auto files = write_init_dbt_files(".", {{"shop", "p", std::nullopt}, {"empty", "p", std::nullopt}});
  ASSERT_FALSE(files.has_value());
  EXPECT_EQ(files.error(), InitError::dbt_project_not_found("empty"));
  EXPECT_EQ(files.error().display(), "dbt_project.yml not found in empty");
  EXPECT_TRUE(nothing_written());

  // A missing directory gives the same not-found error, naming the projectDir as it was given.
  auto missing_dir = write_init_dbt_files(".", {{"no/such/dir", "p", std::nullopt}});
  ASSERT_FALSE(missing_dir.has_value());
  EXPECT_EQ(missing_dir.error().display(), "dbt_project.yml not found in no/such/dir");
}

TEST_F(InitWriteDbtFilesEdges, UnreadableOrInvalidProjectFileFailsBeforeAnyWrite) {
  // An unclosed flow sequence is a YAML syntax error, reported as DbtProjectParse.
  dbt_project("broken", "name: [\n");
  auto broken = write_init_dbt_files(".", {{"shop", "p", std::nullopt}, {"broken", "p", std::nullopt}});
  ASSERT_FALSE(broken.has_value());
  EXPECT_EQ(broken.error().kind, InitError::Kind::DbtProjectParse);
  EXPECT_TRUE(broken.error().display().starts_with("failed to parse dbt_project.yml: ")) << broken.error().display();
  EXPECT_TRUE(nothing_written());

  // A dbt_project.yml that is a directory exists but cannot be read as a file, so this is an Io
  // error rather than not-found.
  stdfs::create_directories("dir_project/dbt_project.yml");
  auto directory = write_init_dbt_files(".", {{"dir_project", "p", std::nullopt}});
  ASSERT_FALSE(directory.has_value());
  EXPECT_EQ(directory.error().kind, InitError::Kind::Io);
  EXPECT_TRUE(directory.error().display().starts_with("I/O error: ")) << directory.error().display();
  EXPECT_TRUE(nothing_written());
}

TEST_F(InitWriteDbtFilesEdges, MissingResourcesDirectoryIsAnIoErrorAfterTheChecks) {
  // Removes the empty resources/ made by the fixture. The write then fails with ENOENT, and
  // resources/ is not created on demand.
  stdfs::remove("resources");
  auto files = write_init_dbt_files(".", {{"shop", "p", std::nullopt}});
  ASSERT_FALSE(files.has_value());
  EXPECT_EQ(files.error().kind, InitError::Kind::Io);
  EXPECT_EQ(files.error().display(), "I/O error: No such file or directory (os error 2)");
  EXPECT_FALSE(stdfs::exists("resources"));

  // An entry's own fault is reported first.
  auto missing = write_init_dbt_files(".", {{"shop", "p", std::nullopt}, {"gone", "p", std::nullopt}});
  // With resources/ still missing, the second entry's missing project is reported instead of the
  // later write failure.
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind, InitError::Kind::DbtProjectNotFound);
}

// Output goes under base/resources, while the project file is still looked up relative to the
// current directory.
TEST_F(InitWriteDbtFilesEdges, ResourcesInAnotherBaseDirectory) {
  stdfs::create_directories("base/resources");
  auto files = write_init_dbt_files("base", {{"shop", "p", std::nullopt}});
  ASSERT_TRUE(files.has_value()) << files.error().display();
  EXPECT_EQ(files->connection_path, stdfs::path("base/resources/connection.yaml"));
  EXPECT_EQ(files->origin_path, stdfs::path("base/resources/origin.yaml"));
  // The project directory stays relative to the current directory.
  EXPECT_NE(read_bytes("base/resources/origin.yaml").find("  projectDir: shop\n"), std::string::npos);
  // Nothing lands in ./resources, which the fixture created and left empty.
  EXPECT_TRUE(nothing_written());
}

// One refused entry, together with the text of the Io error it must produce.
struct RefusalCase {
  std::string label;
  DbtProjectEntry entry;
  std::string project_yml;  // of the entry's project directory
  std::string display;
};

class InitWriteDbtFilesRefusal : public ::testing::TestWithParam<RefusalCase> {};

// A valid first entry is passed ahead of the refused one, so the refusal must come before any file
// is written.
TEST_P(InitWriteDbtFilesRefusal, RefusesBeforeAnyWrite) {
  const auto& c = GetParam();
  TestDir dir("init");
  InDirectory in(dir.path());
  stdfs::create_directories("resources");
  dbt_project("shop", c.project_yml);
  auto files = write_init_dbt_files(".", {{"shop", "p", std::nullopt}, c.entry});
  ASSERT_FALSE(files.has_value());
  // Every refusal is reported as Kind::Io, not as a parse or not-found error.
  EXPECT_EQ(files.error().kind, InitError::Kind::Io);
  EXPECT_EQ(files.error().display(), c.display);
  EXPECT_FALSE(stdfs::exists("resources/connection.yaml"));
  EXPECT_FALSE(stdfs::exists("resources/origin.yaml"));
}

// Strings that carry NUL are built with an explicit length, because the C-string constructor would
// stop at the NUL. In NulInProjectName the NUL comes from the YAML escape inside the double-quoted
// name, and both entries read that same shop project.
INSTANTIATE_TEST_SUITE_P(
    InitWriteDbtFilesRefusal, InitWriteDbtFilesRefusal,
    ::testing::Values(
        RefusalCase{"NulInProjectDir", {std::string("shop\0x", 6), "p", std::nullopt}, "name: shop\n",
                    "I/O error: projectDir contains a NUL byte"},
        RefusalCase{"NulInProfile", {"shop", std::string("p\0", 2), std::nullopt}, "name: shop\n",
                    "I/O error: profile contains a NUL byte"},
        RefusalCase{"NulInTarget", {"shop", "p", std::string("\0dev", 4)}, "name: shop\n",
                    "I/O error: target contains a NUL byte"},
        RefusalCase{"NulInProjectName", {"shop", "q", std::nullopt}, "name: \"a\\0b\"\n",
                    "I/O error: the name in shop/dbt_project.yml contains a NUL byte"},
        RefusalCase{"ProfileNotUtf8", {"shop", "p\xff", std::nullopt}, "name: shop\n",
                    "I/O error: profile is not valid UTF-8"},
        RefusalCase{"ProjectDirNotUtf8", {"sh\xc3op", "p", std::nullopt}, "name: shop\n",
                    "I/O error: projectDir is not valid UTF-8"}),
    [](const auto& info) { return info.param.label; });

// No directory is set up: the NUL check on the base directory is expected to fail the call even
// with no entries.
TEST(InitWriteDbtFilesBase, NulInBaseDirectoryIsRefused) {
  auto files = write_init_dbt_files(std::string("a\0b", 3), {});
  ASSERT_FALSE(files.has_value());
  EXPECT_EQ(files.error().display(), "I/O error: base directory contains a NUL byte");
}

// ---- The JSON entry ------------------------------------------------------------------------

class InitWriteDbtFilesJson : public InitWriteDbtFilesEdges {};

// Unknown fields such as extra are ignored, and a null target means none. The result is compact
// JSON with camelCase keys.
TEST_F(InitWriteDbtFilesJson, ReturnsCompactPaths) {
  auto out = write_init_dbt_files_json(".", R"([{"projectDir":"shop","profile":"p","target":null,"extra":1}])");
  ASSERT_TRUE(out.has_value()) << out.error().display();
  EXPECT_EQ(*out, R"({"connectionPath":"./resources/connection.yaml","originPath":"./resources/origin.yaml"})");

  // A second call finds origin.yaml: both null.
  auto again = write_init_dbt_files_json(".", R"([{"projectDir":"shop","profile":"p"}])");
  ASSERT_TRUE(again.has_value()) << again.error().display();
  EXPECT_EQ(*again, R"({"connectionPath":null,"originPath":null})");
}

// The base name holds a byte that is not valid UTF-8. The file is still written at the raw path,
// while the JSON replaces that byte with U+FFFD.
TEST_F(InitWriteDbtFilesJson, PathsThatAreNotUtf8AreReplaced) {
  const std::string base = "b\xff";
  stdfs::create_directories(stdfs::path(base) / "resources");
  auto out = write_init_dbt_files_json(base, R"([{"projectDir":"shop","profile":"p"}])");
  ASSERT_TRUE(out.has_value()) << out.error().display();
  EXPECT_EQ(*out, "{\"connectionPath\":\"b\uFFFD/resources/connection.yaml\","
                  "\"originPath\":\"b\uFFFD/resources/origin.yaml\"}");
  EXPECT_TRUE(stdfs::exists(stdfs::path(base) / "resources/origin.yaml"));
}

struct JsonErrorCase {
  std::string label;
  std::string json;
  std::string display;
};

class InitWriteDbtFilesJsonError : public ::testing::TestWithParam<JsonErrorCase> {};

// Decoding errors carry the reader's message with line and column. After decoding, errors from
// write_init_dbt_files pass through unchanged, as MissingProjectLater shows. Neither file may be
// written in any case.
TEST_P(InitWriteDbtFilesJsonError, ReportsTheReaderError) {
  const auto& c = GetParam();
  TestDir dir("init");
  InDirectory in(dir.path());
  stdfs::create_directories("resources");
  dbt_project("shop", "name: shop\n");
  auto out = write_init_dbt_files_json(".", c.json);
  // *out is streamed only on failure, that is, only when out holds a value.
  ASSERT_FALSE(out.has_value()) << *out;
  EXPECT_EQ(out.error().display(), c.display);
  EXPECT_FALSE(stdfs::exists("resources/connection.yaml"));
  EXPECT_FALSE(stdfs::exists("resources/origin.yaml"));
}

INSTANTIATE_TEST_SUITE_P(
    InitWriteDbtFilesJsonError, InitWriteDbtFilesJsonError,
    ::testing::Values(
        JsonErrorCase{"NotAnObject", R"(["shop"])",
                      "invalid type: string \"shop\", expected struct DbtProjectEntry at line 1 column 2"},
        JsonErrorCase{"WrongFieldType", R"([{"projectDir":"shop","profile":5}])",
                      "invalid type: integer `5`, expected a string at line 1 column 33"},
        JsonErrorCase{"MissingProfile", R"([{"projectDir":"shop"}])", "missing field `profile` at line 1 column 2"},
        JsonErrorCase{"NotAnArray", R"({"projectDir":"shop","profile":"p"})",
                      "invalid type: map, expected a sequence at line 1 column 1"},
        JsonErrorCase{"MissingProjectLater",
                      R"([{"projectDir":"shop","profile":"p"},{"projectDir":"nope","profile":"p"}])",
                      "dbt_project.yml not found in nope"}),
    [](const auto& info) { return info.param.label; });

}  // namespace
}  // namespace vesk::runtime::init
