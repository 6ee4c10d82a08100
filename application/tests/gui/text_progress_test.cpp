// The text progress bar on the offscreen platform: when it repaints, what it draws, and its text.
#include <gtest/gtest.h>

#include <QApplication>
#include <QFontMetrics>
#include <QImage>
#include <QPainter>
#include <QWindow>

#include "app/qt/my_mem_dc.h"
#include "app/qt/text_progress_ctrl.h"

namespace halvorn {
namespace {

const QColor kBar(0, 0, 255);
const QColor kBackground(255, 255, 255);
const QColor kTextOnBar(255, 255, 0);
const QColor kText(255, 0, 0);

// A shown bar of the given size with colours that tell every part apart. Glyphs are drawn without
// antialiasing so that each text pixel has exactly one of the two text colours.
struct ShownBar {
  CTextProgressCtrl bar;

  ShownBar(int width, int height, int font_pixels = 12) {
    bar.SetBarColour(kBar);
    bar.SetBackgroundColour(kBackground);
    bar.SetTextOnBarColour(kTextOnBar);
    bar.SetTextColour(kText);
    QFont font = bar.font();
    font.setPixelSize(font_pixels);
    font.setStyleStrategy(QFont::NoAntialias);
    bar.setFont(font);
    bar.SetRange(0, 100);
    bar.resize(width, height);
    bar.show();
    for (int i = 0; i < 100 && !(bar.windowHandle() && bar.windowHandle()->isExposed()); ++i)
      QApplication::processEvents();
    QApplication::processEvents();
  }

