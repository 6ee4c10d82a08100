#pragma once

#include <QImage>
#include <QPainter>
#include <QRect>
#include <optional>

namespace halvorn {

// An off-screen buffer over one region of a paint target. Everything drawn through painter() in
// the target's own coordinates lands in an image of that region, and the destructor copies the
// image onto the target in one go, so the screen never shows a half-drawn state. A printer target
// gets the drawing directly: there is no flicker on paper, and a bitmap copy would lose the
// printer's resolution.
class CMyMemDC {
 public:
  // `clip_box` is the part of the target that will be delivered (for a widget, the bounding
  // rectangle of the paint event's region), in the target painter's coordinates.
  CMyMemDC(QPainter& target, const QRect& clip_box);
  ~CMyMemDC();

  CMyMemDC(const CMyMemDC&) = delete;
  CMyMemDC& operator=(const CMyMemDC&) = delete;

  QPainter& painter() { return is_memory_ ? *buffer_painter_ : target_; }
  QPainter* operator->() { return &painter(); }

  // False when the drawing goes straight into the target.
  bool is_memory() const { return is_memory_; }
  const QRect& rect() const { return rect_; }

 private:
  QPainter& target_;
  QRect rect_;
  bool is_memory_ = false;
  QImage buffer_;
  std::optional<QPainter> buffer_painter_;
};

}  // namespace halvorn
