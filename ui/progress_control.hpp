#pragma once
// The window system's progress bar control ("msctls_progress32") as the
// progress windows use it: a range, a position, no text, and a plain border
// when the template asks for one.

#include <QProgressBar>

namespace vellara::ui {

class ProgressControl : public QProgressBar {
    Q_OBJECT
    Q_PROPERTY(bool bordered READ bordered WRITE setBordered)
public:
    explicit ProgressControl(QWidget* parent = nullptr);
    bool bordered() const { return bordered_; }
    void setBordered(bool on);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    bool bordered_ = false;
};

}  // namespace vellara::ui
