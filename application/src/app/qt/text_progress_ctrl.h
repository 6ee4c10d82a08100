#pragma once

#include <QColor>
#include <QString>
#include <QWidget>

namespace halvorn {

// The main window's progress bar. It paints itself entirely: a filled bar over a background, and
// optionally a text across the whole bar that changes colour exactly at the bar's edge, so the
// text stays readable over both parts. With the text display on and no text set, the bar shows
// its percentage.
//
// The widget repaints on SetPos only when the bar grows or shrinks by a whole pixel, and on
// SetWindowText only when the text really changes: the upgrade timer sets both every 2 ms.
//
// A widget has its window once it has been created (shown, or given a window id); before that
// SetPos stores nothing and answers -1, as a progress control without a window does.
class CTextProgressCtrl : public QWidget {
  Q_OBJECT

 public:
  explicit CTextProgressCtrl(QWidget* parent = nullptr);

  // Stores both bounds without redrawing; the next SetPos or paint uses them.
  void SetRange(int lower, int upper);
  // Answers the previous position, or -1 when the widget has no window yet.
  int SetPos(int position);
  int GetPos() const { return position_; }
  int OffsetPos(int delta);
  // Answers the previous step.
  int SetStep(int step);
  int StepIt();
  void SetShowText(bool show);
  bool GetShowText() const { return show_text_; }

  // The colours take effect at the next paint; setting one does not redraw.
  void SetBarColour(const QColor& colour) { bar_colour_ = colour; }
  QColor GetBarColour() const { return bar_colour_; }
  void SetBackgroundColour(const QColor& colour) { background_colour_ = colour; }
  QColor GetBackgroundColour() const { return background_colour_; }
  // Colour of the text over the empty part of the bar.
  void SetTextColour(const QColor& colour) { text_colour_ = colour; }
  QColor GetTextColour() const { return text_colour_; }
  // Colour of the text over the filled part of the bar.
  void SetTextOnBarColour(const QColor& colour) { text_on_bar_colour_ = colour; }
  QColor GetTextOnBarColour() const { return text_on_bar_colour_; }

  // The text written across the bar. Setting the text it already has does not redraw.
  void SetWindowText(const QString& text);
  // Copies at most `capacity` - 1 characters (UTF-16 code units), leaving room for a terminator as
  // a caller's buffer of `capacity` characters would; `count` is the number copied.
  struct WindowText {
    QString text;
    int count = 0;
  };
  WindowText GetWindowText(int capacity) const;

  // What a paint writes across the bar now: the text, or the percentage when the text is empty;
  // empty when the text display is off or the range is empty.
  QString DisplayText() const;

  // Number of paint events handled so far.
  int paint_count() const { return paint_count_; }

 protected:
  void paintEvent(QPaintEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  int BarWidth(int client_width) const;
  bool HasWindow() const;

  int position_ = 0;
  int step_ = 1;
  int upper_ = 100;
  int lower_ = 0;
  QString text_;
  bool show_text_ = true;
  int last_bar_width_ = -1;  // pixels; -1 until a width has been drawn at the current size
  QColor bar_colour_;
  QColor background_colour_;
  QColor text_colour_;
  QColor text_on_bar_colour_;
  int paint_count_ = 0;
};

}  // namespace halvorn
