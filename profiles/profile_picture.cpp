/*
 * Turns line profiles into pictures: a single profile as a PNG, or a list of them as a PDF with
 * one page each. Both entry points make sure a Qt application exists, then build a Page per
 * profile, which fixes its axis ranges from the data on construction and paints in logical units
 * of 1600 by 760. Drawing collects facts on the way: the axes step works out the vertical
 * exaggeration and the flown step counts steep legs, so the legend, which prints both, has to come
 * last. Failures return an empty vector with a message in the caller's error string.
 */
#include "profiles/profile_picture.hpp"

#include <QBuffer>
#include <QByteArray>
#include <QColor>
#include <QFont>
#include <QFontMetrics>
#include <QImage>
#include <QPageLayout>
#include <QPageSize>
#include <QPainter>
#include <QPainterPath>
#include <QPdfWriter>
#include <QPen>
#include <QPolygonF>
#include <QRectF>
#include <QString>

#include <algorithm>
#include <cmath>
#include <limits>

#include "report/offscreen.hpp"

namespace vellara::profiles {

namespace {

// The page in logical units; a PDF page is scaled to it.
constexpr double kWidth = 1600.0;
constexpr double kHeight = 760.0;
// The plot ends at x = 1550 and y = 636. The 110 units on its left hold the height labels and
// their turned caption, the 96 above it the titles, and the space below it the distance labels and
// the legend.
const QRectF kPlot(110.0, 96.0, 1440.0, 540.0);

const QColor kTerrain(150, 118, 82);
const QColor kSurface(70, 70, 70);
const QColor kClearance(70, 70, 70);
const QColor kFlown(30, 90, 255);
const QColor kOverLimit(220, 30, 30);

// Starts inverted, with low at +infinity and high at -infinity, so the first finite value sets
// both ends. Values that are not finite are skipped, as one of them would spoil the scale of the
// whole page.
struct Range {
    double low = std::numeric_limits<double>::infinity();
    double high = -std::numeric_limits<double>::infinity();
    void add(double v) {
        if (!std::isfinite(v)) return;
        low = std::min(low, v);
        high = std::max(high, v);
    }
    // Still inverted means that no finite value was added.
    bool empty() const { return !(low <= high); }
};

// A step of 1, 2 or 5 times a power of ten that cuts `span` into about
// `count` pieces.
double nice_step(double span, int count) {
    // The negated comparison also catches NaN. A positive step is returned in each case because
    // the axis loops advance by it and would not end with a step of 0.
    if (!(span > 0.0) || !std::isfinite(span)) return 1.0;
    // The raw step is rounded up, so the span gets no more than about `count` pieces: a span of
    // 12000 in 10 gives raw 1200 and power 1000, 1000 is too small, and 2000 is returned.
    const double raw = span / count;
    const double power = std::pow(10.0, std::floor(std::log10(raw)));
    for (const double m : {1.0, 2.0, 5.0})
        if (raw <= m * power) return m * power;
    // Reached when raw is above 5 times the power: 7200 becomes 10000.
    return 10.0 * power;
}

// Prints just enough decimals to tell neighbouring ticks apart: a step of 0.5 gives ceil(0.30) = 1
// decimal, a step of 0.05 gives ceil(1.30) = 2, and whole steps give none.
QString number(double v, double step) {
    const int decimals = step >= 1.0 ? 0 : std::min(6, int(std::ceil(-std::log10(step))));
    return QString::number(v, 'f', decimals);
}

// A rise of 50 m over 1000 m gives 5. Points at the same distance, or running backwards, count as
// level instead of dividing by zero or flipping the sign.
double gradient_percent(double d0, double h0, double d1, double h1) {
    const double run = d1 - d0;
    if (!(run > 0.0)) return 0.0;
    return 100.0 * (h1 - h0) / run;
}

// Paints one profile once. It keeps references to the profile and the painter, so both must
// outlive it, and its counts add up in facts_, so a second draw() on the same object would count
// steep legs twice.
class Page {
public:
    Page(const LineProfile& profile, QPainter& painter) : profile_(profile), p_(painter) {
        for (const double d : profile.surface.distance) distances_.add(d);
        // The raised height is added as well, so the dashed clearance line fits inside the frame.
        for (const double h : profile.surface.height) {
            heights_.add(h);
            heights_.add(h + profile.clearance);
        }
        if (profile.terrain) {
            for (const double d : profile.terrain->distance) distances_.add(d);
            for (const double h : profile.terrain->height) heights_.add(h);
        }
        for (const Series& s : profile.flown) {
            for (const double d : s.distance) distances_.add(d);
            for (const double h : s.height) heights_.add(h);
        }
        // Without data, a made-up range of 0 to 1 keeps the divisions in x() and y() defined and
        // still gives a framed, empty plot.
        if (distances_.empty()) distances_ = {0.0, 1.0};
        if (heights_.empty()) heights_ = {0.0, 1.0};
        if (distances_.high - distances_.low <= 0.0) distances_.high = distances_.low + 1.0;
        // A margin above and below so the lines do not run along the frame.
        const double pad = std::max(1.0, 0.06 * (heights_.high - heights_.low));
        // Heights from 100 to 600 get a pad of 30 and show 70 to 630. The minimum pad of 1 also
        // gives a level profile a range 2 high, so y() does not divide by zero.
        heights_.low -= pad;
        heights_.high += pad;
    }

