/*
 * A Qt progress bar running from 0 to 100 without text, which paints its optional frame over the
 * finished bar.
 */
#include "ui/progress_control.hpp"

#include <QPainter>

namespace vellara::ui {

ProgressControl::ProgressControl(QWidget* parent) : QProgressBar(parent) {
    setRange(0, 100);
    setValue(0);
    setTextVisible(false);
}

void ProgressControl::setBordered(bool on) {
    bordered_ = on;
    update();
}

void ProgressControl::paintEvent(QPaintEvent* event) {
    QProgressBar::paintEvent(event);
    if (!bordered_) return;
    QPainter painter(this);
    painter.setPen(palette().color(QPalette::Dark));
    // The outline is drawn one pixel beyond the given width and height, so both shrink by one to
    // stay inside the widget.
    painter.drawRect(rect().adjusted(0, 0, -1, -1));
}

}  // namespace vellara::ui
