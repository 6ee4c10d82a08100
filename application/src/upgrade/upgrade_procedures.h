#pragma once

#include "upgrade/upgrade_engine.h"

namespace halvorn {

// The procedure of every family, indexed by UpgradeProcedureKind: what the program runs.
UpgradeProcedures AllUpgradeProcedures();

}  // namespace halvorn