    ProfileFacts draw() {
        p_.fillRect(QRectF(0, 0, kWidth, kHeight), Qt::white);
        p_.setRenderHint(QPainter::Antialiasing, true);
        font_ = p_.font();
        // A pixel size is scaled by the painter's transform along with the shapes, whereas a point
        // size would also depend on the device's resolution and differ between the image and the
        // PDF.
        font_.setPixelSize(17);
        p_.setFont(font_);
        titles();
        axes();
        // The clip holds for the data curves alone; restoring the painter lifts it, or the legend
        // below the plot would be cut away.
        p_.save();
        p_.setClipRect(kPlot);
        terrain();
        surface();
        flown();
        p_.restore();
        legend();
        return facts_;
    }

private:
    double x(double distance) const {
        return kPlot.left() + (distance - distances_.low) / (distances_.high - distances_.low) * kPlot.width();
    }
    // Page coordinates grow downwards, so height is subtracted from the bottom edge: with a range
    // of 70 to 630, a height of 350 lies halfway, at 636 - 270 = 366.
    double y(double height) const {
        return kPlot.bottom() - (height - heights_.low) / (heights_.high - heights_.low) * kPlot.height();
    }

    // Polylines through the finite points, broken where a height is not.
    void polyline(const Series& s, double raise) {
        QPolygonF run;
        const std::size_t n = std::min(s.distance.size(), s.height.size());
        // Runs one pass beyond the last point so that the final stretch is drawn too; testing i <
        // n first keeps that pass from reading past the arrays. A stretch of a single point draws
        // nothing.
        for (std::size_t i = 0; i <= n; ++i) {
            if (i < n && std::isfinite(s.height[i]) && std::isfinite(s.distance[i])) {
                run << QPointF(x(s.distance[i]), y(s.height[i] + raise));
                continue;
            }
            if (run.size() > 1) p_.drawPolyline(run);
            run.clear();
        }
    }

    void titles() {
        QFont big = font_;
        big.setPixelSize(26);
        big.setBold(true);
        p_.setFont(big);
        p_.setPen(Qt::black);
        p_.drawText(QRectF(kPlot.left(), 14, kPlot.width(), 36), Qt::AlignLeft | Qt::AlignVCenter,
                    QString::fromStdString(profile_.title));
        p_.setFont(font_);
        p_.drawText(QRectF(kPlot.left(), 50, kPlot.width(), 30), Qt::AlignLeft | Qt::AlignVCenter,
                    QString::fromStdString(profile_.subtitle));
    }

