#include "app/qt/dfu_file_generate_dlg.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>

namespace halvorn {
namespace {

// Records each text and icon it is asked to show, and answers OK every time.
class RecordingBoxes final : public MessageBoxes {
 public:
  std::vector<std::pair<std::string, MessageIcon>> shown;
  int Show(const std::string& text, MessageIcon icon, MessageButtons, const std::string&) override {
    shown.emplace_back(text, icon);
    return IDOK;
  }
};

TEST(DfuFileTool, GeneratesTheFileFromTheTypedFields) {
  // A random directory name keeps test runs that happen at the same time from sharing files.
  const auto dir = std::filesystem::temp_directory_path() /
                   ("halvorn-dfu-tool-" + std::to_string(std::random_device{}()));
  std::filesystem::create_directories(dir);
  {
    std::ofstream s19(dir / "fw.s19");
    s19 << "S1131000000102030405060708090A0B0C0D0E0F64\nS9031000EC\n";
  }
  RecordingBoxes boxes;
  CDFUFileGenerateDlg tool(boxes);
  EXPECT_TRUE(tool.vendor_edit()->text().isEmpty());

  tool.OnGenerate();  // nothing entered yet
  tool.path_edit()->setText(QString::fromStdString((dir / "fw.s19").string()));
  tool.vendor_edit()->setText("0x7A5E");
  tool.product_edit()->setText("0xE065");
  tool.release_edit()->setText("256");  // decimal: 0x0100
  tool.OnGenerate();

  ASSERT_EQ(boxes.shown.size(), 2u);
  EXPECT_EQ(boxes.shown[0].first, "File Path is not Valid!");
  EXPECT_EQ(boxes.shown[0].second, MessageIcon::kError);
  EXPECT_EQ(boxes.shown[1].first, "DFU File was generated successfully");
  EXPECT_EQ(boxes.shown[1].second, MessageIcon::kInformation);

  std::ifstream dfu(dir / "fw.dfu", std::ios::binary);
  const std::vector<unsigned char> bytes{std::istreambuf_iterator<char>(dfu), {}};
  ASSERT_GE(bytes.size(), 16u);
  // These are the 12 bytes that come before the file's last four. The first six are the typed
  // fields with the low byte first: a release of 256 gives 00 01, product 0xE065 gives 65 E0, and
  // vendor 0x7A5E gives 5E 7A.
  const std::vector<unsigned char> suffix(bytes.end() - 16, bytes.end() - 4);
  EXPECT_EQ(suffix, (std::vector<unsigned char>{0x00, 0x01, 0x65, 0xE0, 0x5E, 0x7A, 0x00, 0x01,
                                                0x55, 0x46, 0x44, 0x10}));
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace halvorn
