#include "app/logic/command_line.h"

#include <gtest/gtest.h>

#include <sstream>

#include "support/packed_image.h"
#include "support/sim_fixture.h"

namespace halvorn {
namespace {

TEST(CommandLine, ParsesOptions) {
  CommandLineOptions options;
  std::string error;
  ASSERT_TRUE(ParseCommandLine({"--simulate", "E09F@0x0203,usb:03EB:2FF4", "--list", "--sim-speed",
                                "50"},
                               options, error));
  EXPECT_TRUE(options.list);
  ASSERT_TRUE(options.simulate.has_value());
  EXPECT_EQ(*options.simulate, "E09F@0x0203,usb:03EB:2FF4");
  EXPECT_DOUBLE_EQ(options.sim_speed, 50);

  const std::vector<std::vector<std::string>> refused = {
      {"--simulate"}, {"--frobnicate"}, {"--sim-speed", "0"}, {"--sim-speed", "fast"}};
  for (const auto& args : refused) {
    CommandLineOptions ignored;
    EXPECT_FALSE(ParseCommandLine(args, ignored, error)) << args[0];
    EXPECT_FALSE(error.empty());
  }
}

TEST(CommandLine, SimulationSpecs) {
  struct Case {
    const char* spec;
    bool valid;
  } const cases[] = {
      {"E09F@0x0203", true},
      {"e065", true},
      {"0xE088@121", true},
      {"hid:7A5E:E065:0x0440:mi=0:col=2:usage=1/8:product=My mouse", true},
      {"usb:03EB:2FF4", true},
      {"E065,usb:03eb:2ff3", true},
      {"", false},
      {"E065,", false},
      {"1234", false},            // no model for this product
      {"E065@", false},
      {"E065@12345", false},
      {"hid:7A5E:E065", false},
      {"hid:7A5E:E065:0440:col=0", false},
      {"hid:7A5E:E065:0440:usage=1", false},
      {"hid:7A5E:E065:0440:speed=2", false},
      {"usb:03EB", false},
      {"usb:03EB:2FF4:1", false},
      {"ble:1:2", false},
  };
  for (const auto& c : cases) {
    std::vector<std::shared_ptr<sim::SimDevice>> devices;
    std::string error;
    EXPECT_EQ(sim::ParseSimulationSpec(c.spec, devices, error), c.valid) << c.spec << ": " << error;
    if (!c.valid) {
      EXPECT_TRUE(devices.empty());
    }
  }
}

TEST(CommandLine, ListPrintsOneLinePerEntryInListOrder) {
  test::SimFixture f;
  f.Attach("E09F@0x0203");
  f.Attach("hid:7A5E:E065:0440:product=Desk mouse");
  f.Attach("E088@0x0121");
  ResourceTable resources;
  resources.Add("FIRMWAREIMAGE", 170, test::PackedImage(test::kTinyHexImage));
  std::ostringstream out;
  EXPECT_EQ(PrintDeviceList(f.devices, resources, out), 4u);
  EXPECT_EQ(out.str(),
            "0 0x7A5E 0xE09F 0x0203 Halvorn Orbit Wireless [image 170: 0x7A5E 0xE09F 0x0203]\n"
            "1 0x7A5E 0xE065 0x0440 Desk mouse\n"
            "2 0x7A5E 0xE088 0x0121 Halvorn Vector\n"
            "3 0x7A5E 0xE088 0x0121 Halvorn Vector\n");
  EXPECT_EQ(f.devices.Count(), 0u);  // detached again
}

}  // namespace
}  // namespace halvorn
