/*
 * Runs the console upgrade end to end over a SimFixture holding one simulated E065 and a packed
 * image under resource 153, with a real UpgradeEngine whose procedure slots all run the test's own
 * body. Each body publishes progress phases and then finishes or fails, and the tests read the
 * resulting trace, error text and exit code: 0 on success, 1 on failure, 2 for an unknown index.
 * Ctrl+C is simulated by raising SIGINT from the per-turn hook while a chosen phase shows. Prompts
 * get no answer on the console and count as cancelled.
 */
#include "app/logic/console_upgrade.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <csignal>
#include <sstream>
#include <thread>

#include "support/packed_image.h"
#include "support/sim_fixture.h"
#include "upgrade/procedure_support.h"

namespace halvorn {
namespace {

using ::testing::HasSubstr;

// The command line's upgrade over a real worker thread, with procedures that only publish.
struct ConsoleFixture : test::SimFixture {
  UpgradeProgress progress;
  PromptRelay prompts;
  ResourceTable resources;
  std::ostringstream out, err;

  // `each_turn`, when given, runs on every turn of the loop with Ctrl+C caught.
  int Run(int index, std::function<bool(const UpgradeContext&)> body,
          std::function<void()> each_turn = {}) {
    UpgradeProcedures procedures;
    // Every slot runs the same body, so whatever procedure kind the engine picks for the E065, the
    // test's body is what runs. The job argument is ignored.
    for (auto& p : procedures)
      p = [body](UpgradeJob, const UpgradeContext& c) { return body(c); };
    UpgradeEngine engine({devices, progress, bus, prompts}, procedures);
    ConsoleUpgradeOptions options;
    options.device_index = index;
    // Interrupts are caught only when a per-turn hook is given, so runs without one keep SIGINT's
    // default action.
    options.catch_interrupt = static_cast<bool>(each_turn);
    options.poll_platform = std::move(each_turn);
    return RunConsoleUpgrade({devices, engine, resources}, bus, prompts, options, out, err);
  }
  // Presses Ctrl+C `times` times, once per turn, from the turn on which the job shows `phase`.
  std::function<void()> InterruptIn(UpgradePhase phase, int times = 1) {
    // `pressed` lives in the mutable lambda, so each hook raises at most `times` SIGINTs, one per
    // loop turn, and only while progress shows `phase`.
    return [this, phase, times, pressed = 0]() mutable {
      if (pressed < times && progress.phase == phase) {
        ++pressed;
        std::raise(SIGINT);
      }
    };
  }
  ConsoleFixture() {
    Attach("E065");
    resources.Add("FIRMWAREIMAGE", 153, test::PackedImage(test::kTinyHexImage));
  }
};

TEST(ConsoleUpgrade, SuccessPrintsTheTraceAndAnswersZero) {
  ConsoleFixture f;
  const int code = f.Run(0, [](const UpgradeContext& c) {
    Publish(c, 1, PHASE_WAITING_FOR_BOOTLOADER);
    c.clock().Sleep(Millis(0));
    Publish(c, 50, PHASE_PROGRAMMING);
    return FinishUpgrade(c);
  });
  EXPECT_EQ(code, 0);
  EXPECT_THAT(f.out.str(), HasSubstr("Processing HEX data\nInitiating...\n"));
  EXPECT_THAT(f.out.str(), HasSubstr("Verification completed\nDevice successfully upgraded.\n"));
  EXPECT_EQ(f.err.str(), "");
}

TEST(ConsoleUpgrade, FailureAnswersOneWithTheMessageOnTheErrorStream) {
  ConsoleFixture f;
  const int code = f.Run(0, [](const UpgradeContext& c) {
    Publish(c, 36, PHASE_OPENING);
    return FailUpgrade(c);
  });
  EXPECT_EQ(code, 1);
  EXPECT_THAT(f.out.str(), HasSubstr("Opening USB port\nOpening USB port 36%\nError at 36%.\n"));
  EXPECT_THAT(f.err.str(), HasSubstr("Error opening USB port."));  // the phase it failed in
}

// Waits until the user has asked for a cancel (honoured or not); gives up after a while so that
// a missing request fails the test instead of hanging it.
bool CancelArrives(const UpgradeContext& c) {
  // This comes to about 10000 one-millisecond sleeps, roughly ten seconds, before giving up.
  for (int i = 0; i < 10000 && !c.progress.CancelRequested(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return c.progress.CancelRequested();
}

TEST(ConsoleUpgrade, FirstCtrlCCancelsAndSaysWhetherTheUpgradeStops) {
  {
    ConsoleFixture f;  // still waiting for the device: the upgrade stops
    const int code = f.Run(
        0,
        [](const UpgradeContext& c) {
          Publish(c, 1, PHASE_WAITING_FOR_BOOTLOADER);
          CancellableWait wait(c);
          // A cancel that arrives while the device is still awaited ends the wait and fails the
          // job. The trace then shows "Upgrade aborted" before the error line.
          return CancelArrives(c) && wait.End() ? FailUpgrade(c) : FinishUpgrade(c);
        },
        f.InterruptIn(PHASE_WAITING_FOR_BOOTLOADER));
    EXPECT_EQ(code, 1);
    EXPECT_THAT(f.out.str(),
                HasSubstr("Installing DFU Device Driver\nUpgrade aborted\nError at 1%.\n"));
    EXPECT_THAT(f.err.str(), HasSubstr("Error while upgrading!"));
  }
  {
    ConsoleFixture f;  // the device is open: the upgrade runs to its end
    const int code = f.Run(
        0,
        [](const UpgradeContext& c) {
          Publish(c, 35, PHASE_OPENING);
          // Here the cancel request must arrive while the cancel event stays unset. Reaching
          // success therefore shows that the console refused to stop during opening and printed
          // kCannotStopText.
          if (!CancelArrives(c) || c.progress.CancelEvent()->IsSet()) return FailUpgrade(c);
          Publish(c, 50, PHASE_PROGRAMMING);
          return FinishUpgrade(c);
        },
        f.InterruptIn(PHASE_OPENING));
    EXPECT_EQ(code, 0);
    EXPECT_THAT(f.out.str(), HasSubstr("Opening USB port 35%\n" + std::string(kCannotStopText) +
                                       "\nUpgrading\n"));
    EXPECT_THAT(f.out.str(), HasSubstr("Device successfully upgraded.\n"));
  }
}

TEST(ConsoleUpgradeDeathTest, SecondCtrlCEndsTheProgram) {
  // The "threadsafe" style re-runs the test binary for the death test, because the fixture starts
  // a worker thread.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The body sleeps five seconds after the first cancel, so only the second SIGINT can end the
  // run. The std::exit(0) after Run would fail the expectation if the process survived it.
  EXPECT_EXIT(
      {
        ConsoleFixture f;
        f.Run(
            0,
            [](const UpgradeContext& c) {
              Publish(c, 35, PHASE_OPENING);
              CancelArrives(c);
              std::this_thread::sleep_for(std::chrono::seconds(5));
              return FinishUpgrade(c);
            },
            f.InterruptIn(PHASE_OPENING, 2));
        std::exit(0);
      },
      ::testing::KilledBySignal(SIGINT), "");
}

TEST(ConsoleUpgrade, UnknownIndexAnswersTwo) {
  ConsoleFixture f;
  // Only index 0 exists, so index 1 gives 2 and the error stream names the index.
  EXPECT_EQ(f.Run(1, [](const UpgradeContext& c) { return FinishUpgrade(c); }), 2);
  EXPECT_THAT(f.err.str(), HasSubstr("index 1"));
}

TEST(ConsoleUpgrade, QuestionsWithoutAnswersAreCancelled) {
  ConsoleFixture f;
  const int code = f.Run(0, [](const UpgradeContext& c) {
    Publish(c, 1, PHASE_WAITING_FOR_BOOTLOADER);
    // No one answers on the console, so AskOkCancel returns false. The error stream shows the
    // title, then the question, then the cancelled note.
    if (!c.prompts.AskOkCancel("Corvane Upgrade", "Switch device to firmware upgrade mode."))
      return FailUpgrade(c);
    return FinishUpgrade(c);
  });
  EXPECT_EQ(code, 1);
  EXPECT_THAT(f.err.str(), HasSubstr("Corvane Upgrade:\nSwitch device to firmware upgrade mode."));
  EXPECT_THAT(f.err.str(), HasSubstr("(no answer: cancelled)"));
  EXPECT_THAT(f.err.str(), HasSubstr("Error while upgrading!"));
}

}  // namespace
}  // namespace halvorn
