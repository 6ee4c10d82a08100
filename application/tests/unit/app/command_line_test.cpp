/*
 * Tests the command-line front end: which option sets ParseCommandLine takes or refuses, how
 * ParseIdNumber reads 16-bit ids, which simulation texts ParseSimulationSpec takes, and what
 * PrintDeviceList writes as text or JSON over a SimFixture bus with one packed image in a
 * ResourceTable. The listing tests attach simulated devices, print them and expect the device list
 * to be empty once printing is done. The last test checks how product strings that come from the
 * device are escaped before they reach the terminal.
 */
#include "app/logic/command_line.h"

#include <gtest/gtest.h>

#include <sstream>

#include "app/logic/main_dialog.h"
#include "app/logic/text_format.h"
#include "support/packed_image.h"
#include "support/sim_fixture.h"

namespace halvorn {
namespace {

TEST(CommandLine, ParsesOptions) {
  CommandLineOptions options;
  std::string error;
  ASSERT_TRUE(ParseCommandLine(
      {"--simulate", "E09F@0x0203,usb:03EB:2FF4", "--list", "--sim-speed", "50", "--json"}, options,
      error));
  EXPECT_TRUE(options.list);
  EXPECT_TRUE(options.json);
  ASSERT_TRUE(options.simulate.has_value());
  EXPECT_EQ(*options.simulate, "E09F@0x0203,usb:03EB:2FF4");
  EXPECT_EQ(options.sim_speed, 50);

  // Assigning `options = {}` inside the call clears what the first parse set, so a flag left over
  // from it cannot make these checks pass.
  ASSERT_TRUE(ParseCommandLine(
      {"--make-dfu", "fw.s19", "--vid", "0x7A5E", "--pid", "0XE065", "--release", "0400"},
      options = {}, error));
  EXPECT_EQ(options.dfu_vendor, 0x7A5E);
  EXPECT_EQ(options.dfu_product, 0xE065);
  // The literal 0400 is octal in C++ as well, so both sides are 4 * 64 = 256.
  EXPECT_EQ(options.dfu_release, 0400);  // a leading 0 reads as octal

  // Help and version answer whatever else is asked.
  EXPECT_TRUE(ParseCommandLine({"--list", "--upgrade", "0", "--help"}, options = {}, error));
  // "--list" together with "--upgrade" is refused further down, yet the parse succeeds here
  // because "--help" is present.
  EXPECT_TRUE(options.help);
}

TEST(CommandLine, RefusesMalformedRepeatedAndConflictingOptions) {
  // Taken together these show that a simulation speed from 1 to 500, fractions included, is
  // accepted, and that "--list" and "--upgrade" each combine with "--json".
  const std::vector<std::vector<std::string>> accepted = {
      {"--simulate", "E065", "--sim-speed", "1"},
      {"--simulate", "E065", "--sim-speed", "500"},
      {"--simulate", "E065", "--sim-speed", "2.5", "--upgrade", "0", "--json"},
      {"--list", "--json"},
      {"--dfu-file-tool"},
  };
  for (const auto& args : accepted) {
    CommandLineOptions options;
    std::string error;
    EXPECT_TRUE(ParseCommandLine(args, options, error)) << args[0] << ": " << error;
  }
  // Among the refusals: speeds below 1, above 500, non-finite or not a number; "--sim-speed"
  // without "--simulate"; any option given twice; "--json" on its own or with "--make-dfu"; and
  // "--make-dfu" unless "--vid", "--pid" and "--release" all follow.
  const std::vector<std::vector<std::string>> refused = {
      {"--simulate"},
      {"--frobnicate"},
      {"--upgrade", "-1"},
      {"--upgrade", "one"},
      {"--simulate", "E065", "--sim-speed", "0"},
      {"--simulate", "E065", "--sim-speed", "0.5"},
      {"--simulate", "E065", "--sim-speed", "1e-300"},
      {"--simulate", "E065", "--sim-speed", "500.5"},
      {"--simulate", "E065", "--sim-speed", "1e999"},
      {"--simulate", "E065", "--sim-speed", "nan"},
      {"--simulate", "E065", "--sim-speed", "inf"},
      {"--simulate", "E065", "--sim-speed", "fast"},
      {"--sim-speed", "50"},
      {"--simulate", "E065", "--simulate", "E09F"},
      {"--list", "--list"},
      {"--list", "--upgrade", "0"},
      {"--upgrade", "0", "--dfu-file-tool"},
      {"--make-dfu", "a.s19", "--vid", "1", "--pid", "1", "--release", "1", "--list"},
      {"--simulate", "E065", "--dfu-file-tool"},
      {"--json"},
      {"--json", "--make-dfu", "a.s19", "--vid", "1", "--pid", "1", "--release", "1"},
      {"--vid", "1"},
      {"--make-dfu", "a.s19", "--vid", "1", "--pid", "1"},
      {"--make-dfu", "a.s19", "--vid", "abc", "--pid", "1", "--release", "1"},
  };
  for (const auto& args : refused) {
    CommandLineOptions options;
    std::string error;
    std::string joined;
    for (const auto& arg : args) joined += arg + " ";
    EXPECT_FALSE(ParseCommandLine(args, options, error)) << joined;
    // Every refusal has to come with a reason as well as the false result.
    EXPECT_FALSE(error.empty()) << joined;
  }
}

TEST(CommandLine, IdNumbersAreWholeNumbersOf16Bits) {
  struct Case {
    const char* text;
    // std::nullopt marks a text that must be refused.
    std::optional<std::uint16_t> value;
  } const cases[] = {
      {"0", 0},
      {"256", 256},
      {"0x7A5E", 0x7A5E},
      {"0Xe065", 0xE065},
      {"010", 8},
      {"65535", 0xFFFF},
      {"0xFFFF", 0xFFFF},
      {"", std::nullopt},
      {"abc", std::nullopt},
      {"\xEF\xBC\x91\xEF\xBC\x92", std::nullopt},
      {"99999999999", std::nullopt},
      {"65536", std::nullopt},
      {"0x10000", std::nullopt},
      {"-1", std::nullopt},
      {"+1", std::nullopt},
      {" 1", std::nullopt},
      {"1 ", std::nullopt},
      {"0x", std::nullopt},
      {"08", std::nullopt},
      {"12abc", std::nullopt},
  };
  // "010" reads as octal 8, so "08" is refused. Signs, spaces, trailing letters, "0x" with no
  // digits, and anything past 0xFFFF ("65536", "0x10000") are refused too.
  for (const auto& c : cases) EXPECT_EQ(ParseIdNumber(c.text), c.value) << c.text;
}

// The product-only form takes an optional version after '@' in hex or decimal. The "hid:" and
// "usb:" forms and comma-separated lists are also accepted.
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
      // A refused spec must leave no devices behind, even when an earlier item parsed: "E065,"
      // would otherwise leave an E065 in the list.
      EXPECT_TRUE(devices.empty());
    }
  }
}

