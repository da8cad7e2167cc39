#include "platform/surface_check.hpp"

#include <QByteArray>
#include <QDialog>
#include <QDialogButtonBox>
#include <QFontDatabase>
#include <QFontMetrics>
#include <QImage>
#include <QLabel>
#include <QPainter>
#include <QPlainTextEdit>
#include <QScreen>
#include <QScrollArea>
#include <QStyle>
#include <QTabBar>
#include <QTabWidget>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

#include "platform/windowed_host.hpp"

namespace vellara::host {

namespace {

// The report's lines are laid out in columns for this many characters; a
// longer one (a warning, in words) wraps rather than widening the pane.
constexpr int kReportColumns = 112;
// The picture is drawn for a page of its own; below this scale its smallest
// text (14 pixels) would shrink under 10 pixels and could not be read, so
// the picture is shown at least this large and scrolls instead.
constexpr double kLegibleScale = 10.0 / 14.0;
// Room kept between windows, for the window manager's borders.
constexpr int kGap = 8;

// A length in whole pixels, at least one; held to what a window can have,
// so the conversion is defined whatever the value.
int pixels(double v) {
    if (!(v >= 1.0)) return 1;
    return int(std::lround(std::min(v, 1.0e6)));
}

// The picture at a scale it can be read at: as wide as the pane allows, but
// never smaller than legible nor larger than drawn.
class PictureView final : public QWidget {
public:
    PictureView(const QImage& image, QWidget* parent) : QWidget(parent), image_(image) {}

    QSize size_at(double scale) const { return {pixels(image_.width() * scale), pixels(image_.height() * scale)}; }
    double scale_for(int width) const {
        return std::clamp(double(width) / double(std::max(1, image_.width())), kLegibleScale, 1.0);
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        if (scaled_.size() != size()) scaled_ = image_.scaled(size(), Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
        painter.drawImage(QPoint(0, 0), scaled_);
    }

private:
    QImage image_;
    QImage scaled_;
};

// Scrolls the picture when the pane is smaller than the picture at its
// scale; the scale follows the pane's width.
class PictureScroll final : public QScrollArea {
public:
    PictureScroll(PictureView* view, QWidget* parent) : QScrollArea(parent), view_(view) {
        setWidgetResizable(false);
        setAlignment(Qt::AlignHCenter | Qt::AlignTop);
        setWidget(view);
        setFrameShape(QFrame::NoFrame);
        fit();
    }

    // The width of the pane, scroll bar included, that shows the picture
    // at `scale`.
    int width_for(double scale) const { return view_->size_at(scale).width() + 2 * frameWidth() + bar_extent(); }
    // The height that shows all of the picture in a pane `width` wide.
    int height_at(int width) const { return view_->size_at(view_->scale_for(room(width))).height() + 2 * frameWidth(); }

protected:
    void resizeEvent(QResizeEvent* event) override {
        QScrollArea::resizeEvent(event);
        fit();
    }

private:
    int bar_extent() const { return style()->pixelMetric(QStyle::PM_ScrollBarExtent, nullptr, this); }
    // As if the vertical bar were shown: the scale does not jump when it comes.
    int room(int width) const { return width - 2 * frameWidth() - bar_extent(); }
    void fit() { view_->resize(view_->size_at(view_->scale_for(room(width())))); }

