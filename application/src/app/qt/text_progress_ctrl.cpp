#include "app/qt/text_progress_ctrl.h"

#include <QPaintEvent>
#include <QPainter>
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

#include "app/qt/my_mem_dc.h"

namespace halvorn {

CTextProgressCtrl::CTextProgressCtrl(QWidget* parent) : QWidget(parent) {
  // Qt's Window role is the dialog face; the plain window background of a control is Base.
  const QPalette& colours = palette();
  bar_colour_ = colours.color(QPalette::Highlight);
  background_colour_ = colours.color(QPalette::Base);
  text_colour_ = colours.color(QPalette::Highlight);
  text_on_bar_colour_ = colours.color(QPalette::Base);
  // Every pixel is painted from the off-screen buffer, so erasing first would only flicker.
  setAttribute(Qt::WA_OpaquePaintEvent);
}

bool CTextProgressCtrl::HasWindow() const {
  return testAttribute(Qt::WA_WState_Created);
}

void CTextProgressCtrl::SetRange(int lower, int upper) {
  lower_ = lower;
  upper_ = upper;
}

int CTextProgressCtrl::BarWidth(int client_width) const {
  // Worked in double so that extreme bounds cannot overflow; an empty range gives no number.
  const double fraction =
      (static_cast<double>(position_) - lower_) / (static_cast<double>(upper_) - lower_);
  const double pixels = fraction * client_width;
  if (std::isnan(pixels)) return 0;
  constexpr double kLowest = std::numeric_limits<int>::min();
  constexpr double kHighest = std::numeric_limits<int>::max();
  return static_cast<int>(std::clamp(pixels, kLowest, kHighest));
}

int CTextProgressCtrl::SetPos(int position) {
  if (!HasWindow()) return -1;
  const int previous = position_;
  position_ = position;
  const int bar_width = BarWidth(width());
  if (bar_width != last_bar_width_) {
    last_bar_width_ = bar_width;
    repaint();
  }
  return previous;
}

int CTextProgressCtrl::OffsetPos(int delta) {
  return SetPos(static_cast<int>(static_cast<std::int64_t>(position_) + delta));
}

int CTextProgressCtrl::SetStep(int step) {
  const int previous = step_;
  step_ = step;
  return previous;
}

int CTextProgressCtrl::StepIt() {
  return OffsetPos(step_);
}

void CTextProgressCtrl::SetShowText(bool show) {
  if (HasWindow() && show != show_text_) update();
  show_text_ = show;
}

void CTextProgressCtrl::SetWindowText(const QString& text) {
  // A null text compares equal to an empty one.
  if (text == text_) return;
  text_ = text;
  update();
}

CTextProgressCtrl::WindowText CTextProgressCtrl::GetWindowText(int capacity) const {
  if (capacity <= 0) return {};
  const int count = static_cast<int>(std::min<qsizetype>(text_.size(), capacity - 1));
  return {text_.left(count), count};
}

QString CTextProgressCtrl::DisplayText() const {
  if (!show_text_ || lower_ >= upper_) return {};
  if (!text_.isEmpty()) return text_;
  // Whole numbers throughout: a fraction times 100 in floating point lands just below some
  // percentages (29/100 * 100 = 28.999...) and would be truncated one too low.
  const std::int64_t percent = (static_cast<std::int64_t>(position_) - lower_) * 100 /
                               (static_cast<std::int64_t>(upper_) - lower_);
  return QString::number(percent) + QLatin1Char('%');
}

void CTextProgressCtrl::paintEvent(QPaintEvent* event) {
  ++paint_count_;
  if (lower_ >= upper_) return;

  QPainter target(this);
  CMyMemDC dc(target, event->rect());
  QPainter& painter = dc.painter();

  const QRect client = rect();
  // A position outside the range draws the bar past an edge; what lies outside is not shown.
  const int bar_right = client.left() + std::clamp(BarWidth(client.width()), 0, client.width());
  const QRect bar(client.left(), client.top(), bar_right - client.left(), client.height());
  const QRect rest(bar_right, client.top(), client.right() + 1 - bar_right, client.height());
  painter.fillRect(bar, bar_colour_);
  painter.fillRect(rest, background_colour_);

  if (!show_text_) return;
  // The same text is drawn twice in the same place, each time clipped to one part, so its colour
  // changes exactly at the bar's edge.
  const QString text = DisplayText();
  constexpr int kFlags = Qt::AlignCenter | Qt::TextSingleLine;
  painter.setClipRect(bar);
  painter.setPen(text_on_bar_colour_);
  painter.drawText(client, kFlags, text);
  painter.setClipRect(rest);
  painter.setPen(text_colour_);
  painter.drawText(client, kFlags, text);
}

void CTextProgressCtrl::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  // The bar's pixel width depends on the size: make the next SetPos draw.
  last_bar_width_ = -1;
}

}  // namespace halvorn