// The three attaches give four entries because the E088 spec shows up as two list entries (indices
// 2 and 3). Only the E09F line carries the bracketed image 170 part, and the named HID device
// shows its own product string.
TEST(CommandLine, ListPrintsOneLinePerEntryInListOrder) {
  test::SimFixture f;
  f.Attach("E09F@0x0203");
  f.Attach("hid:7A5E:E065:0440:product=Desk mouse");
  f.Attach("E088@0x0121");
  ResourceTable resources;
  resources.Add("FIRMWAREIMAGE", 170, test::PackedImage(test::kTinyHexImage));
  std::ostringstream out, err;
  // The result counts the listed entries, one per printed line.
  EXPECT_EQ(PrintDeviceList(f.devices, resources, false, out, err), 4u);
  EXPECT_EQ(out.str(),
            "0 0x7A5E 0xE09F 0x0203 Halvorn Orbit Wireless [image 170: 0x7A5E 0xE09F 0x0203]\n"
            "1 0x7A5E 0xE065 0x0440 Desk mouse\n"
            "2 0x7A5E 0xE088 0x0121 Halvorn Vector\n"
            "3 0x7A5E 0xE088 0x0121 Halvorn Vector\n");
  EXPECT_EQ(err.str(), "");
  EXPECT_EQ(f.devices.Count(), 0u);  // detached again

  std::ostringstream json;
  EXPECT_EQ(PrintDeviceList(f.devices, resources, true, json, err), 4u);
  // These are the fields the two E088 entries share, in decimal: 31326 = 0x7A5E, 57480 = 0xE088,
  // 289 = 0x0121.
  const std::string device = R"("vendor_id": 31326, "product_id": 57480, "version": 289, )";
  // The JSON form puts the same identities in decimal (0xE09F = 57503, 0x0203 = 515) and writes
  // "image": null where no image matches.
  EXPECT_EQ(json.str(),
            "[\n"
            R"(  {"index": 0, "vendor_id": 31326, "product_id": 57503, "version": 515, )"
            R"("product": "Halvorn Orbit Wireless", "image": {"id": 170, "vendor_id": 31326, )"
            R"("product_id": 57503, "version": 515}},)"
            "\n"
            R"(  {"index": 1, "vendor_id": 31326, "product_id": 57445, "version": 1088, )"
            R"("product": "Desk mouse", "image": null},)"
            "\n"
            R"(  {"index": 2, )" +
                device +
                R"("product": "Halvorn Vector", "image": null},)"
                "\n"
                R"(  {"index": 3, )" +
                device +
                R"("product": "Halvorn Vector", "image": null})"
                "\n]\n");
}