    PictureView* view_;
};

QWidget* picture_pane(const SurfaceCheck& check, QWidget* parent) {
    const QByteArray png(reinterpret_cast<const char*>(check.picture.data()), qsizetype(check.picture.size()));
    const QImage image = QImage::fromData(png, "PNG");
    if (!image.isNull()) {
        auto* view = new PictureView(image, nullptr);
        view->setObjectName(QStringLiteral("picture"));
        view->setProperty("png", png);
        auto* scroll = new PictureScroll(view, parent);
        scroll->setObjectName(QStringLiteral("pictureScroll"));
        return scroll;
    }
    const std::string why = check.picture.empty() ? check.no_picture : std::string("the picture cannot be read");
    auto* note = new QLabel(QStringLiteral("No picture: %1").arg(QString::fromStdString(why)), parent);
    note->setObjectName(QStringLiteral("noPicture"));
    note->setWordWrap(true);
    note->setAlignment(Qt::AlignCenter);
    return note;
}

// The text box's frame and margins, both sides, with a little to spare.
int report_chrome(const QPlainTextEdit* text) {
    return 2 * (text->frameWidth() + int(text->document()->documentMargin())) + 8;
}

QPlainTextEdit* report_pane(const SurfaceCheck& check, QWidget* parent) {
    auto* text = new QPlainTextEdit(parent);
    text->setObjectName(QStringLiteral("report"));
    text->setReadOnly(true);
    text->setUndoRedoEnabled(false);
    text->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
    text->setLineWrapMode(QPlainTextEdit::WidgetWidth);
    text->setWordWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    text->setPlainText(QString::fromStdString(check.report));
    return text;
}

// Wide enough for the report's columns (a line longer than kReportColumns
// wraps), with the box's frame, margins and scroll bar around them.
int report_width(const QPlainTextEdit* text) {
    const QFontMetrics metrics(text->font());
    int widest = 0;
    for (const QString& line : text->toPlainText().split(QLatin1Char('\n')))
        if (line.size() <= kReportColumns) widest = std::max(widest, metrics.horizontalAdvance(line));
    return widest + report_chrome(text) + text->style()->pixelMetric(QStyle::PM_ScrollBarExtent, nullptr, text);
}

// Tall enough at `width` for every line, wrapped ones included.
int report_height(const QPlainTextEdit* text, int width) {
    const QFontMetrics metrics(text->font());
    const int room = std::max(
        1, width - report_chrome(text) - text->style()->pixelMetric(QStyle::PM_ScrollBarExtent, nullptr, text));
    int rows = 0;
    for (const QString& line : text->toPlainText().split(QLatin1Char('\n')))
        rows += std::max(1, (metrics.horizontalAdvance(line) + room - 1) / room);
    return rows * metrics.lineSpacing() + report_chrome(text);
}

// Where the window may lie: below the top of the frame's client area, so
// that the frame's title bar and close box stay in sight, and above a band
// at the bottom kept for the end-of-run prompt, which comes next and must
// not hide the report; the whole screen when the frame sits so low that
// little room is left under it.
QRect room_for(const QWidget* frame) {
    const QRect screen = frame->screen() ? frame->screen()->availableGeometry() : QRect(0, 0, 1280, 960);
    QRect room = screen;
    room.setTop(std::max(screen.top(), frame->geometry().top()));
    if (room.height() < screen.height() / 2) room = screen;
    const QMargins border = platform::decoration(frame);
    const int band = platform::end_prompt_size().height() + border.top() + border.bottom() + 2 * kGap;
    if (room.height() - band >= screen.height() / 3) room.setBottom(room.bottom() - band);
    return room;
}

// The window's first place and size: the picture at full size where the
// room allows (and at least legible), the report's columns whole, at the
// frame's left edge.
void fit_into(const QRect& room, const QWidget* frame, QDialog* window, QTabWidget* views, QWidget* picture,
              QPlainTextEdit* text, QLabel* warnings) {
    // Space for the window manager's frame and title bar around the window.
    const QMargins border = platform::decoration(frame);
    const int room_w = room.width() - std::max(8, border.left() + border.right());
    const int room_h = room.height() - std::max(32, border.top() + border.bottom());
    const QMargins margins = window->layout()->contentsMargins();
    const int spacing = window->layout()->spacing();
    const int beside = margins.left() + margins.right();
    const int buttons_h = window->findChild<QDialogButtonBox*>()->sizeHint().height();
    const int tabs_h = views->tabBar()->sizeHint().height();
    // Everything above and below the panes, the warnings wrapped to `width`.
    auto around_h = [&](int width) {
        int h = margins.top() + margins.bottom() + spacing + buttons_h + tabs_h;
        if (warnings) h += warnings->heightForWidth(width - beside) + spacing;
        return h;
    };

    // The tab widget's frame around a page, both sides.
    const int page_chrome = 2 * views->style()->pixelMetric(QStyle::PM_DefaultFrameWidth) + 4;
    auto* scroll = dynamic_cast<PictureScroll*>(picture);
    const int wanted = std::max(report_width(text), scroll ? scroll->width_for(1.0) : 0);
    const int width = std::min(room_w, beside + page_chrome + wanted);
    const int page_w = width - beside - page_chrome;
    const int page_h = std::max(report_height(text, page_w), scroll ? scroll->height_at(page_w) : 0);
    window->resize(width, std::min(room_h, around_h(width) + page_h));
    const int left =
        std::clamp(frame->geometry().left(), room.left(), std::max(room.left(), room.left() + room_w - width));
    window->move(left, room.top());
}

}  // namespace

void show_surface_check(const SurfaceCheck& check) {
    platform::gui_call([&check] {
        platform::WindowedHost* host = platform::WindowedHost::current();
        auto* window = new QDialog(host->frame());
        window->setObjectName(QStringLiteral("surfaceCheck"));
        window->setWindowTitle(QString::fromUtf8(kSurfaceCheckTitle));
        // A dialog's type, so that the window manager keeps it with the frame.
        window->setWindowFlags(Qt::Dialog | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                               Qt::WindowMinMaxButtonsHint | Qt::WindowCloseButtonHint);
        window->setAttribute(Qt::WA_DeleteOnClose);
        window->setModal(false);
        auto* layout = new QVBoxLayout(window);

        QLabel* warnings = nullptr;
        if (!check.warnings.empty()) {
            QStringList lines;
            for (const std::string& w : check.warnings)
                lines << QStringLiteral("Warning: %1").arg(QString::fromStdString(w));
            warnings = new QLabel(lines.join(QLatin1Char('\n')), window);
            warnings->setObjectName(QStringLiteral("warnings"));
            warnings->setWordWrap(true);
            warnings->setTextInteractionFlags(Qt::TextSelectableByMouse);
            QFont bold = warnings->font();
            bold.setBold(true);
            warnings->setFont(bold);
            QPalette palette = warnings->palette();
            palette.setColor(QPalette::WindowText, QColor(170, 20, 20));
            warnings->setPalette(palette);
            layout->addWidget(warnings);
        }

        // The picture and the report each get the whole width: side by
        // side, neither could be read on a screen of common size.
        auto* views = new QTabWidget(window);
        views->setObjectName(QStringLiteral("views"));
        QWidget* picture = picture_pane(check, views);
        QPlainTextEdit* text = report_pane(check, views);
        views->addTab(picture, QStringLiteral("&Picture"));
        views->addTab(text, QStringLiteral("&Report"));
        layout->addWidget(views, 1);

        auto* buttons = new QDialogButtonBox(QDialogButtonBox::Close, window);
        QObject::connect(buttons, &QDialogButtonBox::rejected, window, &QDialog::reject);
        layout->addWidget(buttons);

        fit_into(room_for(host->frame()), host->frame(), window, views, picture, text, warnings);
        window->show();
        host->announce(window);
    });
}

}  // namespace vellara::host
