/*
 * Builds the table the program runs upgrades from, filling one procedure into the slot of each of
 * the five upgrade families.
 */
#include "upgrade/upgrade_procedures.h"

#include "upgrade/bootloader_dfu_upgrade.h"
#include "upgrade/package_upgrade.h"
#include "upgrade/pipe_upgrade.h"
#include "upgrade/report_protocol_upgrade.h"
#include "upgrade/two_image_upgrade.h"

namespace halvorn {

UpgradeProcedures AllUpgradeProcedures() {
  UpgradeProcedures procedures;
  const auto set = [&procedures](UpgradeProcedureKind kind, UpgradeProcedure procedure) {
    // The numeric value of the kind is its slot, so a lookup by family finds the procedure set for
    // it here.
    procedures[static_cast<std::size_t>(kind)] = std::move(procedure);
  };
  set(UpgradeProcedureKind::kBootloaderDfu, BootloaderDfuUpgrade);
  set(UpgradeProcedureKind::kTwoImage, TwoImageUpgrade);
  set(UpgradeProcedureKind::kReportProtocol, ReportProtocolUpgrade);
  set(UpgradeProcedureKind::kPipe, PipeUpgrade);
  set(UpgradeProcedureKind::kPackage, PackageUpgrade);
  return procedures;
}

}  // namespace halvorn