    void axes() {
        p_.setPen(QPen(Qt::black, 1.5));
        p_.drawRect(kPlot);
        const double dstep = nice_step(distances_.high - distances_.low, 10);
        // Starts at the first multiple of the step inside the range, such as 2000 for a low end of
        // 300 and a step of 2000. The small tolerance keeps the last tick when repeated addition
        // overshoots the end by a rounding error.
        for (double d = std::ceil(distances_.low / dstep) * dstep; d <= distances_.high + 1e-9 * dstep; d += dstep) {
            const double px = x(d);
            p_.setPen(QPen(QColor(225, 225, 225), 1.0));
            p_.drawLine(QPointF(px, kPlot.top()), QPointF(px, kPlot.bottom()));
            p_.setPen(Qt::black);
            p_.drawLine(QPointF(px, kPlot.bottom()), QPointF(px, kPlot.bottom() + 6));
            // Value and step are both converted to kilometres, so the decimals fit the label: a
            // 500 m step becomes 0.5 and prints one decimal.
            const QString label = number(d / 1000.0, dstep / 1000.0);
            p_.drawText(QRectF(px - 60, kPlot.bottom() + 8, 120, 24), Qt::AlignHCenter | Qt::AlignTop, label);
        }
        p_.drawText(QRectF(kPlot.left(), kPlot.bottom() + 34, kPlot.width(), 24), Qt::AlignHCenter | Qt::AlignTop,
                    "distance along the line (km)");
        const double hstep = nice_step(heights_.high - heights_.low, 8);
        for (double h = std::ceil(heights_.low / hstep) * hstep; h <= heights_.high + 1e-9 * hstep; h += hstep) {
            const double py = y(h);
            p_.setPen(QPen(QColor(225, 225, 225), 1.0));
            p_.drawLine(QPointF(kPlot.left(), py), QPointF(kPlot.right(), py));
            p_.setPen(Qt::black);
            p_.drawLine(QPointF(kPlot.left() - 6, py), QPointF(kPlot.left(), py));
            p_.drawText(QRectF(0, py - 12, kPlot.left() - 10, 24), Qt::AlignRight | Qt::AlignVCenter, number(h, hstep));
        }
        // The origin moves into the left margin and the axes turn a quarter, so the caption reads
        // upwards and its box is as wide as the plot is high.
        p_.save();
        p_.translate(22, kPlot.center().y());
        p_.rotate(-90);
        p_.drawText(QRectF(-kPlot.height() / 2, -12, kPlot.height(), 24), Qt::AlignCenter,
                    QString::fromStdString(profile_.height_label));
        p_.restore();
        // Metres along per metre up on the page: what a steep leg looks like.
        const double along = (distances_.high - distances_.low) / kPlot.width();
        const double up = (heights_.high - heights_.low) / kPlot.height();
        // With 14400 m across 1440 units and 540 m up 540 units, a unit is 10 m along but 1 m up,
        // which gives 10.
        facts_.vertical_exaggeration = up > 0.0 ? along / up : 0.0;
    }

    void terrain() {
        if (!profile_.terrain) return;
        const Series& t = *profile_.terrain;
        const std::size_t n = std::min(t.distance.size(), t.height.size());
        // Filled down to the frame, one polygon per stretch with data.
        QPolygonF run;
        // Closes the stretch along the bottom of the frame for the fill, then draws its top line
        // separately, so the sides and the base get no outline. Clearing the run also makes a
        // second call in a row harmless.
        auto close_run = [&] {
            if (run.size() > 1) {
                QPolygonF area = run;
                area << QPointF(run.back().x(), kPlot.bottom()) << QPointF(run.front().x(), kPlot.bottom());
                p_.setPen(Qt::NoPen);
                p_.setBrush(QColor(kTerrain.red(), kTerrain.green(), kTerrain.blue(), 110));
                p_.drawPolygon(area);
                p_.setBrush(Qt::NoBrush);
                p_.setPen(QPen(kTerrain, 1.6));
                p_.drawPolyline(run);
            }
            run.clear();
        };
        for (std::size_t i = 0; i < n; ++i) {
            if (std::isfinite(t.height[i]) && std::isfinite(t.distance[i]))
                run << QPointF(x(t.distance[i]), y(t.height[i]));
            else
                close_run();
        }
        // A stretch that reaches the last point has no gap after it to close it.
        close_run();
    }

