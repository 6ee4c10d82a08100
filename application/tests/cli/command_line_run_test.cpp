// The command-line contract of the two programs, run as a user or a script runs them: exit codes,
// messages, refused options, the files they write and the JSON a parser we did not write reads.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "support/run_command.h"

namespace halvorn {
namespace {

namespace fs = std::filesystem;

struct Result {
  int exit_code = -1;
  std::string out, err;
};

// Reads the whole file as raw bytes; a file that cannot be opened reads as an empty string.
std::string ReadText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A scratch folder; "%D" in a command stands for it.
class Scratch {
 public:
  // mkdtemp replaces the trailing XXXXXX in place with unique characters and creates the folder,
  // so the name must be a writable buffer.
  Scratch() {
    std::string name = (fs::temp_directory_path() / "halvorn_cli_XXXXXX").string();
    path_ = mkdtemp(name.data());
  }
  // The error_code overload keeps the destructor from throwing if removal fails.
  ~Scratch() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

  // Runs `command` (a shell command line) with no input, keeping both output streams.
  Result Run(std::string command) const {
    // Substitutes every %D, e.g. "cat %D/a" becomes "cat /tmp/halvorn_cli_ab12cd/a".
    for (std::size_t at; (at = command.find("%D")) != std::string::npos;)
      command.replace(at, 2, path_.string());
    const fs::path out = path_ / ".out", err = path_ / ".err";
    Result result;
    std::string ignored;
    result.exit_code = test::RunCommand(
        "(" + command + ") </dev/null >" + out.string() + " 2>" + err.string(), ignored);
    result.out = ReadText(out);
    result.err = ReadText(err);
    // Removed after reading so the scratch folder holds only what the commands themselves write,
    // which later rows read.
    fs::remove(out);
    fs::remove(err);
    return result;
  }

