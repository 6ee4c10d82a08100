#include "app/logic/console_upgrade.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>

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

  int Run(int index, std::function<bool(const UpgradeContext&)> body) {
    UpgradeProcedures procedures;
    for (auto& p : procedures)
      p = [body](UpgradeJob, const UpgradeContext& c) { return body(c); };
    UpgradeEngine engine({devices, progress, bus, prompts}, procedures);
    ConsoleUpgradeOptions options;
    options.device_index = index;
    return RunConsoleUpgrade({devices, engine, resources}, bus, prompts, options, out, err);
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
  EXPECT_THAT(f.out.str(), HasSubstr("Error at 36%.\n"));
  EXPECT_THAT(f.err.str(), HasSubstr("Error"));
}

TEST(ConsoleUpgrade, UnknownIndexAnswersTwo) {
  ConsoleFixture f;
  EXPECT_EQ(f.Run(1, [](const UpgradeContext& c) { return FinishUpgrade(c); }), 2);
  EXPECT_THAT(f.err.str(), HasSubstr("index 1"));
}

TEST(ConsoleUpgrade, QuestionsWithoutAnswersAreCancelled) {
  ConsoleFixture f;
  const int code = f.Run(0, [](const UpgradeContext& c) {
    Publish(c, 1, PHASE_WAITING_FOR_BOOTLOADER);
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
