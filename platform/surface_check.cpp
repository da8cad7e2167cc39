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
#include <QSplitter>
#include <QStyle>
#include <QVBoxLayout>

#include <algorithm>

#include "platform/windowed_host.hpp"

namespace vellara::host {

namespace {

// The report's lines are laid out in columns for this many characters; a
// longer one (a warning, in words) wraps rather than widening the pane.
constexpr int kReportColumns = 112;
constexpr int kSmallestPicture = 280;

// The picture, scaled to the space it has with its proportions kept: the
// window may be made larger to read it, never shows only part of it.
class PictureView final : public QWidget {
public:
    PictureView(const QImage& image, QWidget* parent) : QWidget(parent), image_(image) {
        setMinimumSize(kSmallestPicture, kSmallestPicture * image.height() / std::max(1, image.width()));
        setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
    }

    // The height the picture takes at `width`, all of it shown.
    int height_at(int width) const { return width * image_.height() / std::max(1, image_.width()); }
    int width_at(int height) const { return height * image_.width() / std::max(1, image_.height()); }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.fillRect(rect(), palette().color(QPalette::Window));
        if (scaled_.size() != image_.size().scaled(size(), Qt::KeepAspectRatio))
            scaled_ = image_.scaled(size(), Qt::KeepAspectRatio, Qt::SmoothTransformation);
        painter.drawImage(QPoint((width() - scaled_.width()) / 2, (height() - scaled_.height()) / 2), scaled_);
    }

private:
    QImage image_;
    QImage scaled_;
};

QWidget* picture_pane(const SurfaceCheck& check, QWidget* parent) {
    const QByteArray png(reinterpret_cast<const char*>(check.picture.data()), qsizetype(check.picture.size()));
    const QImage image = QImage::fromData(png, "PNG");
    if (!image.isNull()) {
        auto* view = new PictureView(image, parent);
        view->setObjectName(QStringLiteral("picture"));
        view->setProperty("png", png);
        return view;
    }
    const std::string why = check.picture.empty() ? check.no_picture : std::string("the picture cannot be read");
    auto* note = new QLabel(QStringLiteral("No picture: %1").arg(QString::fromStdString(why)), parent);
    note->setObjectName(QStringLiteral("noPicture"));
    note->setWordWrap(true);
    note->setAlignment(Qt::AlignCenter);
    note->setMinimumWidth(kSmallestPicture);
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
// that the frame's title bar and close box stay in sight; the whole screen
// when the frame sits so low that little room is left under it.
QRect room_for(const QWidget* frame) {
    const QRect screen = frame->screen() ? frame->screen()->availableGeometry() : QRect(0, 0, 1280, 960);
    QRect room = screen;
    room.setTop(std::max(screen.top(), frame->geometry().top()));
    return room.height() >= screen.height() / 2 ? room : screen;
}

// The window's first place and size: the report's columns whole beside the
// largest picture `room` leaves space for, at the frame's left edge.
void fit_into(const QRect& room, const QWidget* frame, QDialog* window, QSplitter* panes, QWidget* picture,
              QPlainTextEdit* text, QLabel* warnings) {
    // Space for the window manager's frame and title bar around the window.
    const int room_w = room.width() - 40, room_h = room.height() - 70;
    const QMargins margins = window->layout()->contentsMargins();
    const int spacing = window->layout()->spacing();
    const int beside = margins.left() + margins.right() + panes->handleWidth();
    const int buttons_h = window->findChild<QDialogButtonBox*>()->sizeHint().height();
    // Everything above and below the panes, the warnings wrapped to `width`.
    auto around_h = [&](int width) {
        int h = margins.top() + margins.bottom() + spacing + buttons_h;
        if (warnings) h += warnings->heightForWidth(width - margins.left() - margins.right()) + spacing;
        return h;
    };

    const int text_w = std::max(kSmallestPicture, std::min(report_width(text), room_w - beside - kSmallestPicture));
    const int tallest = room_h - around_h(room_w);
    int picture_w = std::max(picture->minimumWidth(), picture->sizeHint().width());
    int panes_h = std::min(report_height(text, text_w), tallest);
    if (auto* view = dynamic_cast<PictureView*>(picture)) {
        picture_w = std::max(kSmallestPicture, std::min(view->width_at(tallest), room_w - beside - text_w));
        panes_h = std::max(panes_h, view->height_at(picture_w));
    }
    const int width = beside + picture_w + text_w;
    window->resize(width, std::min(room_h, around_h(width) + panes_h));
    panes->setSizes({picture_w, text_w});
    const int left = std::max(room.left(), std::min(frame->geometry().left(), room.right() - 40 - width));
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

        auto* panes = new QSplitter(Qt::Horizontal, window);
        panes->setObjectName(QStringLiteral("panes"));
        panes->setChildrenCollapsible(false);
        QWidget* picture = picture_pane(check, panes);
        QPlainTextEdit* text = report_pane(check, panes);
        panes->addWidget(picture);
        panes->addWidget(text);
        panes->setStretchFactor(0, 1);
        panes->setStretchFactor(1, 0);
        layout->addWidget(panes, 1);

        auto* buttons = new QDialogButtonBox(QDialogButtonBox::Close, window);
        QObject::connect(buttons, &QDialogButtonBox::rejected, window, &QDialog::reject);
        layout->addWidget(buttons);

        fit_into(room_for(host->frame()), host->frame(), window, panes, picture, text, warnings);
        window->show();
        host->announce(window);
    });
}

}  // namespace vellara::host
