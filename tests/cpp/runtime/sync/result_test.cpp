/*
 * Tests for the sync result records: stage and sync-type text round trips, building a StageResult
 * from a finished process, repairing invalid UTF-8 output, deriving overall success from the stage
 * exit codes, and the exact compact JSON text. Each StageResult is built in one of two ways, and
 * the cases assert both ways give the same record: StageResult::from_process or from_output turns
 * wait statuses and `SystemTime`s into exit codes and RFC 3339 strings, while the local `stage`
 * helper fills the struct directly with fixed timestamps. SyncExecutionResult::from_stages
 * collects those records, and to_compact_json writes either kind in a fixed key order.
 */
#include "runtime/sync/result.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "support/process.hpp"

namespace vesk::runtime::sync {
namespace {

using namespace std::chrono_literals;

// 2024-05-01T09:30:00 UTC plus `offset`.
SystemTime at(std::chrono::nanoseconds offset) {
  // The date is built from `sys_days`, so the result is UTC. Sub-second offsets let the callers
  // check how many fractional digits are written.
  return SystemTime(std::chrono::sys_days(std::chrono::year(2024) / 5 / 1) + 9h + 30min + offset);
}

// Puts the code in the second byte, as a POSIX wait status holds it: exited(3) gives 768, which
// decodes back to exit code 3.
process::ExitStatus exited(int code) { return process::ExitStatus::from_wait_status(code << 8); }
// A wait status whose low bits are the signal number, so it reads as killed by that signal rather
// than exited.
process::ExitStatus killed_by(int signal) { return process::ExitStatus::from_wait_status(signal); }

// Builds the record directly, bypassing from_process, so outputs are stored as given (even invalid
// bytes) and both timestamps are fixed strings: start with no fraction, finish with a millisecond
// fraction.
StageResult stage(Stage s, int exit_code, std::string out, std::string err, std::vector<std::string> args) {
  return StageResult{s, exit_code, std::move(out), std::move(err), "2024-05-01T09:30:00+00:00",
                     "2024-05-01T09:30:01.500+00:00", std::move(args)};
}

// ---------------------------------------------------------------- texts

struct StageTextCase {
  Stage stage;
  std::string_view text;
};

class SyncStageText : public ::testing::TestWithParam<StageTextCase> {};

// Checks all three directions for one stage: enum to text, text back to enum, and the fmt
// formatter, which must write the same text inside a larger format string.
TEST_P(SyncStageText, TextParseAndFormatAgree) {
  EXPECT_EQ(stage_text(GetParam().stage), GetParam().text);
  EXPECT_EQ(parse_stage(GetParam().text), GetParam().stage);
  EXPECT_EQ(fmt::format("{}_{}", "t", GetParam().stage), "t_" + std::string(GetParam().text));
}

INSTANTIATE_TEST_SUITE_P(SyncStageText, SyncStageText,
                         ::testing::Values(StageTextCase{Stage::Pre, "pre"}, StageTextCase{Stage::Run, "run"},
                                           StageTextCase{Stage::Post, "post"}));

TEST(SyncStageText, RunOrderAndRefusals) {
  // kStages fixes the run order pre, run, post; other tests index it by position to give the Nth
  // stage.
  EXPECT_EQ(kStages, (std::array{Stage::Pre, Stage::Run, Stage::Post}));
  // Parsing is exact: no case folding, no trimming, no prefix or extra-suffix match, and the empty
  // string is refused.
  for (std::string_view text : {"", "Pre", "RUN", " run", "run ", "posts", "sync"})
    EXPECT_FALSE(parse_stage(text).has_value()) << text;
}

TEST(SyncTypeText, OnlyLowerCaseSync) {
  EXPECT_EQ(sync_type_text(SyncType::Sync), "sync");
  EXPECT_EQ(parse_sync_type("sync"), SyncType::Sync);
  // Only the exact lower-case "sync" parses; any case change, a trailing blank or a longer word
  // containing it is refused.
  for (std::string_view text : {"", "Sync", "SYNC", "sync ", "resync"})
    EXPECT_FALSE(parse_sync_type(text).has_value()) << text;
}

// ---------------------------------------------------------------- building

TEST(SyncStageFromProcess, ExitedStep) {
  // The offsets give the fraction digits: 250ms is written ".250" and 1s+5us needs six digits,
  // ".000005".
  const auto r = StageResult::from_process(Stage::Pre, {"sh", "-c", "exit 3"}, exited(3), "out\n", "",
                                           at(250ms), at(1s + 5us));
  EXPECT_EQ(r, (StageResult{Stage::Pre, 3, "out\n", "", "2024-05-01T09:30:00.250+00:00",
                            "2024-05-01T09:30:01.000005+00:00", {"sh", "-c", "exit 3"}}));
  // A non-zero exit code means the stage did not succeed.
  EXPECT_FALSE(r.succeeded());
}

TEST(SyncStageFromProcess, SignalGivesMinusOne) {
  for (int signal : {9, 15, 6}) {
    // Start and finish are the same instant here; only the exit code matters.
    const auto r = StageResult::from_process(Stage::Run, {"x"}, killed_by(signal), "", "", at(0s), at(0s));
    // Any signal death becomes exit code -1, whichever the signal.
    EXPECT_EQ(r.exit_code, -1) << signal;
    EXPECT_FALSE(r.succeeded());
  }
  // 255, the largest exit code a wait status holds, is kept as is rather than mapped to -1.
  EXPECT_EQ(StageResult::from_process(Stage::Run, {"x"}, exited(255), "", "", at(0s), at(0s)).exit_code, 255);
  EXPECT_TRUE(StageResult::from_process(Stage::Run, {"x"}, exited(0), "", "", at(0s), at(0s)).succeeded());
}

struct LossyCase {
  std::string_view label;
  std::string_view bytes;
  std::string_view text;
};

// Lets gtest print the case by its label instead of dumping raw bytes.
void PrintTo(const LossyCase& c, std::ostream* os) { *os << c.label; }

class SyncStageLossy : public ::testing::TestWithParam<LossyCase> {};

// Both outputs are decoded when the record is built, and a record holding raw
// bytes anyway is written with the same replacement.
TEST_P(SyncStageLossy, OutputsBecomeValidText) {
  const auto r = StageResult::from_process(Stage::Run, {"x"}, exited(0), GetParam().bytes, GetParam().bytes, at(0s),
                                           at(0s));
  EXPECT_EQ(r.stdout_text, GetParam().text);
  EXPECT_EQ(r.stderr_text, GetParam().text);

  // The expected stdout is the repaired text while stderr stays empty, because the record below is
  // built through `stage` with the raw bytes only in stdout.
  const std::string expected = "{\"stage\":\"run\",\"exitCode\":0,\"stdout\":\"" + std::string(GetParam().text) +
                               "\",\"stderr\":\"\",\"startedAt\":\"2024-05-01T09:30:00+00:00\",\"finishedAt\":"
                               "\"2024-05-01T09:30:01.500+00:00\",\"args\":[]}";
  // The serializer repairs the stored bytes itself, so JSON text is valid even when a record
  // bypassed from_process.
  EXPECT_EQ(to_compact_json(stage(Stage::Run, 0, std::string(GetParam().bytes), "", {})), expected);
}

// The replacement counts follow the input: a stray byte or a truncated tail gives one replacement,
// the two-byte overlong gives two, and the three-byte surrogate gives three, one per byte that
// cannot start a valid sequence.
INSTANTIATE_TEST_SUITE_P(
    SyncStageLossy, SyncStageLossy,
    ::testing::Values(LossyCase{"valid", "ok \xC3\xA9", "ok \xC3\xA9"},
                      LossyCase{"stray byte", "a\xFF" "b", "a\xEF\xBF\xBD" "b"},
                      LossyCase{"truncated sequence at the end", "x\xE2\x82", "x\xEF\xBF\xBD"},
                      LossyCase{"overlong", "\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},
                      LossyCase{"surrogate", "\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
                      LossyCase{"empty", "", ""}));

struct SuccessCase {
  std::string_view label;
  std::vector<int> exit_codes;
  bool success;
};

void PrintTo(const SuccessCase& c, std::ostream* os) { *os << c.label; }

class SyncResultSuccess : public ::testing::TestWithParam<SuccessCase> {};

TEST_P(SyncResultSuccess, FollowsTheExitCodes) {
  std::vector<StageResult> stages;
  // exit_codes has at most three entries, so the i-th code goes to kStages[i] and stages keep run
  // order.
  for (std::size_t i = 0; i < GetParam().exit_codes.size(); ++i)
    stages.push_back(stage(kStages[i], GetParam().exit_codes[i], "", "", {"x"}));
  // success is true only when every stage exited 0; an empty list counts as success, and -1 from a
  // signal counts as failure.
  const auto r = SyncExecutionResult::from_stages("e", "a", stages);
  EXPECT_EQ(r.success, GetParam().success);
  // The stages are kept unchanged and in the order given.
  EXPECT_EQ(r.stages, stages);
  EXPECT_EQ(r.sync_type, SyncType::Sync);
}

INSTANTIATE_TEST_SUITE_P(SyncResultSuccess, SyncResultSuccess,
                         ::testing::Values(SuccessCase{"no stage ran", {}, true},
                                           SuccessCase{"all zero", {0, 0, 0}, true},
                                           SuccessCase{"pre failed", {3}, false},
                                           SuccessCase{"post failed", {0, 0, 1}, false},
                                           SuccessCase{"signal", {0, -1}, false}));

// ---------------------------------------------------------------- JSON

struct JsonCase {
  std::string_view label;
  SyncExecutionResult result;
  std::string_view json;
};

void PrintTo(const JsonCase& c, std::ostream* os) { *os << c.label; }

class SyncResultJson : public ::testing::TestWithParam<JsonCase> {};

// The expected text is compared byte for byte, so key order, absence of whitespace and escaping
// all count.
TEST_P(SyncResultJson, CompactInDeclaredOrder) { EXPECT_EQ(to_compact_json(GetParam().result), GetParam().json); }

// Taking the result over (the outputs moved into the document) writes the
// very same text.
TEST_P(SyncResultJson, TakenOverGivesTheSameText) {
  // GetParam() is const, so a copy is needed to pass an rvalue and reach the overload that moves
  // the outputs out.
  SyncExecutionResult copy = GetParam().result;
  EXPECT_EQ(to_compact_json(std::move(copy)), GetParam().json);
}

INSTANTIATE_TEST_SUITE_P(
    SyncResultJson, SyncResultJson,
    ::testing::Values(
        JsonCase{"skipped: no stages",
                 SyncExecutionResult::from_stages("owner-1", "orders", {}),
                 R"({"executionId":"owner-1","assetName":"orders","syncType":"sync","stages":[],"success":true})"},
        JsonCase{"all stages succeed",
                 SyncExecutionResult::from_stages(
                     "e1", "orders",
                     {stage(Stage::Pre, 0, "", "", {"echo", "pre"}), stage(Stage::Run, 0, "done\n", "warn\n", {"dbt", "run"}),
                      stage(Stage::Post, 0, "", "", {"true"})}),
                 R"({"executionId":"e1","assetName":"orders","syncType":"sync","stages":[)"
                 R"({"stage":"pre","exitCode":0,"stdout":"","stderr":"","startedAt":"2024-05-01T09:30:00+00:00","finishedAt":"2024-05-01T09:30:01.500+00:00","args":["echo","pre"]},)"
                 R"({"stage":"run","exitCode":0,"stdout":"done\n","stderr":"warn\n","startedAt":"2024-05-01T09:30:00+00:00","finishedAt":"2024-05-01T09:30:01.500+00:00","args":["dbt","run"]},)"
                 R"({"stage":"post","exitCode":0,"stdout":"","stderr":"","startedAt":"2024-05-01T09:30:00+00:00","finishedAt":"2024-05-01T09:30:01.500+00:00","args":["true"]}],)"
                 R"("success":true})"},
        JsonCase{"pre exits 3",
                 SyncExecutionResult::from_stages("e2", "orders", {stage(Stage::Pre, 3, "", "boom", {"sh", "-c", "exit 3"})}),
                 R"({"executionId":"e2","assetName":"orders","syncType":"sync","stages":[)"
                 R"({"stage":"pre","exitCode":3,"stdout":"","stderr":"boom","startedAt":"2024-05-01T09:30:00+00:00","finishedAt":"2024-05-01T09:30:01.500+00:00","args":["sh","-c","exit 3"]}],)"
                 R"("success":false})"},
        JsonCase{"run ended by a signal",
                 SyncExecutionResult::from_stages(
                     "e3", "a",
                     {StageResult::from_process(Stage::Run, {"sleep", "60"}, process::ExitStatus::from_wait_status(9),
                                                "", "", at(0s), at(2s))}),
                 R"({"executionId":"e3","assetName":"a","syncType":"sync","stages":[)"
                 R"({"stage":"run","exitCode":-1,"stdout":"","stderr":"","startedAt":"2024-05-01T09:30:00+00:00","finishedAt":"2024-05-01T09:30:02+00:00","args":["sleep","60"]}],)"
                 R"("success":false})"},
        JsonCase{"escaping in every text",
                 SyncExecutionResult::from_stages("e\"4", "a\\b",
                                                  {stage(Stage::Run, 0, "tab\there\r\n", "\x1b[31mred", {"echo", "\"q\"", "é"})}),
                 "{\"executionId\":\"e\\\"4\",\"assetName\":\"a\\\\b\",\"syncType\":\"sync\",\"stages\":["
                 "{\"stage\":\"run\",\"exitCode\":0,\"stdout\":\"tab\\there\\r\\n\",\"stderr\":\"\\u001b[31mred\","
                 "\"startedAt\":\"2024-05-01T09:30:00+00:00\",\"finishedAt\":\"2024-05-01T09:30:01.500+00:00\","
                 "\"args\":[\"echo\",\"\\\"q\\\"\",\"é\"]}],\"success\":true}"},
        JsonCase{"invalid UTF-8 straight from the process",
                 SyncExecutionResult::from_stages(
                     "e5", "a",
                     {StageResult::from_process(Stage::Post, {"cat", "blob"}, process::ExitStatus::from_wait_status(0),
                                                "\x89PNG\r\n", "bad \xC3", at(0s), at(1ms))}),
                 "{\"executionId\":\"e5\",\"assetName\":\"a\",\"syncType\":\"sync\",\"stages\":["
                 "{\"stage\":\"post\",\"exitCode\":0,\"stdout\":\"\xEF\xBF\xBDPNG\\r\\n\",\"stderr\":\"bad \xEF\xBF\xBD\","
                 "\"startedAt\":\"2024-05-01T09:30:00+00:00\",\"finishedAt\":\"2024-05-01T09:30:00.001+00:00\","
                 "\"args\":[\"cat\",\"blob\"]}],\"success\":true}"}));

// from_output takes the outputs as owned strings; it must give a record equal to the copying
// from_process for plain, valid multibyte, invalid and 3,000,000-byte input.
TEST(StageResultOutput, TakenOverLikeCopied) {
  // Valid UTF-8 is kept as it is, invalid sequences replaced as in a copy.
  for (std::string bytes : {std::string("plain\n"), std::string("caf\xC3\xA9"), std::string("\x89PNG bad \xC3"),
                            std::string(3'000'000, 'x')}) {
    const auto copied =
        StageResult::from_process(Stage::Run, {"x"}, process::ExitStatus::from_wait_status(0), bytes, bytes, at(0s), at(1s));
    // Stdout is passed as an lvalue and stderr as a fresh temporary, so the test covers one output
    // that is copied and one that is moved.
    const auto taken = StageResult::from_output(Stage::Run, {"x"}, process::ExitStatus::from_wait_status(0), bytes,
                                                std::string(bytes), at(0s), at(1s));
    EXPECT_EQ(taken, copied);
  }
}

// The compact text is one JSON object that a generic parser reads with every
// key present, `args` last in each stage.
TEST(SyncResultJson, EveryKeyPresentArgsLast) {
  const auto r = SyncExecutionResult::from_stages("e", "a", {stage(Stage::Run, 0, "", "", {})});
  // ordered_json keeps the keys in the order they appear in the text, so key order can be compared
  // and not only key presence.
  const auto parsed = nlohmann::ordered_json::parse(to_compact_json(r));
  std::vector<std::string> top, inner;
  for (const auto& [key, value] : parsed.items()) top.push_back(key);
  for (const auto& [key, value] : parsed["stages"][0].items()) inner.push_back(key);
  EXPECT_EQ(top, (std::vector<std::string>{"executionId", "assetName", "syncType", "stages", "success"}));
  // Each stage's args list comes last, after both timestamps.
  EXPECT_EQ(inner,
            (std::vector<std::string>{"stage", "exitCode", "stdout", "stderr", "startedAt", "finishedAt", "args"}));
}

}  // namespace
}  // namespace vesk::runtime::sync
