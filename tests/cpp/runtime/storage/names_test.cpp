/*
 * Runs a table of names through two naming rules of storage: the store rule, where
 * validate_filename and is_valid_filename must give the same verdict, and the asset-directory rule
 * of is_valid_asset_dir_name. A name the store rule refuses must come back as an InvalidFilename
 * error that carries the name unchanged and displays it after the "invalid filename: " prefix. A
 * second test pins the display text of the other StorageError kinds built here.
 */
#include "runtime/storage/names.hpp"

#include <gtest/gtest.h>

#include <string>

namespace vesk::runtime::storage {
namespace {

using namespace std::string_literals;

// One row of the table: store_ok is the expected verdict of both validate_filename and
// is_valid_filename, and asset_dir_ok is that of is_valid_asset_dir_name.
struct NameCase {
  std::string name;
  bool store_ok;      // validate_filename
  bool asset_dir_ok;  // is_valid_asset_dir_name
};

// GoogleTest calls this to show a failing row; quoting the name keeps an empty name or one with a
// blank visible in the output.
void PrintTo(const NameCase& c, std::ostream* os) { *os << '"' << c.name << '"'; }

class StorageNames : public ::testing::TestWithParam<NameCase> {};

TEST_P(StorageNames, BothRulesJudgeTheName) {
  const NameCase& c = GetParam();
  const auto checked = validate_filename(c.name);
  EXPECT_EQ(checked.has_value(), c.store_ok);
  EXPECT_EQ(is_valid_filename(c.name), c.store_ok);
  if (!checked) {
    EXPECT_EQ(checked.error().kind, StorageError::Kind::InvalidFilename);
    EXPECT_EQ(checked.error().detail, c.name);  // carried unchanged
    EXPECT_EQ(checked.error().display(), "invalid filename: " + c.name);
  }
  EXPECT_EQ(is_valid_asset_dir_name(c.name), c.asset_dir_ok);
}

// The rows split the two rules at "..": among dot names the store rule refuses just "." and "..",
// so "..a", "a..b" and "..." pass it, while the asset-directory rule refuses them. The s suffix
// keeps the embedded NUL in the string; a plain literal would stop at it and test "nul" instead of
// "nul\0byte".
INSTANTIATE_TEST_SUITE_P(StorageNames, StorageNames,
                         ::testing::Values(NameCase{"", false, false}, NameCase{".", false, false},
                                           NameCase{"..", false, false}, NameCase{"a/b", false, false},
                                           NameCase{"/abs", false, false}, NameCase{"trail/", false, false},
                                           NameCase{"a\\b", false, false}, NameCase{"\\", false, false},
                                           NameCase{"nul\0byte"s, false, false}, NameCase{"\0"s, false, false},
                                           NameCase{"..a", true, false}, NameCase{"a..b", true, false},
                                           NameCase{"a..", true, false}, NameCase{"...", true, false},
                                           NameCase{".hidden", true, true}, NameCase{"a.b.c", true, true},
                                           NameCase{"with blank", true, true}, NameCase{"zürich_データ", true, true},
                                           NameCase{"orders", true, true}, NameCase{"-", true, true}));

TEST(StorageError, DisplayTexts) {
  EXPECT_EQ(StorageError::invalid_filename("").display(), "invalid filename: ");
  EXPECT_EQ(StorageError::io_text("unknown backend type: S3").display(), "I/O error: unknown backend type: S3");
  EXPECT_EQ(StorageError::io(io_error_from_errno(ENOENT)).display(),
            "I/O error: No such file or directory (os error 2)");
  EXPECT_EQ(StorageError::io(io_error_from_errno(ENOENT)).os_code, ENOENT);
  EXPECT_EQ(StorageError::json(ReadError{"missing field `ttl_secs`", Position{1, 2}}).display(),
            "failed to serialize/deserialize: missing field `ttl_secs` at line 1 column 2");
}

}  // namespace
}  // namespace vesk::runtime::storage