    void surface() {
        p_.setBrush(Qt::NoBrush);
        p_.setPen(QPen(kSurface, 1.8));
        polyline(profile_.surface, 0.0);
        QPen dashed(kClearance, 1.4, Qt::DashLine);
        // polyline() draws with whatever pen is current, so the pen is set before each call.
        p_.setPen(dashed);
        polyline(profile_.surface, profile_.clearance);
    }

    void flown() {
        for (const Series& s : profile_.flown) {
            const std::size_t n = std::min(s.distance.size(), s.height.size());
            // Each leg is drawn by itself because its colour and width depend on its own gradient.
            for (std::size_t i = 1; i < n; ++i) {
                const double g = gradient_percent(s.distance[i - 1], s.height[i - 1], s.distance[i], s.height[i]);
                // A leg exactly at the limit is not over it, and without a limit no leg is.
                const bool over = profile_.gradient_limit_percent && std::fabs(g) > *profile_.gradient_limit_percent;
                if (over) ++facts_.legs_over_gradient;
                p_.setPen(QPen(over ? kOverLimit : kFlown, over ? 3.6 : 2.4));
                p_.drawLine(QPointF(x(s.distance[i - 1]), y(s.height[i - 1])),
                            QPointF(x(s.distance[i]), y(s.height[i])));
            }
            // Dots small enough to tell apart where waypoints crowd.
            const double across = n > 1 ? std::fabs(x(s.distance[n - 1]) - x(s.distance[0])) / double(n - 1) : 100.0;
            // The radius is a third of the mean spacing on the page, within bounds: 301 points
            // across 1440 units are 4.8 apart and get 1.6, while a lone point gets the full 4.5.
            const double radius = std::clamp(across / 3.0, 1.5, 4.5);
            p_.setPen(Qt::NoPen);
            p_.setBrush(kFlown);
            for (std::size_t i = 0; i < n; ++i)
                p_.drawEllipse(QPointF(x(s.distance[i]), y(s.height[i])), radius, radius);
            p_.setBrush(Qt::NoBrush);
        }
    }

    void legend() {
        double lx = kPlot.left();
        const double ly = kPlot.bottom() + 78;
        auto entry = [&](const QPen& pen, const QString& text) {
            p_.setPen(pen);
            p_.drawLine(QPointF(lx, ly), QPointF(lx + 36, ly));
            p_.setPen(Qt::black);
            const QFontMetrics metrics(font_);
            p_.drawText(QPointF(lx + 44, ly + 6), text);
            // Moves on by the text's offset, its measured width and a gap, so entries of differing
            // length do not overlap.
            lx += 44 + metrics.horizontalAdvance(text) + 34;
        };
        if (profile_.terrain) entry(QPen(kTerrain, 3.0), "terrain");
        entry(QPen(kSurface, 2.0), "surface");
        entry(QPen(kClearance, 1.6, Qt::DashLine),
              QString("surface + clearance (%1 m)").arg(QString::number(profile_.clearance, 'f', 1)));
        entry(QPen(kFlown, 2.6), "flown altitude, waypoints");
        // The entry appears whenever a limit is given, even with a count of 0, so the reader can
        // see that the check was made.
        if (profile_.gradient_limit_percent)
            entry(QPen(kOverLimit, 3.6), QString("leg steeper than %1 %: %2")
                                             .arg(QString::number(*profile_.gradient_limit_percent, 'f', 2))
                                             .arg(facts_.legs_over_gradient));
        p_.setPen(Qt::black);
        p_.drawText(QRectF(kPlot.left(), ly + 22, kPlot.width(), 26), Qt::AlignRight | Qt::AlignVCenter,
                    QString("vertical exaggeration %1 : 1").arg(QString::number(facts_.vertical_exaggeration, 'f', 1)));
    }

