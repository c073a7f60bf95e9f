/*
 * Runs execute_with_safeguards from end to end and checks what it leaves behind: the Outcome, the
 * quarantine folder, the log events and the audit lines. The fixture supplies a data folder, fake
 * Windows tools and a scripted action, and run() hands them over together with Safeguards whose
 * clock and move function a test may replace. The tests pin down an order: the start time is read
 * before the restore point is attempted, backups come before apply, and apply comes before verify.
 * Others cover the naming and move helpers directly, and the purge that later removes what a run
 * has quarantined.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>

#include "remediate/executor.h"
#include "remediate/purge.h"
#include "remediate/windows_actions.h"
#include "remediate_test_fixture.h"
#include "support/log_capture.h"

using namespace remediate;
using namespace remediate_test;
using namespace std::chrono;

namespace {

ActionPlan plan_of(RiskLevel risk, std::vector<Touch> touches = {}, std::string title = "Fix it") {
  ActionPlan plan;
  plan.title = std::move(title);
  plan.description = "what it does";
  plan.risk = risk;
  plan.touches = std::move(touches);
  return plan;
}

// A fixed clock makes backup names predictable: 1'700'000'000 seconds becomes the prefix
// 1700000000000000000, because names carry nanoseconds.
system_clock::time_point at_seconds(int64_t s) { return system_clock::time_point(seconds(s)); }

struct ExecutorTest : ::testing::Test {
  DataHome data;
  FakeWindowsTools tools;
  test_support::TempDir work;
  ScriptedAction action;
  // Members are initialised in declaration order, so data has to stay declared above log, which
  // needs its path here.
  std::shared_ptr<audit::AuditLog> log = *audit::AuditLog::open(data.audit_file());

  fs::path in_work(const std::string& name) const { return fs::path(work.path()) / name; }
  // Every run in a test shares one action and one log, so action.applied and the audit lines
  // accumulate until the test resets or reads them.
  Outcome run(const ActionPlan& plan, const Safeguards& safeguards = {}) {
    return execute_with_safeguards(action, plan, *log, safeguards);
  }
};

TEST_F(ExecutorTest, RestorePointOnlyAboveLowRiskAndTheTitleNeverEntersTheCommand) {
  // The fake is installed before the low-risk run, so its absence from the record shows that the
  // risk level held it back, not that the tool was missing.
  tools.add_recording("powershell", "exit 0\n");
  Outcome low = run(plan_of(RiskLevel::Low));
  EXPECT_FALSE(tools.ran("powershell"));
  EXPECT_FALSE(low.restore_point);
  EXPECT_TRUE(low.succeeded);

  // PowerShell accepts the curly quote U+2019 as a string delimiter just like the plain
  // apostrophe, so escaping only the latter would not be enough. The third title would end a
  // quoted string and add a command of its own if it were pasted into the command text.
  for (const std::string title : {"it's", "it\u2019s", "a\u2019; Stop-Computer; \u2019"}) {
    SCOPED_TRACE(title);
    // Drops the previous recording, so the arguments compared below must come from this pass of
    // the loop.
    fs::remove(tools.path("powershell.argv"));
    Outcome medium = run(plan_of(RiskLevel::Medium, {}, title));
    // The expected arguments are the same for each title: the command mentions only the
    // environment variable, and the title itself is compared separately afterwards.
    EXPECT_EQ(tools.argv_of("powershell"),
              (std::vector<std::string>{"-NoProfile", "-NonInteractive", "-Command",
                                        "Checkpoint-Computer -Description $env:VCA_RESTORE_POINT_TITLE "
                                        "-RestorePointType 'MODIFY_SETTINGS'"}));
    EXPECT_EQ(tools.title_of("powershell"), title);
    EXPECT_EQ(medium.restore_point.value_or("<none>"), "System Restore point created: " + title);
  }
}

TEST_F(ExecutorTest, AMissingRestorePointNeverStopsTheRepair) {
  test_support::LogCapture logs;
  // The fake writes its message with trailing blanks to stderr and exits with 1. The expected log
  // text ends right after "disabled.", so the captured output has to be trimmed before it becomes
  // the reason.
  tools.add_recording("powershell", "echo 'System Restore is disabled.  ' >&2\nexit 1\n");
  Outcome outcome = run(plan_of(RiskLevel::High));
  EXPECT_EQ(action.applied, 1);
  EXPECT_TRUE(outcome.succeeded);
  EXPECT_FALSE(outcome.restore_point);
  auto events = logs.with_message("system restore point not created");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].target, "velkarion_connect_agent::remediate");
  EXPECT_EQ(events[0].field("err"),
            "System Restore point was not created (this is expected if System Restore is disabled, or a restore "
            "point was already made in the last 24 hours): System Restore is disabled.");

  // Where powershell does not exist (this system without fakes), the runner's error is the reason.
  test_hooks::set_windows_tool_folder(std::nullopt);
  // Clears the event from the first run, so that the count of one below belongs to the second run
  // alone.
  logs.clear();
  Outcome bare = run(plan_of(RiskLevel::Medium));
  EXPECT_TRUE(bare.succeeded);
  EXPECT_FALSE(bare.restore_point);
  ASSERT_EQ(logs.with_message("system restore point not created").size(), 1u);
  EXPECT_EQ(logs.with_message("system restore point not created")[0].field("err"),
            "running Checkpoint-Computer: running powershell: powershell is a Windows tool and is not available on "
            "this system");
}

TEST_F(ExecutorTest, FilesMoveIntoQuarantineInTouchOrderAndLockedOnesAreLeftAlone) {
  std::vector<Touch> touches;
  std::vector<std::string> busy, missing;
  for (int i = 0; i < 10; ++i) {
    // Indexes 1, 4 and 7 become busy files and 6 is never written. That leaves f0, f2, f3, f5, f8
    // and f9 to be moved, with the other cases scattered between them so that a mix-up in order
    // would show.
    std::string name = i % 3 == 1 ? "busy" + std::to_string(i) : "f" + std::to_string(i);
    fs::path p = in_work(name);
    if (i == 6) {
      missing.push_back(p.string());
    } else {
      write_file(p, name);
    }
    if (name.starts_with("busy")) busy.push_back(p.string());
    touches.push_back(FileTouch{p.string()});
  }
  ASSERT_EQ(busy.size(), 3u);
  Safeguards safeguards;
  // Simulates a lock by failing on the name alone, and passes the other files to the real move.
  // The status is Failed and not NameTaken, since a taken name is answered with another name while
  // a failed move leaves the file where it is.
  safeguards.move = [](const fs::path& from, const fs::path& to) {
    if (from.filename().string().starts_with("busy")) return MoveResult{MoveStatus::Failed, "in use (os error 32)"};
    return move_without_replacing(from, to);
  };
  test_support::LogCapture logs;
  Outcome outcome = run(plan_of(RiskLevel::Low, touches), safeguards);

  ASSERT_TRUE(outcome.succeeded) << outcome.detail;
  // Six moved files plus one note for the absent file. The three busy files add nothing to
  // backups; they appear only in the detail and the log.
  ASSERT_EQ(outcome.backups.size(), 7u);
  std::vector<std::string> moved_names;
  for (const auto& b : outcome.backups) {
    // A backups entry is either a quarantine path or a note in brackets, and the opening bracket
    // tells them apart. A note must not be treated as a path.
    if (b.starts_with("(")) {
      EXPECT_EQ(b, "(nothing to back up: " + missing[0] + " did not exist)");
      continue;
    }
    fs::path q(b);
    EXPECT_EQ(q.parent_path(), data.quarantine());
    ASSERT_TRUE(fs::exists(q)) << b;
    auto ts = quarantine_timestamp(q.filename().string());
    ASSERT_TRUE(ts);
    // Prefixes are rounded down to 100 ns. These file names all differ, so no entry needs the
    // extra nanosecond that resolves a clash, and the last two digits stay 00.
    EXPECT_EQ(static_cast<uint64_t>(*ts % 100), 0u);
    // Cuts at the first underscore, which ends the timestamp, so that only the original name is
    // compared.
    moved_names.push_back(q.filename().string().substr(q.filename().string().find('_') + 1));
  }
  EXPECT_EQ(moved_names, (std::vector<std::string>{"f0", "f2", "f3", "f5", "f8", "f9"}));
  // The note sits where the absent file stood among the touches: after f0, f2, f3 and f5, and
  // before f8 and f9.
  EXPECT_EQ(outcome.backups[4], "(nothing to back up: " + missing[0] + " did not exist)");
  for (const auto& b : busy) EXPECT_TRUE(fs::exists(b));
  EXPECT_FALSE(fs::exists(in_work("f0")));
  // Files left alone do not turn the run into a failure. Their count and paths are appended to the
  // action's own verification text, in touch order.
  EXPECT_EQ(outcome.detail, "all good (3 item(s) were in use and left alone: " + busy[0] + ", " + busy[1] + ", " +
                                busy[2] + ")");
  auto skipped = logs.with_message("skipping a locked/inaccessible file");
  ASSERT_EQ(skipped.size(), 3u);
  EXPECT_EQ(skipped[0].field("path"), busy[0]);
  EXPECT_EQ(skipped[0].field("err"), "moving " + busy[0] + " to quarantine: in use (os error 32)");
}

TEST_F(ExecutorTest, AFolderMovesWholeAndSameNamesInOneClockStepBothSurvive) {
  write_file(in_work("cache/a/b.txt"), "deep");
  write_file(in_work("one/file"), "first");
  write_file(in_work("two/file"), "second");
  Safeguards fixed;
  // A clock that stands still forces the clash: two different files called "file" ask for the same
  // quarantine name.
  fixed.now = [] { return at_seconds(1'700'000'000); };
  Outcome outcome = run(plan_of(RiskLevel::Low, {FileTouch{in_work("cache").string()}, FileTouch{in_work("one/file").string()},
                                                 FileTouch{in_work("two/file").string()}}),
                        fixed);
  ASSERT_EQ(outcome.backups.size(), 3u);
  const std::string ns = "1700000000000000000";
  EXPECT_EQ(outcome.backups[0], (data.quarantine() / (ns + "_cache")).string());
  EXPECT_EQ(outcome.backups[1], (data.quarantine() / (ns + "_file")).string());
  // The second "file" finds its name taken and moves up by one nanosecond, from ...000 to ...001.
  // The folder "cache" shares the first prefix without trouble, because only the complete name has
  // to be unique.
  EXPECT_EQ(outcome.backups[2], (data.quarantine() / "1700000000000000001_file").string());
  std::ifstream deep(data.quarantine() / (ns + "_cache") / "a" / "b.txt");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(deep), {}), "deep");
  std::ifstream second(outcome.backups[2]);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(second), {}), "second");
  // The raised prefix must still parse as a timestamp, since the purge reads an entry's age from
  // it. The parsed value is 128 bits wide.
  EXPECT_EQ(quarantine_timestamp("1700000000000000001_file"), static_cast<unsigned __int128>(1700000000000000001ULL));
}

TEST_F(ExecutorTest, ATemporaryFileWhoseNameIsNotUtf8IsMovedAsItIs) {
  const fs::path temp = in_work("temp");
  // The bytes 0xFF and 0xFE cannot occur in UTF-8, yet a POSIX file name may contain them.
  const std::string odd = "bad\xff\xfe.tmp";
  write_file(temp / odd, "odd bytes");
  write_file(temp / "plain.tmp", "plain");
  actions::ClearTempFilesAction clear(temp, actions::UnsafeFolders{});
  auto plan = clear.describe();
  ASSERT_TRUE(plan) << plan.error().to_string();
  std::vector<std::string> shown;
  for (const auto& t : plan->touches) shown.push_back(std::get<FileTouch>(t).path);
  // The plan shows each bad byte as U+FFFD, which is EF BF BD in UTF-8. That displayed path names
  // no existing file, so the move has to work from the original bytes.
  EXPECT_NE(std::find(shown.begin(), shown.end(), (temp / "bad\xEF\xBF\xBD\xEF\xBF\xBD.tmp").string()), shown.end());

  // Called directly because run() is tied to the scripted action, while this test needs the real
  // one and the plan it has just described.
  Outcome outcome = execute_with_safeguards(clear, *plan, *log);

  ASSERT_TRUE(outcome.succeeded) << outcome.detail;
  EXPECT_EQ(outcome.detail, "0 item(s) now remain in the temp folder");
  EXPECT_TRUE(fs::is_empty(temp));
  ASSERT_EQ(outcome.backups.size(), 2u);
  bool odd_found = false;
  for (const auto& b : outcome.backups) {
    // A bracketed note here would mean that the file was looked up under its displayed name and
    // reported as absent.
    ASSERT_FALSE(b.starts_with("(")) << b;
    // An entry name that is not UTF-8 falls back to "file", so the odd file's backup ends in
    // "_file" while the other keeps "_plain.tmp".
    if (!b.ends_with("_file")) continue;
    std::ifstream moved(b);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(moved), {}), "odd bytes");
    odd_found = true;
  }
  EXPECT_TRUE(odd_found);
}

TEST(BackupNames, ClockStepsAndEntryNames) {
  // Times before the epoch are clamped to zero, as the prefix has no sign. Later times are rounded
  // down to 100 ns: 1'234'567'899 gives 1'234'567'800.
  EXPECT_EQ(backup_nanoseconds(at_seconds(-5)), 0u);
  EXPECT_EQ(backup_nanoseconds(system_clock::time_point(nanoseconds(1'234'567'899))), 1'234'567'800u);
  // The trailing slash leaves an empty last component, which takes the same fallback name as one
  // that is not UTF-8.
  EXPECT_EQ(backup_entry_name("/tmp/x/"), "file");
  EXPECT_EQ(backup_entry_name("/tmp/\xff\xfe"), "file");
  EXPECT_EQ(backup_entry_name("/tmp/report.txt"), "report.txt");
  EXPECT_EQ(registry_backup_name("HKCU\\Software\\Microsoft\\Windows NT\\CurrentVersion\\AppCompatFlags\\Layers"),
            "HKCU_Software_Microsoft_Windows NT_CurrentVersion_AppCompatFlags_Layers.reg");
  // Slash, backslash and colon each become an underscore, while blanks are kept, as in "Windows
  // NT" above.
  EXPECT_EQ(registry_backup_name("a/b:c"), "a_b_c.reg");
}

TEST_F(ExecutorTest, RegistryKeysAreExportedAndAFailedExportChangesNothing) {
  const std::string key = "HKCU\\Software\\Microsoft\\Windows NT\\CurrentVersion\\AppCompatFlags\\Layers";
  tools.add_recording("reg", "exit 0\n");
  Safeguards fixed;
  fixed.now = [] { return at_seconds(1'600'000'000); };
  Outcome exported = run(plan_of(RiskLevel::Low, {RegistryKeyTouch{key}}), fixed);
  const std::string dest =
      (data.quarantine() / "1600000000000000000_HKCU_Software_Microsoft_Windows NT_CurrentVersion_AppCompatFlags_Layers.reg")
          .string();
  // The key reaches reg unchanged; only the destination uses the flattened name. The /y switch
  // lets reg overwrite without asking, so the export cannot stop at a prompt.
  EXPECT_EQ(tools.argv_of("reg"), (std::vector<std::string>{"export", key, dest, "/y"}));
  EXPECT_EQ(exported.backups, std::vector<std::string>{dest});
  EXPECT_TRUE(exported.succeeded);

  tools.add_recording("reg", "echo 'ERROR: The system was unable to find the specified registry key.' >&2\nexit 1\n");
  write_file(in_work("moved_first"));
  // The successful run above already called apply. Starting again from zero lets the later check
  // show that a failed export keeps the action from being applied.
  action.applied = 0;
  Outcome failed = run(plan_of(RiskLevel::Low, {FileTouch{in_work("moved_first").string()}, RegistryKeyTouch{"HKLM\\X"}}));
  EXPECT_FALSE(failed.succeeded);
  // A failed export ends the run, unlike a locked file, which is skipped: the action must not
  // change a key that has no backup.
  EXPECT_EQ(failed.detail,
            "backup failed, so nothing was changed: reg export failed for HKLM\\X: ERROR: The system was unable to "
            "find the specified registry key.");
  EXPECT_TRUE(failed.backups.empty());
  EXPECT_EQ(action.applied, 0);

  // Without reg (this system), the export cannot start.
  test_hooks::set_windows_tool_folder(std::nullopt);
  Outcome bare = run(plan_of(RiskLevel::Low, {RegistryKeyTouch{"HKLM\\Y"}}));
  EXPECT_EQ(bare.detail,
            "backup failed, so nothing was changed: exporting registry key HKLM\\Y: running reg: reg is a Windows tool "
            "and is not available on this system");
}

TEST_F(ExecutorTest, EveryOutcomeIsAuditedOnceWithItsStartTakenBeforeTheRestorePoint) {
  tools.add_recording("powershell", "exit 0\n");
  std::atomic<bool> powershell_ran_before_clock{false};
  std::atomic<int> reads{0};
  Safeguards safeguards;
  // Only the first clock read is of interest. It supplies started_at, and at that moment
  // powershell must not have run, otherwise a slow restore point would be missing from the
  // recorded duration.
  safeguards.now = [&] {
    if (reads++ == 0) powershell_ran_before_clock = tools.ran("powershell");
    return at_seconds(1'000'000'000);
  };
  // Medium risk is needed here, because a low-risk plan would not start powershell and the order
  // could not be observed.
  run(plan_of(RiskLevel::Medium), safeguards);
  EXPECT_FALSE(powershell_ran_before_clock);

  // Context added to an error is printed in front of its cause, so this one reads "stopping the
  // service: access denied".
  action.on_apply = [] { return common::Status(common::Error("access denied").context("stopping the service")); };
  run(plan_of(RiskLevel::Low));
  action.on_apply = [] { return common::ok(); };
  action.on_verify = [] { return common::Result<std::string>(common::Error("still running")); };
  run(plan_of(RiskLevel::Low));
  // on_verify still returns its error from the run before, but apply throws first, so the detail
  // is "boom" and not the verification text.
  action.on_apply = []() -> common::Status { throw std::runtime_error("boom"); };
  Outcome thrown = run(plan_of(RiskLevel::Low));
  EXPECT_EQ(thrown.detail, "the repair task panicked: boom");
  action.on_apply = [] { return common::ok(); };
  // An exception from verify takes the same route as one from apply: it is caught, turned into a
  // failed Outcome and audited, and does not reach the caller.
  action.on_verify = []() -> common::Result<std::string> { throw std::logic_error("verify blew up"); };
  run(plan_of(RiskLevel::Low));

  auto lines = data.audit_lines();
  // Five runs give five lines, in run order, including the two that threw. A billion seconds after
  // the epoch is 2001-09-09T01:46:40Z, the start time of the first.
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[0]["started_at"], "2001-09-09T01:46:40Z");
  EXPECT_EQ(lines[0]["action_id"], "test.scripted");
  EXPECT_EQ(lines[0]["outcome"]["restore_point"], "System Restore point created: Fix it");
  EXPECT_EQ(lines[1]["outcome"]["detail"], "the action failed: stopping the service: access denied");
  EXPECT_EQ(lines[2]["outcome"]["detail"], "applied, but verification could not confirm it: still running");
  EXPECT_EQ(lines[3]["outcome"]["detail"], "the repair task panicked: boom");
  EXPECT_EQ(lines[4]["outcome"]["detail"], "the repair task panicked: verify blew up");
  for (size_t i = 1; i < 5; ++i) EXPECT_EQ(lines[i]["outcome"]["succeeded"], false);
}

TEST_F(ExecutorTest, BackupsAreSweptByThePurgeAfterTheirRetention) {
  const auto now = system_clock::now();
  write_file(in_work("old"));
  write_file(in_work("recent"));
  Safeguards old_clock, recent_clock;
  // Both files are written just now, so only the prefix taken from this clock can make one backup
  // look 15 days old and the other 13. The purge compares that prefix with its limit of fourteen
  // days.
  old_clock.now = [now] { return now - hours(24 * 15); };
  recent_clock.now = [now] { return now - hours(24 * 13); };
  Outcome old = run(plan_of(RiskLevel::Low, {FileTouch{in_work("old").string()}}), old_clock);
  Outcome recent = run(plan_of(RiskLevel::Low, {FileTouch{in_work("recent").string()}}), recent_clock);
  auto removed = purge_stale_entries(data.quarantine(), now);
  ASSERT_TRUE(removed);
  EXPECT_EQ(*removed, std::vector<std::string>{old.backups.at(0)});
  EXPECT_FALSE(fs::exists(old.backups.at(0)));
  EXPECT_TRUE(fs::exists(recent.backups.at(0)));
}

TEST(MoveWithoutReplacing, NeverReplacesAndNeverCopiesAcrossFileSystems) {
  test_support::TempDir dir;
  fs::path a = fs::path(dir.path()) / "a", b = fs::path(dir.path()) / "b";
  write_file(a, "A");
  write_file(b, "B");
  // An occupied target has its own status, so the caller can try another name instead of giving up
  // on the file.
  EXPECT_EQ(move_without_replacing(a, b).status, MoveStatus::NameTaken);
  std::ifstream still(b);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(still), {}), "B");
  // /dev/shm is a tmpfs of its own; the test folder lies elsewhere.
  if (fs::is_directory("/dev/shm") && fs::space("/dev/shm").capacity != fs::space(dir.path()).capacity) {
    // Differing capacities serve as the sign that the two folders are on separate file systems.
    // The process id keeps parallel test runs from using the same name.
    fs::path other = fs::path("/dev/shm") / ("vca-move-" + std::to_string(::getpid()));
    MoveResult across = move_without_replacing(a, other);
    EXPECT_EQ(across.status, MoveStatus::Failed);
    // Error 18 is EXDEV on Linux: rename cannot cross file systems. The move reports it and leaves
    // the source in place instead of falling back to copy and delete.
    EXPECT_NE(across.error.find("os error 18"), std::string::npos) << across.error;
    EXPECT_TRUE(fs::exists(a));
    fs::remove(other);
  }
}

}  // namespace