TEST(CommandLine, ListSaysWhyItIsEmpty) {
  ResourceTable resources;
  {
    test::SimFixture f;
    std::ostringstream out, err;
    // With nothing attached, the result is 0, nothing goes to standard output and the reason goes
    // to the error stream.
    EXPECT_EQ(PrintDeviceList(f.devices, resources, false, out, err), 0u);
    EXPECT_EQ(out.str(), "");
    EXPECT_EQ(err.str(), "No valid Halvorn USB device found!\n");
  }
  {
    test::SimFixture f;
    // A device that refuses access is not counted. JSON mode still prints an empty array, and the
    // access-denied text goes to the error stream.
    f.Attach("E065")->deny_access = true;
    std::ostringstream out, err;
    EXPECT_EQ(PrintDeviceList(f.devices, resources, true, out, err), 0u);
    EXPECT_EQ(out.str(), "[]\n");
    EXPECT_EQ(err.str(), std::string(kAccessDeniedText) + "\n");
  }
}

// A device names itself; its name must not be able to drive the user's terminal.
TEST(CommandLine, ListEscapesControlCharactersOfProductStrings) {
  struct Case {
    const char* raw;
    const char* shown;
  } const cases[] = {
      {"Plain mouse", "Plain mouse"},
      {"Evil\x1b]0;owned\x07\x1b[2J", "Evil\\x1B]0;owned\\x07\\x1B[2J"},
      {"Tab\there\r\n\x7f", "Tab\\x09here\\x0D\\x0A\\x7F"},
      {"C1 \xc2\x9b"
       "31m",
       "C1 \\u009B31m"},
      {"Back\\slash", "Back\\\\slash"},
      {"Gr\xc3\xbc\xc3\x9f"
       "e \xe2\x82\xac",
       "Gr\xc3\xbc\xc3\x9f"
       "e \xe2\x82\xac"},
  };
  for (const auto& c : cases) EXPECT_EQ(EscapeControlCharacters(c.raw), c.shown) << c.shown;
}

}  // namespace
}  // namespace halvorn