    const LineProfile& profile_;
    QPainter& p_;
    QFont font_;
    Range distances_, heights_;
    ProfileFacts facts_;
};

}  // namespace

// `facts` may be null. It is filled once the drawing is done, before the encoding, so it can be
// set even when an empty vector comes back.
std::vector<unsigned char> render_profile_png(const LineProfile& profile, std::string& error, ProfileFacts* facts) {
    // Qt needs a GUI application object before fonts and text can be used, so this precedes all
    // painting.
    if (!ensure_offscreen_application(error)) return {};
    QImage image(int(kWidth), int(kHeight), QImage::Format_RGB32);
    if (image.isNull()) {
        error = "not enough memory for the picture";
        return {};
    }
    ProfileFacts found;
    {
        // The inner scope ends the painter before the image is read for encoding.
        QPainter painter(&image);
        found = Page(profile, painter).draw();
    }
    if (facts) *facts = found;
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    if (!image.save(&buffer, "PNG", 80)) {
        error = "the picture could not be encoded as PNG";
        return {};
    }
    return std::vector<unsigned char>(bytes.begin(), bytes.end());
}

std::vector<unsigned char> render_profiles_pdf(const std::vector<LineProfile>& profiles, std::string& error) {
    if (!ensure_offscreen_application(error)) return {};
    if (profiles.empty()) {
        error = "there is no line to draw";
        return {};
    }
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    {
        // The writer and its painter live in this scope so that both are gone before the bytes are
        // checked and copied. The layout and resolution are set before painting begins, because
        // the page size in device units follows from them.
        QPdfWriter pdf(&buffer);
        pdf.setPageLayout(QPageLayout(QPageSize(QPageSize::A4), QPageLayout::Landscape, QMarginsF(10, 10, 10, 10),
                                      QPageLayout::Millimeter));
        pdf.setResolution(150);
        pdf.setCreator("vellara-lines");
        QPainter painter;
        if (!painter.begin(&pdf)) {
            error = "the PDF could not be started";
            return {};
        }
        for (std::size_t i = 0; i < profiles.size(); ++i) {
            // The writer opens with a first page, so a new one is asked for from the second
            // profile on.
            if (i > 0 && !pdf.newPage()) {
                error = "a PDF page could not be added";
                return {};
            }
            // The page drawn in the picture's units, scaled to fit the paper.
            const QRect paper = painter.viewport();
            // The smaller ratio keeps the proportions and fits both ways. Landscape A4 less its
            // margins is about 1635 by 1122 units at 150 dpi, so the width decides, with a scale
            // near 1.02, and the spare height is split evenly above and below.
            const double scale = std::min(double(paper.width()) / kWidth, double(paper.height()) / kHeight);
            painter.save();
            painter.translate((double(paper.width()) - kWidth * scale) / 2.0,
                              (double(paper.height()) - kHeight * scale) / 2.0);
            painter.scale(scale, scale);
            Page(profiles[i], painter).draw();
            // Without this, the shift and scale of one page would be compounded on the next.
            painter.restore();
        }
        // Ending the painter completes the document in the buffer.
        painter.end();
    }
    if (bytes.isEmpty()) {
        error = "the PDF came out empty";
        return {};
    }
    return std::vector<unsigned char>(bytes.begin(), bytes.end());
}

}  // namespace vellara::profiles