 private:
  fs::path path_;
};

const std::string kUpdater = HALVORN_EXECUTABLE;
const std::string kImageTool = HALVORN_IMAGE_TOOL;
const std::string kS19 =
    "S123100068656C6C6F20776F726C6420313233343536373839306162636465666768696A4C\n";

// One expected run: the exact exit code plus texts that must appear somewhere in each stream.
struct Row {
  std::string command;
  int exit_code;
  std::string out_has;  // a part of stdout, when not empty
  std::string err_has;  // a part of stderr, when not empty
};

// Runs the rows in order in the same folder, so a row may use files an earlier row wrote. An empty
// expected text is found at position 0, so it checks nothing.
void Check(const Scratch& scratch, const std::vector<Row>& rows) {
  for (const Row& row : rows) {
    const Result r = scratch.Run(row.command);
    EXPECT_EQ(r.exit_code, row.exit_code) << row.command << "\n" << r.out << r.err;
    EXPECT_NE(r.out.find(row.out_has), std::string::npos) << row.command << "\n" << r.out;
    EXPECT_NE(r.err.find(row.err_has), std::string::npos) << row.command << "\n" << r.err;
  }
}

// Exit code 2 is expected for each refused command line, 0 for success and 1 for a failed
// operation. The last row unsets the Qt platform and Wayland so the updater must try the
// unreachable X display.
TEST(UpdaterCommandLine, ExitCodesAndMessages) {
  const std::string u = kUpdater + " ";
  const std::string sim = u + "--simulate E065 ";
  // The temporary Scratch lives until Check returns, then its folder is removed.
  Check(Scratch(),
        {
            {u + "--help", 0, "Exit codes: 0 success, 1 the operation failed, 2 the command", ""},
            {u + "--version", 0, "halvorn-firmware-update ", ""},
            {u + "--frobnicate", 2, "", "unknown option '--frobnicate'"},
            {sim + "--list --upgrade 0", 2, "", "--list and --upgrade exclude each other"},
            {sim + "--simulate E09F --list", 2, "", "--simulate is given more than once"},
            {u + "--sim-speed 50 --list", 2, "", "--sim-speed needs --simulate"},
            {sim + "--sim-speed 1e-300 --list", 2, "", "--sim-speed needs a number from 1 to 500"},
            {sim + "--sim-speed 501 --list", 2, "", "--sim-speed needs a number from 1 to 500"},
            {sim + "--sim-speed 500 --list", 0, "0 0x7A5E 0xE065", ""},
            {u + "--json", 2, "", "--json needs --list, --upgrade or --recover"},
            {sim + "--upgrade 3", 2, "", "No listed device has index 3."},
            {u + "--simulate hid:046D:C31C:0110:usage=1/6 --list", 0, "",
             "No valid Halvorn USB device found!"},
            // A product string that would clear the screen and retitle the terminal.
            {u + "--simulate \"hid:7A5E:E065:9999:product=$(printf 'A\\033]0;x\\007\\033[2JB')\" "
                 "--list",
             0, "0x9999 A\\x1B]0;x\\x07\\x1B[2JB [image", ""},
            // A display that is named but cannot be reached.
            {"env -u QT_QPA_PLATFORM -u WAYLAND_DISPLAY DISPLAY=127.0.0.1:97 " + sim, 1, "",
             "no display is available, so the window cannot open.\nUse --list"},
        });
}

TEST(UpdaterCommandLine, MakeDfuChecksItsNumbersAndWritesSafely) {
  Scratch scratch;
  std::ofstream(scratch.path() / "fw.s19") << kS19;
  // A FIFO and a folder, both with .s19 names, must be refused as input paths with exit 1.
  ASSERT_EQ(mkfifo((scratch.path() / "fifo.s19").c_str(), 0600), 0);
  fs::create_directory(scratch.path() / "folder.s19");
  const std::string make = kUpdater + " --make-dfu %D/fw.s19 ";
  const std::string ids = " --pid 0xE065 --release 0x0100";
  Check(
      scratch,
      {
          {make + "--vid abc" + ids, 2, "", "--vid needs a number from 0 to 0xFFFF, not 'abc'"},
          {make + "--vid ''" + ids, 2, "", "--vid needs a number"},
          {make + "--vid " + "\xEF\xBC\x91\xEF\xBC\x92" + ids, 2, "", "--vid needs a number"},
          {make + "--vid 99999999999" + ids, 2, "", "--vid needs a number"},
          {make + "--vid -1" + ids, 2, "", "--vid needs a number"},
          {make + "--vid 0x7A5E --pid 0xE065", 2, "", "--make-dfu needs --vid, --pid and"},
          {make + "--vid 0x7A5E" + ids, 0, "DFU File was generated successfully", ""},
          {kUpdater + " --make-dfu %D/fifo.s19 --vid 1" + ids, 1, "", "File Path is not Valid!"},
          {kUpdater + " --make-dfu %D/folder.s19 --vid 1" + ids, 1, "", "File Path is not Valid!"},
          {kUpdater + " --make-dfu %D/none.s19 --vid 1" + ids, 1, "", "FILE Not in  S19 format!"},
      });
  // The octal reading of a leading 0 stays: 010 is 8.
  Check(scratch, {{make + "--vid 010" + ids, 0, "", ""}});
  // This fw.dfu is the one from the --vid 010 run, which overwrote the earlier one.
  const std::string dfu = ReadText(scratch.path() / "fw.dfu");
  // The .dfu is the S19 text unchanged, followed by a 16-byte suffix.
  ASSERT_EQ(dfu.size(), kS19.size() + 16);
  // The suffix starts with release 0x0100, product 0xE065 and vendor 8 as little-endian pairs: 00
  // 01, 65 E0, 08 00.
  EXPECT_EQ(dfu.substr(kS19.size(), 6), std::string("\x00\x01\x65\xE0\x08\x00", 6));
}

// Each failing file operation must exit 1 with a message, including a folder given where a file is
// expected.
TEST(ImageToolCommandLine, EveryFileErrorEndsInAMessage) {
  Scratch scratch;
  fs::create_directory(scratch.path() / "sub");
  // One data record and the end record, with CRLF endings that the round trip must keep.
  std::ofstream(scratch.path() / "image.hex") << ":0100000055AA\r\n:00000001FF\r\n";
  const std::string t = kImageTool + " ";
  // The sub/../ spelling names the same file by other text, so sameness must be decided on the
  // file itself.
  Check(scratch, {
                     {t + "inspect %D", 1, "", "cannot read " + scratch.path().string()},
                     {t + "unpack %D %D/out.hex", 1, "", "cannot read"},
                     {t + "pack %D %D/out.img", 1, "", "cannot read"},
                     {t + "pack %D/missing.hex %D/out.img", 1, "", "cannot read"},
                     {t + "pack %D/image.hex %D/image.hex", 1, "", "are the same file"},
                     {t + "pack %D/image.hex %D/sub/../image.hex", 1, "", "are the same file"},
                     {t + "pack %D/image.hex %D", 1, "", "cannot write"},
                     {t + "pack %D/image.hex %D/153.img", 0, "", ""},
                     {t + "unpack %D/153.img %D/153.img", 1, "", "are the same file"},
                     {t + "unpack %D/153.img %D/back.hex", 0, "", ""},
                 });
  // Unpacking the packed image reproduces the hex byte for byte, and the refused same-file runs
  // left the source unchanged.
  EXPECT_EQ(ReadText(scratch.path() / "back.hex"), ReadText(scratch.path() / "image.hex"));
  EXPECT_EQ(ReadText(scratch.path() / "image.hex"), ":0100000055AA\r\n:00000001FF\r\n");
}

// Parsed by Debian's python3: a schema mistake or a bad escape fails here, not in a user's script.
const std::string kPython = "/usr/bin/python3 -c ";

// Two simulated devices, one with a product string holding a quote, a backslash and a tab, so a
// real parser checks the JSON escaping.
TEST(UpdaterJson, ListIsOneArrayOfDeviceObjects) {
  Scratch scratch;
  const Result r = scratch.Run(
      kUpdater + " --simulate \"E09F@0x0203,hid:7A5E:E065:9999:product=$(printf 'Q\"\\\\\\t')\" " +
      "--list --json > %D/list.json; " + kPython +
      "'import json; d = json.load(open(\"%D/list.json\"));"
      "[print(e[\"index\"], e[\"vendor_id\"], e[\"product_id\"], e[\"version\"], "
      "repr(e[\"product\"]), e[\"image\"] and sorted(e[\"image\"].items())) for e in d]'");
  EXPECT_EQ(r.exit_code, 0) << r.err;
  // Numbers are plain decimal integers: 31326 is 0x7A5E, 57503 is 0xE09F and 515 is 0x0203. The
  // second device's 39321 is 0x9999, and its image's version 1091 is 0x0443.
  EXPECT_EQ(r.out,
            "0 31326 57503 515 'Halvorn Orbit Wireless' [('id', 170), ('product_id', 57503), "
            "('vendor_id', 31326), ('version', 515)]\n"
            "1 31326 57445 39321 'Q\"\\\\\\t' [('id', 153), ('product_id', 57445), "
            "('vendor_id', 31326), ('version', 1091)]\n");

  // A device that is not Halvorn's still gives exit 0, an empty array on stdout and the message on
  // stderr.
  const Result empty = scratch.Run(kUpdater + " --simulate usb:1234:5678 --list --json");
  EXPECT_EQ(empty.exit_code, 0);
  EXPECT_EQ(empty.out, "[]\n");
  EXPECT_EQ(empty.err, "No valid Halvorn USB device found!\n");
}

// The check fails unless every line but the last is progress within range and no two consecutive
// progress lines repeat the same percent and phase.
TEST(UpdaterJson, UpgradeWritesProgressLinesThenAResult) {
  Scratch scratch;
  // Checks every line and prints a summary: the number of progress lines, the last progress and
  // the result.
  const std::string check =
      kPython +
      "'import json, sys\n"
      "lines = [json.loads(l) for l in open(sys.argv[1])]\n"
      "progress = [l for l in lines[:-1] if l[\"event\"] == \"progress\"]\n"
      "assert len(progress) == len(lines) - 1, lines\n"
      "assert all(0 <= p[\"percent\"] <= 100 and 0 <= p[\"phase\"] <= 6 for p in progress)\n"
      "pairs = [(p[\"percent\"], p[\"phase\"]) for p in progress]\n"
      "assert all(a != b for a, b in zip(pairs, pairs[1:])), pairs\n"
      "r = lines[-1]\n"
      "print(len(progress) > 5, pairs[-1] if pairs else None, r[\"event\"], r[\"exit_code\"], "
      "r[\"status\"], r[\"text\"])' ";

  // The && runs the check only if the upgrade exited 0.
  const Result done = scratch.Run(kUpdater +
                                  " --simulate E065 --sim-speed 500 --upgrade 0 --json "
                                  "> %D/up.json && " +
                                  check + "%D/up.json");
  EXPECT_EQ(done.exit_code, 0) << done.err;
  // More than five progress lines, ending at 100 percent in phase 6, then the result line.
  EXPECT_EQ(done.out, "True (100, 6) result 0 0x12340000 Device successfully upgraded.\n");
  EXPECT_NE(done.err.find("Verification completed"), std::string::npos) << done.err;

  // The ; lets the check read the file even though the updater exits 2, so a refused command must
  // still write one result line and no progress.
  const Result missing = scratch.Run(
      kUpdater + " --simulate E065 --upgrade 4 --json > %D/no.json; " + check + "%D/no.json");
  // Exit 2 and a null status when the index is not listed.
  EXPECT_EQ(missing.out, "False None result 2 None No listed device has index 4.\n") << missing.err;
}

}  // namespace
}  // namespace halvorn
