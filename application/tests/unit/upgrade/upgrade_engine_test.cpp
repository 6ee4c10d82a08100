/*
 * Checks how a product and version select an upgrade procedure kind, and how UpgradeEngine runs
 * one job at a time on a worker. The engine resets the progress record, passes the job to the
 * procedure for its kind, refuses a second start while one runs, and fails jobs that throw or
 * never finish. EngineFixture fills the procedure table with lambdas that record each job and
 * block on a shared future, so a test can inspect the engine mid-job. The last test exercises
 * WaitForUpgradeMode's polling against the simulated bus and clock.
 */
#include "upgrade/upgrade_engine.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>

#include "support/sim_fixture.h"
#include "upgrade/procedure_support.h"
#include "upgrade/upgrade_procedures.h"

namespace halvorn {
namespace {

using Kind = UpgradeProcedureKind;

// Declines every question, so no prompt can block a test.
struct NoPrompts final : UserPrompts {
  bool AskOkCancel(const std::string&, const std::string&) override { return false; }
};

// Each product and version pair is checked on its own. 0x1234, which matches no listed product,
// falls through to kBootloaderDfu. The pairs 0xE089 at 0x010F and at 0x0110 pin the version where
// kPipe gives way to kPackage.
TEST(UpgradeDispatch, ChoosesTheFirstMatchingRow) {
  struct Case {
    std::int32_t product, version;
    Kind kind;
  } const cases[] = {
      {0xE06A, 0x0440, Kind::kReportProtocol},
      {0xE073, 0x0095, Kind::kReportProtocol},
      {0xE088, 0x0121, Kind::kTwoImage},
      {0xE08B, 0x0000, Kind::kTwoImage},
      {0xE08E, 0x0110, Kind::kTwoImage},
      {0xE08F, 0x0110, Kind::kTwoImage},
      {0xE089, 0x010F, Kind::kPipe},
      {0xE089, 0x0110, Kind::kPackage},
      {0xE089, -1, Kind::kPipe},  // the comparison is signed
      {0xE06F, 0x0500, Kind::kPackage},
      {0xE071, 0x0500, Kind::kPackage},
      {0xE09B, 0x0150, Kind::kPackage},
      {0xE09C, 0x0200, Kind::kPackage},
      {0xE09F, 0x0201, Kind::kPackage},
      {0xE08C, 0x0107, Kind::kBootloaderDfu},
      {0xE08D, 0x0107, Kind::kBootloaderDfu},
      {0xE065, 0x0440, Kind::kBootloaderDfu},
      {0xE05D, 0x0437, Kind::kBootloaderDfu},
      {0x1234, 0x0001, Kind::kBootloaderDfu},
  };
  for (const auto& c : cases)
    EXPECT_EQ(ChooseUpgradeProcedure(c.product, c.version), c.kind)
        << std::hex << c.product << "@" << c.version;
}

// An engine over a simulated bus whose procedures the test writes.
struct EngineFixture : test::SimFixture {
  UpgradeProgress progress;
  NoPrompts prompts;
  UpgradeContext context{devices, progress, bus, prompts};
  // Procedures built by Procedures block on released until the test sets release. Setting it
  // before starting lets jobs run straight through.
  std::promise<void> release;
  std::shared_future<void> released{release.get_future().share()};
  std::vector<UpgradeJob> jobs;  // what the procedures received

