#include "app/qt/my_mem_dc.h"

#include <QPaintDevice>

namespace halvorn {

CMyMemDC::CMyMemDC(QPainter& target, const QRect& clip_box) : target_(target), rect_(clip_box) {
  QPaintDevice* device = target.device();
  // An empty region has nothing to deliver, and an empty image cannot be painted on; the target
  // itself clips such drawing away.
  if (device == nullptr || device->devType() == QInternal::Printer || rect_.isEmpty()) return;

  const qreal ratio = device->devicePixelRatio();
  buffer_ = QImage(rect_.size() * ratio, QImage::Format_ARGB32_Premultiplied);
  buffer_.setDevicePixelRatio(ratio);
  buffer_painter_.emplace(&buffer_);
  // Start from the target's drawing state so that callers cannot tell the two apart.
  buffer_painter_->setFont(target.font());
  buffer_painter_->setPen(target.pen());
  buffer_painter_->setBrush(target.brush());
  buffer_painter_->setRenderHints(target.renderHints());
  // Callers draw in target coordinates; the buffer's origin is the region's top-left corner.
  buffer_painter_->translate(-rect_.topLeft());
  is_memory_ = true;
}

CMyMemDC::~CMyMemDC() {
  if (!is_memory_) return;
  buffer_painter_->end();
  // A plain copy: the buffer replaces the region, whatever the target held there before.
  const QPainter::CompositionMode mode = target_.compositionMode();
  target_.setCompositionMode(QPainter::CompositionMode_Source);
  target_.drawImage(rect_.topLeft(), buffer_);
  target_.setCompositionMode(mode);
}

}  // namespace halvorn