  QImage Grab() { return bar.grab().toImage().convertToFormat(QImage::Format_RGB32); }
};

// Counts the pixels of each colour in the columns [from, to); any other colour counts as `other`.
struct ColourCount {
  int bar = 0, background = 0, text_on_bar = 0, text = 0, other = 0;
};

ColourCount CountColours(const QImage& image, int from, int to) {
  ColourCount count;
  for (int y = 0; y < image.height(); ++y) {
    for (int x = from; x < to; ++x) {
      const QRgb pixel = image.pixel(x, y);
      if (pixel == kBar.rgb()) {
        ++count.bar;
      } else if (pixel == kBackground.rgb()) {
        ++count.background;
      } else if (pixel == kTextOnBar.rgb()) {
        ++count.text_on_bar;
      } else if (pixel == kText.rgb()) {
        ++count.text;
      } else {
        ++count.other;
      }
    }
  }
  return count;
}

TEST(TextProgressCtrl, RepaintsOnlyWhenTheBarChangesByAPixel) {
  ShownBar f(300, 20);
  const int before = f.bar.paint_count();

  EXPECT_EQ(f.bar.SetPos(33), 0);  // 99 pixels
  EXPECT_EQ(f.bar.paint_count(), before + 1);
  EXPECT_EQ(f.bar.SetPos(33), 33);
  EXPECT_EQ(f.bar.paint_count(), before + 1);
  EXPECT_EQ(f.bar.SetPos(34), 33);  // 102 pixels
  EXPECT_EQ(f.bar.paint_count(), before + 2);

  // After a resize the next position is drawn even when its pixel width has not changed.
  f.bar.SetPos(0);
  f.bar.resize(400, 20);
  QApplication::processEvents();
  const int resized = f.bar.paint_count();
  EXPECT_EQ(f.bar.SetPos(0), 0);
  EXPECT_EQ(f.bar.paint_count(), resized + 1);
  f.bar.SetPos(0);
  EXPECT_EQ(f.bar.paint_count(), resized + 1);
}

TEST(TextProgressCtrl, SameTextTwiceRepaintsOnce) {
  ShownBar f(300, 20);
  const int before = f.bar.paint_count();

  f.bar.SetWindowText(QStringLiteral("Erasing 42%"));
  QApplication::processEvents();
  EXPECT_EQ(f.bar.paint_count(), before + 1);
  f.bar.SetWindowText(QStringLiteral("Erasing 42%"));
  QApplication::processEvents();
  EXPECT_EQ(f.bar.paint_count(), before + 1);

  // A null text and an empty one are the same text.
  f.bar.SetWindowText(QString());
  QApplication::processEvents();
  EXPECT_EQ(f.bar.paint_count(), before + 2);
  f.bar.SetWindowText(QStringLiteral(""));
  QApplication::processEvents();
  EXPECT_EQ(f.bar.paint_count(), before + 2);
}

TEST(TextProgressCtrl, WithTheTextOffDrawsOnlyBarAndBackground) {
  ShownBar f(300, 20);
  f.bar.SetWindowText(QStringLiteral("Upgrading 50%"));
  f.bar.SetShowText(false);
  f.bar.SetPos(50);

  const ColourCount count = CountColours(f.Grab(), 0, 300);
  EXPECT_EQ(count.bar, 150 * 20);
  EXPECT_EQ(count.background, 150 * 20);
  EXPECT_EQ(count.text_on_bar + count.text + count.other, 0);
  EXPECT_EQ(f.bar.DisplayText(), QString());
}

TEST(TextProgressCtrl, TextChangesColourExactlyAtTheBarEdge) {
  ShownBar f(200, 60, 40);
  f.bar.SetPos(37);  // bar edge at 74 pixels
  ASSERT_EQ(f.bar.DisplayText(), QStringLiteral("37%"));
  // The centred text must reach well across the edge for the split to show.
  const int text_width = QFontMetrics(f.bar.font()).horizontalAdvance(QStringLiteral("37%"));
  ASSERT_LT(100 - text_width / 2, 74 - 5);

  const QImage image = f.Grab();
  ASSERT_TRUE(image.save(QStringLiteral(HALVORN_TEST_OUTPUT_DIR "/text_progress.png")));

  const ColourCount left = CountColours(image, 0, 74);
  EXPECT_GT(left.text_on_bar, 0);
  EXPECT_GT(left.bar, left.text_on_bar);
  EXPECT_EQ(left.background + left.text + left.other, 0);

  const ColourCount right = CountColours(image, 74, 200);
  EXPECT_GT(right.text, 0);
  EXPECT_GT(right.background, right.text);
  EXPECT_EQ(right.bar + right.text_on_bar + right.other, 0);

  // The top row is clear of the vertically centred glyphs: pure bar, then pure background.
  const QImage top_row = image.copy(0, 0, 200, 1);
  EXPECT_EQ(CountColours(top_row, 0, 74).bar, 74);
  EXPECT_EQ(CountColours(top_row, 74, 200).background, 126);
}

TEST(TextProgressCtrl, APositionAboveTheRangeFillsTheWholeWidth) {
  ShownBar f(300, 20);
  f.bar.SetPos(120);
  EXPECT_EQ(f.bar.DisplayText(), QStringLiteral("120%"));

  const ColourCount count = CountColours(f.Grab(), 0, 300);
  EXPECT_GT(count.text_on_bar, 0);
  EXPECT_EQ(count.background + count.text + count.other, 0);
}

TEST(TextProgressCtrl, ShowsTheTextOrTheWholePercentage) {
  struct Case {
    int lower, upper, position;
    const char* text;
    bool show;
    const char* shown;
  };
  const Case cases[] = {
      {0, 100, 29, "", true, "29%"},  // 29 / 100 * 100 in floating point is 28.999...
      {0, 100, 37, "", true, "37%"},
      {0, 100, 0, "", true, "0%"},
      {0, 100, 100, "", true, "100%"},
      {0, 3, 2, "", true, "66%"},
      {-50, 50, 0, "", true, "50%"},
      {0, 100, -5, "", true, "-5%"},
      {0, 100, 12, "Upgrading 12%", true, "Upgrading 12%"},
      {0, 100, 12, "Upgrading 12%", false, ""},
      {5, 5, 5, "", true, ""},  // an empty range draws nothing
  };
  ShownBar f(300, 20);
  for (const Case& c : cases) {
    f.bar.SetRange(c.lower, c.upper);
    f.bar.SetPos(c.position);
    f.bar.SetWindowText(QString::fromUtf8(c.text));
    f.bar.SetShowText(c.show);
    EXPECT_EQ(f.bar.DisplayText(), QString::fromUtf8(c.shown))
        << c.lower << ".." << c.upper << " at " << c.position << " text '" << c.text << "'";
  }
}

TEST(TextProgressCtrl, GetWindowTextTruncatesToTheBuffer) {
  CTextProgressCtrl bar;
  bar.SetWindowText(QStringLiteral("Erasing 42%"));  // 11 characters

  const CTextProgressCtrl::WindowText four = bar.GetWindowText(4);
  EXPECT_EQ(four.count, 3);
  EXPECT_EQ(four.text, QStringLiteral("Era"));
  EXPECT_EQ(bar.GetWindowText(12).count, 11);
  EXPECT_EQ(bar.GetWindowText(12).text, QStringLiteral("Erasing 42%"));
  EXPECT_EQ(bar.GetWindowText(100).count, 11);
  EXPECT_EQ(bar.GetWindowText(1).count, 0);
  EXPECT_EQ(bar.GetWindowText(0).count, 0);
  EXPECT_TRUE(bar.GetWindowText(0).text.isEmpty());
}

TEST(TextProgressCtrl, StepsMoveThePositionOnceTheWidgetHasAWindow) {
  CTextProgressCtrl bar;
  EXPECT_EQ(bar.SetPos(10), -1);  // not created yet
  EXPECT_EQ(bar.GetPos(), 0);

  bar.resize(100, 10);
  bar.show();
  EXPECT_EQ(bar.SetStep(5), 1);
  EXPECT_EQ(bar.StepIt(), 0);
  EXPECT_EQ(bar.OffsetPos(-2), 5);
  EXPECT_EQ(bar.SetPos(0), 3);
}

TEST(CMyMemDC, DeliversOnlyItsRegionAndOnlyAtTheEnd) {
  QImage target(40, 30, QImage::Format_RGB32);
  target.fill(Qt::white);
  {
    QPainter painter(&target);
    const QRect region(10, 5, 20, 10);
    CMyMemDC dc(painter, region);
    ASSERT_TRUE(dc.is_memory());
    // Drawn in target coordinates, over more than the region.
    dc->fillRect(QRect(0, 0, 40, 30), Qt::green);
    dc->fillRect(QRect(10, 5, 1, 1), Qt::blue);
    EXPECT_EQ(target.pixel(15, 10), QColor(Qt::white).rgb());  // nothing delivered yet
  }
  EXPECT_EQ(target.pixel(10, 5), QColor(Qt::blue).rgb());
  EXPECT_EQ(target.pixel(11, 5), QColor(Qt::green).rgb());
  EXPECT_EQ(target.pixel(29, 14), QColor(Qt::green).rgb());
  EXPECT_EQ(target.pixel(9, 5), QColor(Qt::white).rgb());
  EXPECT_EQ(target.pixel(30, 14), QColor(Qt::white).rgb());
  EXPECT_EQ(target.pixel(29, 15), QColor(Qt::white).rgb());
}

}  // namespace
}  // namespace halvorn