  // Puts the same wrapper in every slot, so whichever kind the dispatcher picks records its job,
  // waits for release, then runs body.
  UpgradeProcedures Procedures(std::function<bool(const UpgradeContext&)> body) {
    UpgradeProcedures procedures;
    for (auto& p : procedures)
      p = [this, body](UpgradeJob job, const UpgradeContext& c) {
        jobs.push_back(std::move(job));
        released.wait();
        return body(c);
      };
    return procedures;
  }
  // Also requires the status query itself to return UPG_OK.
  std::tuple<int, int, UpgradeStatus> Snapshot(const UpgradeEngine& engine) {
    std::int32_t percent = -1, phase = -1;
    UpgradeStatus status = 0;
    EXPECT_EQ(engine.GetUpgradeStatus(&percent, &phase, &status), UPG_OK);
    return {percent, phase, status};
  }
};

TEST(UpgradeEngine, RunsAJobOnAWorkerAndKeepsTheOutcome) {
  EngineFixture f;
  f.Attach("E065");
  f.Attach("E088@0x0121");
  f.Enumerate();
  UpgradeEngine engine(f.context, f.Procedures([](const UpgradeContext& c) {
    Publish(c, 40, PHASE_PROGRAMMING);
    return FinishUpgrade(c);
  }));
  EXPECT_EQ(f.Snapshot(engine), std::make_tuple(0, 0, UPG_OK));  // before any job

  const std::uint8_t image[] = {':', '0', '0'};
  ASSERT_EQ(engine.StartUpgrade(1, 0xE088, 0x0121, image, sizeof image), UPG_OK);
  EXPECT_TRUE(f.progress.WorkerRegistered());
  ASSERT_TRUE(f.progress.CancelEvent());
  // A second job while the first runs is refused and changes nothing.
  f.progress.percent = 17;
  EXPECT_EQ(engine.StartUpgrade(0, 0xE065, 0x0440, image, sizeof image), UPG_E_BUSY);
  EXPECT_EQ(f.Snapshot(engine), std::make_tuple(17, 0, UPG_OK));

  // Releasing the blocked procedure lets it finish; WaitForWorker returns before the record is
  // read.
  f.release.set_value();
  engine.WaitForWorker();
  EXPECT_EQ(f.Snapshot(engine), std::make_tuple(100, int{PHASE_COMPLETED}, UPG_OK));
  EXPECT_FALSE(f.progress.WorkerRegistered());
  EXPECT_FALSE(f.progress.CancelEvent());  // closed after success

  ASSERT_EQ(f.jobs.size(), 1u);
  EXPECT_EQ(f.jobs[0].device_index, 1);
  EXPECT_EQ(f.jobs[0].product_id, 0xE088);
  EXPECT_EQ(f.jobs[0].version, 0x0121);
  EXPECT_EQ(f.jobs[0].image, std::vector<std::uint8_t>(image, image + 3));
  EXPECT_EQ(f.jobs[0].device_path, f.PathAt(1));  // the two-image procedure gets the path
}

TEST(UpgradeEngine, FailureKeepsWhereItStoppedAndTheCancelEvent) {
  EngineFixture f;
  // Release is set before starting, so this job never blocks.
  f.release.set_value();
  UpgradeEngine engine(f.context, f.Procedures([](const UpgradeContext& c) {
    Publish(c, 36, PHASE_OPENING);
    return FailUpgrade(c);
  }));
  ASSERT_EQ(engine.StartUpgrade(0, 0xE065, 0x0440, nullptr, 0), UPG_OK);
  engine.WaitForWorker();
  EXPECT_EQ(f.Snapshot(engine), std::make_tuple(36, int{PHASE_OPENING}, UPG_E_DEVICE));
  // After a failure the cancel event is kept, unlike after success.
  EXPECT_TRUE(f.progress.CancelEvent());
  EXPECT_TRUE(f.jobs.at(0).device_path.empty());  // only the two-image procedure gets it

  // The next job starts from a clean record.
  ASSERT_EQ(engine.StartUpgrade(0, 0xE065, 0x0440, nullptr, 0), UPG_OK);
  engine.WaitForWorker();
  EXPECT_EQ(f.jobs.size(), 2u);
}

TEST(UpgradeEngine, AProcedureThatThrowsOrForgetsToEndFailsItsJob) {
  EngineFixture f;
  // These lambdas bypass Procedures, so they never block on released. Throwing bad_alloc after
  // publishing 37%, or returning without FinishUpgrade or FailUpgrade, must both end as
  // UPG_E_DEVICE at the last published percent and phase, with the worker released.
  UpgradeProcedures procedures;
  procedures[static_cast<std::size_t>(Kind::kBootloaderDfu)] = [](UpgradeJob,
                                                                  const UpgradeContext& c) -> bool {
    Publish(c, 37, PHASE_ERASING);
    throw std::bad_alloc();
  };
  procedures[static_cast<std::size_t>(Kind::kPackage)] = [](UpgradeJob, const UpgradeContext& c) {
    Publish(c, 60, PHASE_PROGRAMMING);
    return true;  // neither FinishUpgrade nor FailUpgrade
  };
  UpgradeEngine engine(f.context, procedures);
  for (auto [pid, percent, phase] : {std::tuple{0xE065, 37, int{PHASE_ERASING}},
                                     std::tuple{0xE09F, 60, int{PHASE_PROGRAMMING}}}) {
    ASSERT_EQ(engine.StartUpgrade(0, pid, 0x0440, nullptr, 0), UPG_OK);
    engine.WaitForWorker();
    EXPECT_EQ(f.Snapshot(engine), std::make_tuple(percent, phase, UPG_E_DEVICE));
    EXPECT_FALSE(f.progress.WorkerRegistered());
  }
}

TEST(UpgradeEngine, ANewJobStartsFromAFreshRecord) {
  EngineFixture f;
  f.release.set_value();
  std::vector<std::tuple<int, int, UpgradeStatus>> seen_at_start;
  UpgradeProcedures procedures;
  for (auto& p : procedures)
    p = [&](UpgradeJob, const UpgradeContext& c) {
      // Each procedure records the progress record as it starts. Both runs see (0, 0, UPG_OK), so
      // the 100% left by the first run is cleared before the second begins.
      seen_at_start.emplace_back(c.progress.percent, c.progress.phase, c.progress.status);
      return FinishUpgrade(c);
    };
  UpgradeEngine engine(f.context, procedures);
  for (int run = 0; run < 2; ++run) {
    ASSERT_EQ(engine.StartUpgrade(0, 0xE065, 0x0440, nullptr, 0), UPG_OK);
    engine.WaitForWorker();
    EXPECT_EQ(f.Snapshot(engine), std::make_tuple(100, int{PHASE_COMPLETED}, UPG_OK));
  }
  EXPECT_EQ(seen_at_start,
            (std::vector<std::tuple<int, int, UpgradeStatus>>(2, std::make_tuple(0, 0, UPG_OK))));
}

TEST(UpgradeEngine, AKindWithoutAProcedureIsNotStarted) {
  EngineFixture f;
  UpgradeProcedures procedures;
  procedures[static_cast<std::size_t>(Kind::kPackage)] = [](UpgradeJob, const UpgradeContext& c) {
    return FinishUpgrade(c);
  };
  UpgradeEngine engine(f.context, procedures);
  // E065 at 0x0440 maps to kBootloaderDfu, whose slot is empty. That start fails with UPG_E_START,
  // leaves percent at 55 and registers no worker, while E09F at 0x0201 reaches the filled kPackage
  // slot.
  f.progress.percent = 55;
  EXPECT_EQ(engine.StartUpgrade(0, 0xE065, 0x0440, nullptr, 0), UPG_E_START);
  EXPECT_EQ(f.Snapshot(engine), std::make_tuple(55, 0, UPG_OK));
  EXPECT_FALSE(f.progress.WorkerRegistered());
  EXPECT_EQ(engine.StartUpgrade(0, 0xE09F, 0x0201, nullptr, 0), UPG_OK);
  engine.WaitForWorker();
  EXPECT_EQ(f.Snapshot(engine), std::make_tuple(100, int{PHASE_COMPLETED}, UPG_OK));
}

TEST(UpgradeEngine, TheProgramHasAProcedureForEveryKind) {
  const UpgradeProcedures procedures = AllUpgradeProcedures();
  // Every slot of the real table must hold a callable.
  for (std::size_t kind = 0; kind < kUpgradeProcedureCount; ++kind)
    EXPECT_TRUE(procedures[kind]) << "kind " << kind;
}

TEST(ProcedureSupport, WaitForUpgradeModeEndsOnArrivalCancelOrGivingUp) {
  EngineFixture f;
  auto device = f.Attach("E065");
  f.Enumerate();
  // The wait watches tracked device 0 and can be interrupted through the cancel event installed
  // next.
  f.devices.SetTrackedDevice(0);
  f.progress.SetCancelEvent(f.clock.CreateEvent());

  // The device restarts and its bootloader arrives 3.5 s later: found at the next poll.
  f.bus.Restart(*device, Millis(100), Millis(3400));
  f.clock.Schedule(Millis(200), [&] { f.Attach("usb:03EB:2FF4", "1-1"); });
  // The bootloader is attached at 200 ms, and the wait reports it at 1000 ms, one poll interval
  // in.
  EXPECT_EQ(WaitForUpgradeMode(f.context, 0, 309, Millis(1000)), WaitOutcome::kFound);
  EXPECT_EQ(f.clock.Now(), Millis(1000));

  f.Enumerate();  // lists nothing now: the bootloader is on the bus
  const Millis start = f.clock.Now();
  // The cancel at 2500 ms ends the wait between its polls at 2000 and 3000 ms.
  f.clock.Schedule(Millis(2500), [&] { f.progress.SignalCancel(); });
  EXPECT_EQ(WaitForUpgradeMode(f.context, 0, 309, Millis(1000)), WaitOutcome::kCancelled);
  EXPECT_EQ(f.clock.Now() - start, Millis(2500));  // within the wait, not at its end

  // The event stays signalled after a cancel, so it is reset first. With the third argument
  // lowered from 309 to 3, the wait then ends as kGaveUp.
  f.progress.CancelEvent()->Reset();
  EXPECT_EQ(WaitForUpgradeMode(f.context, 0, 3, Millis(1000)), WaitOutcome::kGaveUp);
}

}  // namespace
}  // namespace halvorn
