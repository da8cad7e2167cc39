/*
 * Turns a terrain grid and the surface computed from it into one PNG picture: a shaded relief, a
 * map of the raise, and a row and a column profile. render_preview_png checks the grids, sees that
 * a GUI application exists, then builds a Picture and encodes what its draw returns. The
 * constructor of Picture settles the layout, the profile row and column and the value ranges, and
 * the drawing steps read these without changing them. Cells are written pixel by pixel first, and
 * a QPainter then adds frames, labels and plots on top. Layout and the mapping from pixel to cell
 * are free functions, so a caller can find the cell under a pixel with the same arithmetic the
 * maps use. The headline text is built apart from the drawing, from the report alone.
 */
#include "report/preview.hpp"

#include <QBuffer>
#include <QByteArray>
#include <QColor>
#include <QFont>
#include <QFontMetrics>
#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <QPainterPath>
#include <QPen>
#include <QPointF>
#include <QPolygonF>
#include <QRectF>
#include <QString>
#include <QStringList>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <limits>

#include "report/offscreen.hpp"
#include "shaping/numeric.hpp"

namespace vellara {

namespace {

// All positions are in pixels from the top left corner. The gaps hold labels: the row plot ends at
// 950, its tick labels sit at 966 and its axis name at 988, and the title of the column plot comes
// at 1027. Moving or enlarging one box means checking these neighbours.
constexpr int kWidth = 1600;
constexpr int kHeight = 1330;
constexpr int kMapTop = 104;
constexpr int kMapBoxHeight = 540;
constexpr PixelRect kReliefBox{70, kMapTop, 680, kMapBoxHeight};
// The space to the right belongs to the colour bar: a full-width map ends at 1430, the bar runs
// from 1454 to 1476 and its labels start at 1486, which leaves 114 pixels for the text.
constexpr PixelRect kRaiseBox{850, kMapTop, 580, kMapBoxHeight};
constexpr PixelRect kRowPlot{100, 730, 1440, 220};
constexpr PixelRect kColumnPlot{100, 1045, 1440, 220};

// A cell the picture can place on a colour scale or a plot: data, and finite.
bool drawable(float v) { return v != DUMMY_VALUE && std::isfinite(v); }

// Gives the largest rectangle with the grid's proportions that the box holds, centred across and
// kept at the top. For the relief box of 680 by 540, a grid of 1000 vectors by 2000 elements has
// the scale min(0.34, 0.54) and becomes 680 by 340. A square grid becomes 540 by 540, shifted 70
// pixels to the right.
PixelRect fit(const PixelRect& box, std::int32_t nv, std::int32_t ne) {
    if (nv <= 0 || ne <= 0) return {box.x, box.y, 0, 0};
    const double scale = std::min(double(box.width) / double(ne), double(box.height) / double(nv));
    // The lower bound of one pixel keeps a very long, thin grid visible, and the upper bound keeps
    // rounding from pushing the map out of its box.
    const int w = std::clamp(truncate_to_i32(double(ne) * scale + 0.5), 1, box.width);
    const int h = std::clamp(truncate_to_i32(double(nv) * scale + 0.5), 1, box.height);
    return {box.x + (box.width - w) / 2, box.y, w, h};
}

// Rounds to the nearest whole number, then clamps. The clamp is needed because shading multiplies
// colours by up to 1.3: a channel of 240 would give 312 and is held at 255.
int to_byte(double v) { return std::clamp(truncate_to_i32(v + 0.5), 0, 255); }

// One fixed colour of a scale. `at` is its place between 0 and 1, and the stops of a scale must be
// listed with `at` ascending.
struct Stop {
    double at;
    int r, g, b;
};

// Blends linearly between the two stops around `t`, which is first held to 0..1. It needs at least
// two stops. With the terrain scale, t = 0.45 lies halfway between the stops at 0.3 and 0.6, so
// the result is red 186, green 183, blue 118.
QRgb ramp(const Stop* stops, std::size_t count, double t) {
    if (!(t > 0.0)) t = 0.0;  // NaN too
    if (t > 1.0) t = 1.0;
    std::size_t k = 1;
    while (k + 1 < count && t > stops[k].at) ++k;
    const Stop& a = stops[k - 1];
    const Stop& b = stops[k];
    const double u = b.at > a.at ? (t - a.at) / (b.at - a.at) : 0.0;
    return qRgb(to_byte(a.r + (b.r - a.r) * u), to_byte(a.g + (b.g - a.g) * u), to_byte(a.b + (b.b - a.b) * u));
}

// Low ground green, high ground brown to pale.
constexpr std::array<Stop, 5> kTerrainStops{
    {{0.0, 84, 140, 84}, {0.3, 166, 186, 110}, {0.6, 206, 180, 126}, {0.85, 168, 132, 100}, {1.0, 240, 236, 230}}};
// No raise pale, the largest raise dark red: the eye goes to where the
// aircraft is lifted most.
constexpr std::array<Stop, 6> kRaiseStops{{{0.0, 255, 255, 224},
                                           {0.15, 254, 227, 145},
                                           {0.35, 254, 178, 76},
                                           {0.6, 240, 90, 40},
                                           {0.8, 189, 0, 38},
                                           {1.0, 90, 0, 40}}};

QRgb terrain_colour(double t) { return ramp(kTerrainStops.data(), kTerrainStops.size(), t); }
QRgb raise_colour(double t) { return ramp(kRaiseStops.data(), kRaiseStops.size(), t); }

QRgb scaled(QRgb c, double f) { return qRgb(to_byte(qRed(c) * f), to_byte(qGreen(c) * f), to_byte(qBlue(c) * f)); }

// Tick positions of 1, 2 or 5 times a power of ten, about `wanted` of them.
std::vector<double> nice_ticks(double lo, double hi, int wanted, double& step) {
    // An empty or unbounded range gives no ticks and leaves `step` at zero, so a caller that uses
    // the step alone has to test it.
    std::vector<double> ticks;
    step = 0.0;
    if (!(hi > lo) || !std::isfinite(lo) || !std::isfinite(hi)) return ticks;
    // The raw spacing is split into a power of ten and a factor, and the factor is rounded to 1,
    // 2, 5 or 10. For 130 to 870 with 4 wanted, raw is 185, the factor 1.85 becomes 2 and the step
    // is 200, which gives ticks at 200, 400, 600 and 800.
    const double raw = (hi - lo) / double(std::max(1, wanted));
    const double power = std::pow(10.0, std::floor(std::log10(raw)));
    const double unit = raw / power;
    step = (unit < 1.5 ? 1.0 : unit < 3.5 ? 2.0 : unit < 7.5 ? 5.0 : 10.0) * power;
    // The small allowance keeps a range that starts on a multiple of the step from losing its
    // first tick to rounding; the test against `hi` does the same for the last one.
    const double first = std::ceil(lo / step - 1e-9) * step;
    // Each tick is computed from the first rather than by adding to the one before, so rounding
    // does not build up. The count limit ends the loop even where the step is too small to change
    // the value.
    for (int k = 0; k < 1000; ++k) {
        const double v = first + double(k) * step;
        if (v > hi + step * 1e-9) break;
        // A tick that rounding left a hair away from zero is set to exactly zero, so that its
        // label carries no stray minus sign.
        ticks.push_back(std::fabs(v) < step * 1e-9 ? 0.0 : v);
    }
    return ticks;
}

// Shows as many decimals as the tick step needs: a step of 0.2 gives one, 0.05 gives two, and 1 or
// more gives none. The small subtraction keeps a step such as 0.1 from gaining a digit when its
// logarithm comes out slightly off, and six decimals are the limit.
QString number(double v, double step) {
    int decimals = 0;
    if (step > 0.0 && step < 1.0) decimals = std::clamp(truncate_to_i32(std::ceil(-std::log10(step) - 1e-9)), 0, 6);
    return QString::number(v, 'f', decimals);
}

QString figure(double v, int decimals) { return QString::number(v, 'f', decimals); }

// A running range. `lo` and `hi` mean something only once `any` is set. Values must be screened
// before they are added: a NaN that came first would stay in both ends, because every later
// comparison with it is false.
struct Extent {
    bool any = false;
    double lo = 0.0, hi = 0.0;
    void add(double v) {
        if (!any) {
            lo = hi = v;
            any = true;
        }
        lo = std::min(lo, v);
        hi = std::max(hi, v);
    }
};

// Holds references to the request and its grids, so these must outlive the object. Both grid
// pointers must be set and the grids must have the same size, since the constructor dereferences
// them and indexes both with one counter; render_preview_png checks this beforehand.
class Picture {
public:
    explicit Picture(const PreviewRequest& r)
        : r_(r),
          terrain_(*r.terrain),
          surface_(*r.surface),
          nv_(terrain_.nv()),
          ne_(terrain_.ne()),
          layout_(preview_layout(nv_, ne_)),
          image_(layout_.width, layout_.height, QImage::Format_RGB32) {
        // A cell size that is no length draws the profiles against cells.
        metres_ =
            std::isfinite(r.cell_size) && r.cell_size > 0.0 && std::isfinite(r.cell_size * double(std::max(nv_, ne_)));
        // Without a usable cell size the spacing becomes 1, so that distances count cells. The
        // profile axis is then labelled in cells, and the scale bar and the vertical exaggeration
        // are left out.
        spacing_ = metres_ ? r.cell_size : 1.0;
        // A row or column outside the grid falls back to the middle one. Indices count from zero
        // while labels count from one: with 5 vectors the fallback is index 2, shown as vector 3.
        row_ = r.row >= 0 && r.row < nv_ ? r.row : nv_ / 2;
        column_ = r.column >= 0 && r.column < ne_ ? r.column : ne_ / 2;
        const std::span<const float> in = terrain_.values(), out = surface_.values();
        // The height range takes in terrain cells even where the surface has no data, because the
        // relief map colours those too. The raise range needs both values.
        for (std::size_t k = 0; k < in.size(); ++k) {
            if (!drawable(in[k])) continue;
            heights_.add(double(in[k]));
            if (!drawable(out[k])) continue;
            const double raise = double(out[k]) - double(in[k]);
            if (std::isfinite(raise)) raises_.add(raise);
        }
    }

    // Expected to be called once per object. The returned image is null when the picture's memory
    // could not be had, and render_preview_png turns that into an error message.
    QImage draw() {
        // An image the memory could not be had for is null: nothing to draw into.
        if (image_.isNull()) return image_;
        image_.fill(Qt::white);
        // The cells and colour bars are written straight into the image before the painter opens,
        // so that the frames, dashed profile lines and labels land on top of them. The white fill
        // has to come earlier still, as the cell loops touch only pixels inside the maps and bars.
        draw_relief_cells();
        draw_raise_cells();
        QPainter p(&image_);
        p.setRenderHint(QPainter::Antialiasing, true);
        p.setRenderHint(QPainter::TextAntialiasing, true);
        // The title, map and profile steps copy this font to make their larger or bolder types and
        // return to it afterwards, so its size must be set before the first of them runs.
        font_.setPixelSize(14);
        p.setFont(font_);
        draw_title(p);
        draw_map_frames(p);
        draw_colour_bar(p);
        draw_profile(p, layout_.row_plot, true);
        draw_profile(p, layout_.column_plot, false);
        p.end();
        return image_;
    }

private:
    float terrain(std::int32_t i, std::int32_t j) const { return terrain_.at(std::size_t(i), std::size_t(j)); }
    float surface(std::int32_t i, std::int32_t j) const { return surface_.at(std::size_t(i), std::size_t(j)); }

    // Light from the north-west, 45 degrees up. The gradient is taken over as
    // many cells as one pixel covers, so a large grid shades as smoothly as a
    // small one.
    double shade(std::int32_t i, std::int32_t j, std::int32_t reach) const {
        // A neighbour without data takes the height of the centre cell, so the edge of a gap
        // shades like level ground instead of a cliff. The caller has already checked that the
        // centre itself is drawable.
        const double centre = double(terrain(i, j));
        auto side = [&](std::int32_t ii, std::int32_t jj, double& z) {
            const float v = terrain(ii, jj);
            z = drawable(v) ? double(v) : centre;
        };
        // At the grid's edge the window is cut to the cells that exist, and the gradient below
        // divides by the distance actually spanned. A grid one cell wide or high gets a zero
        // gradient in that direction.
        const std::int32_t jl = std::max(0, j - reach), jr = std::min(ne_ - 1, j + reach);
        const std::int32_t il = std::max(0, i - reach), ih = std::min(nv_ - 1, i + reach);
        double zl, zr, zb, zt;
        side(i, jl, zl);
        side(i, jr, zr);
        side(il, j, zb);
        side(ih, j, zt);
        const double dx = jr > jl ? (zr - zl) / (double(jr - jl) * spacing_) : 0.0;
        const double dy = ih > il ? (zt - zb) / (double(ih - il) * spacing_) : 0.0;
        const double norm = std::sqrt(dx * dx + dy * dy + 1.0);
        const double c = std::sqrt(0.5);
        // The light vector (-0.5, 0.5, 0.707) has length one: x runs east along the elements and y
        // north along the vectors. Ground that rises to the east faces west and so comes out
        // brighter. Level ground gives 0.707, and slopes turned away from the light are held at
        // zero.
        const double lx = -c * c, ly = c * c, lz = c;
        const double s = (-dx * lx - dy * ly + lz) / norm;
        return std::isfinite(s) ? std::max(0.0, s) : 1.0;
    }

    void draw_relief_cells() {
        const PixelRect& m = layout_.relief;
        const double cells_per_pixel = m.width > 0 ? double(ne_) / double(m.width) : 1.0;
        // With 2000 elements over 680 pixels, one pixel covers 2.94 cells and the reach is 3. A
        // grid with fewer cells than pixels would round to zero, so at least one neighbour on each
        // side is used.
        const std::int32_t reach = std::max(1, truncate_to_i32(cells_per_pixel + 0.5));
        const double span = heights_.hi - heights_.lo;
        for (int y = 0; y < m.height; ++y) {
            auto* line = reinterpret_cast<QRgb*>(image_.scanLine(m.y + y));
            for (int x = 0; x < m.width; ++x) {
                std::int32_t i, j;
                if (!preview_cell_at(m, nv_, ne_, m.x + x, m.y + y, i, j)) continue;
                const float z = terrain(i, j);
                if (!drawable(z)) {
                    line[m.x + x] = kPreviewNoDataRgb;
                    continue;
                }
                // Level terrain has no range to divide by and takes the middle colour of the
                // scale.
                const double t = span > 0.0 ? (double(z) - heights_.lo) / span : 0.5;
                // The factors are chosen around level ground: 0.25 + 1.05 * 0.707 is about 0.99,
                // so it keeps nearly the colour the height bar shows. Slopes facing the light
                // reach 1.3 and slopes turned away keep a quarter, so they do not go black.
                line[m.x + x] = scaled(terrain_colour(t), 0.25 + 1.05 * shade(i, j, reach));
            }
        }
    }

    void draw_raise_cells() {
        const PixelRect& m = layout_.raise;
        const double top = raise_top();
        for (int y = 0; y < m.height; ++y) {
            auto* line = reinterpret_cast<QRgb*>(image_.scanLine(m.y + y));
            for (int x = 0; x < m.width; ++x) {
                std::int32_t i, j;
                if (!preview_cell_at(m, nv_, ne_, m.x + x, m.y + y, i, j)) continue;
                const float a = terrain(i, j), b = surface(i, j);
                // No data is tested before the over-limit mark, so a cell without a value in
                // either grid shows as no data even if it is marked.
                if (!drawable(a) || !drawable(b)) {
                    line[m.x + x] = kPreviewNoDataRgb;
                    continue;
                }
                // The marks are stored with the vector index running fastest: with 100 vectors,
                // vector index 3 of element index 2 is entry 203. When the list is not empty it
                // must hold one entry for each cell of the grid.
                if (!r_.over_cells.empty() && r_.over_cells[std::size_t(i) + std::size_t(j) * std::size_t(nv_)]) {
                    line[m.x + x] = kPreviewOverRgb;
                    continue;
                }
                const double raise = double(b) - double(a);
                // A cell where the surface lies below the terrain gives a negative ratio, which
                // the colour ramp holds at zero, so it looks the same as a cell with no raise.
                line[m.x + x] = raise_colour(top > 0.0 ? raise / top : 0.0);
            }
        }
        // The colour bars, bottom (no raise, the lowest ground) to top.
        for (const bool raise_bar : {true, false}) {
            const PixelRect& bar = raise_bar ? layout_.colour_bar : layout_.height_bar;
            for (int y = 0; y < bar.height; ++y) {
                const double t = bar.height > 1 ? double(bar.height - 1 - y) / double(bar.height - 1) : 0.0;
                const QRgb c = raise_bar ? raise_colour(t) : terrain_colour(t);
                auto* line = reinterpret_cast<QRgb*>(image_.scanLine(bar.y + y));
                for (int x = 0; x < bar.width; ++x) line[bar.x + x] = c;
            }
        }
    }

    // Zero means that no cell is raised, and callers test for it before dividing. A range that is
    // wholly negative counts as zero too.
    double raise_top() const { return raises_.any && raises_.hi > 0.0 ? raises_.hi : 0.0; }

    void text(QPainter& p, double x, double y, const QString& s, int align = Qt::AlignLeft | Qt::AlignVCenter) {
        // `x` is the left edge, middle or right edge of the text, depending on `align`, and `y` is
        // its vertical middle. The box is wider than the picture so that no label wraps:
        // right-aligned text at 1580 gets a box from -1420 to 1580.
        constexpr double wide = 3000.0;
        const QRectF box(x - (align & Qt::AlignHCenter ? wide / 2
                              : align & Qt::AlignRight ? wide
                                                       : 0.0),
                         y - 20.0, wide, 40.0);
        p.drawText(box, align, s);
    }

    void draw_title(QPainter& p) {
        QFont big = font_;
        big.setPixelSize(20);
        big.setBold(true);
        p.setFont(big);
        p.setPen(Qt::black);
        const QString title = QStringLiteral("Surface check: ") + QString::fromStdString(r_.title);
        text(p, 20, 22, title);
        if (!r_.verdict.empty()) {
            // Beside the title: one line in a smaller type when it names
            // many checks, then two (the drops, the second differences),
            // cut short only when even that is too long.
            const int room = std::max(0, kWidth - 40 - QFontMetrics(big).horizontalAdvance(title) - 40);
            const QString verdict = QString::fromStdString(r_.verdict);
            QStringList lines{verdict};
            QFont type = big;
            // Besides answering, this leaves `type` at the size it last tried. The loops below
            // stop at the first size that fits, and that is then the size the verdict is painted
            // in.
            auto fits = [&](const QStringList& candidate, int size) {
                type.setPixelSize(size);
                const QFontMetrics metrics(type);
                for (const QString& line : candidate)
                    if (metrics.horizontalAdvance(line) > room) return false;
                return true;
            };
            bool placed = false;
            for (int size = 20; size >= 16 && !placed; --size) placed = fits(lines, size);
            // Breaks at the separator preview_headline puts between its two lists. The semicolon
            // stays at the end of the first line and the space after it is dropped. A verdict
            // without the separator stays on one line.
            const qsizetype split = verdict.indexOf(QStringLiteral("; "));
            if (!placed && split > 0) {
                lines = QStringList{verdict.left(split + 1), verdict.mid(split + 2)};
                for (int size = 16; size >= 11 && !placed; --size) placed = fits(lines, size);
            }
            // Called only to set the type size, since nothing fitted: 11 for two lines, 16 for
            // one. The text is then cut to the room with an ellipsis when it is painted.
            if (!placed) fits(lines, lines.size() > 1 ? 11 : 16);
            p.setFont(type);
            p.setPen(r_.verdict_within ? QColor(0x10, 0x80, 0x30) : QColor(0xB0, 0x00, 0x00));
            const QFontMetrics metrics(type);
            for (qsizetype k = 0; k < lines.size(); ++k)
                text(p, kWidth - 20, lines.size() > 1 ? 12.0 + 20.0 * double(k) : 22.0,
                     metrics.elidedText(lines[k], Qt::ElideRight, room), Qt::AlignRight | Qt::AlignVCenter);
            p.setPen(Qt::black);
            p.setFont(big);
        }
        p.setFont(font_);
        QString line = QStringLiteral(
                           "%1 elements x %2 vectors, cell size %3 m  |  maximum height step %4, "
                           "maximum step change %5, valley width %6 cells")
                           .arg(ne_)
                           .arg(nv_)
                           .arg(figure(r_.cell_size, 2))
                           .arg(figure(double(r_.max_height_step), 3))
                           .arg(figure(double(r_.max_step_change), 3))
                           .arg(r_.width_in_cells);
        if (raises_.any)
            line += QStringLiteral("  |  raise %1 to %2 m").arg(figure(raises_.lo, 2), figure(raises_.hi, 2));
        text(p, 20, 52, line);
        if (!r_.warnings.empty()) {
            // The warnings share one line, cut with an ellipsis at the picture's width, because
            // the map headings start just below, at 88.
            QString warnings = QStringLiteral("Warning: ");
            for (std::size_t k = 0; k < r_.warnings.size(); ++k)
                warnings += (k ? QStringLiteral("  |  ") : QString()) + QString::fromStdString(r_.warnings[k]);
            QFont bold = font_;
            bold.setBold(true);
            p.setFont(bold);
            p.setPen(QColor(0xB0, 0x00, 0x00));
            const QFontMetrics metrics(bold);
            text(p, 20, 72, metrics.elidedText(warnings, Qt::ElideRight, kWidth - 40));
            p.setPen(Qt::black);
            p.setFont(font_);
        }
    }

    void draw_map_frames(QPainter& p) {
        QFont bold = font_;
        bold.setBold(true);
        bold.setPixelSize(16);
        const PixelRect& a = layout_.relief;
        const PixelRect& b = layout_.raise;
        p.setFont(bold);
        p.setPen(Qt::black);
        text(p, a.x, kMapTop - 16, QStringLiteral("Terrain, shaded relief"));
        text(p, b.x, kMapTop - 16, QStringLiteral("Raise of the surface above the terrain"));
        p.setFont(font_);
        p.setBrush(Qt::NoBrush);
        for (const PixelRect* m : {&a, &b}) {
            p.setPen(QPen(Qt::black, 1.0));
            // A pen one pixel wide, centred half a pixel outside the map, colours the pixels
            // around it and leaves the outermost cells uncovered.
            p.drawRect(QRectF(m->x - 0.5, m->y - 0.5, m->width + 1.0, m->height + 1.0));
            p.setPen(Qt::black);
            // When coordinate ticks are drawn they take the first lines under the map, so the
            // element labels move from 14 to 32 pixels below it.
            const bool coordinates = map_coordinates(p, *m);
            const double below = m->y + m->height + (coordinates ? 32.0 : 14.0);
            text(p, m->x, below, QStringLiteral("element 1"));
            text(p, m->x + m->width, below, QStringLiteral("element %1").arg(ne_), Qt::AlignRight | Qt::AlignVCenter);
            p.save();
            // After the turn, the text's x axis runs up the page: position 0 is the bottom of the
            // map, where the first vector lies, and `m.height` is its top. Without the restore,
            // the markers and everything drawn later would be turned as well.
            p.translate(m->x - 12.0, m->y + m->height);
            p.rotate(-90.0);
            text(p, 0, 0, QStringLiteral("vector 1"));
            text(p, m->height, 0, QStringLiteral("vector %1").arg(nv_), Qt::AlignRight | Qt::AlignVCenter);
            p.restore();
            markers(p, *m);
        }
        // The two profile lines across the relief; the raise map keeps only
        // the marks at its edges so that its colours stay unobstructed.
        const double ry = row_centre_y(a), cx = column_centre_x(a);
        p.setPen(QPen(QColor(20, 60, 200), 1.5, Qt::DashLine));
        p.drawLine(QPointF(a.x, ry), QPointF(a.x + a.width, ry));
        p.setPen(QPen(QColor(200, 30, 160), 1.5, Qt::DashLine));
        p.drawLine(QPointF(cx, a.y), QPointF(cx, a.y + a.height));
        scale_bar(p, a);
        // The raise map's keys, under its middle, clear of the corner labels.
        const double keys_y = b.y + b.height + (r_.placed ? 32.0 : 14.0);
        no_data_key(p, b.x + b.width / 2.0 + 20.0, keys_y);
        if (!r_.over_cells.empty()) {
            p.setPen(QPen(Qt::black, 1.0));
            p.setBrush(QColor::fromRgb(kPreviewOverRgb));
            const double x = b.x + b.width / 2.0 - 150.0, y = keys_y;
            p.drawRect(QRectF(x, y - 8, 22, 16));
            p.setBrush(Qt::NoBrush);
            text(p, x + 30, y, QStringLiteral("over a limit"));
        }
        height_bar(p);
    }

    // Easting and northing ticks under and beside a map, for a grid whose
    // place on the map is known. False when there is none to draw.
    bool map_coordinates(QPainter& p, const PixelRect& m) {
        if (!r_.placed || !(r_.de > 0.0) || !(r_.dv > 0.0) || m.width <= 0 || m.height <= 0) return false;
        // The origin is the centre of the first cell, so the map's edges lie half a cell further
        // out. With x0 = 1000, cells of 50 and 10 elements, west is 975 and east 1475, which is
        // ten full cells.
        const double west = r_.x0 - 0.5 * r_.de, east = r_.x0 + (double(ne_) - 0.5) * r_.de;
        const double south = r_.y0 - 0.5 * r_.dv, north = r_.y0 + (double(nv_) - 0.5) * r_.dv;
        if (!std::isfinite(west) || !std::isfinite(east) || !std::isfinite(south) || !std::isfinite(north))
            return false;
        p.setPen(QPen(Qt::black, 1.0));
        double step = 0.0;
        for (double v : nice_ticks(west, east, 4, step)) {
            // Places a tick by its share of the map's width: for edges at 975 and 1475 the ticks
            // are 1000 to 1400 in steps of 100, and 1100 lies a quarter of the way across.
            // Northings below are subtracted from the bottom edge, because pixel rows count
            // downwards.
            const double x = m.x + m.width * (v - west) / (east - west);
            p.drawLine(QPointF(x, m.y + m.height), QPointF(x, m.y + m.height + 4));
            text(p, x, m.y + m.height + 14, number(v, step), Qt::AlignHCenter | Qt::AlignVCenter);
        }
        for (double v : nice_ticks(south, north, 4, step)) {
            const double y = m.y + m.height - m.height * (v - south) / (north - south);
            p.drawLine(QPointF(m.x - 4, y), QPointF(m.x, y));
            p.save();
            p.translate(m.x - 26.0, y);
            p.rotate(-90.0);
            text(p, 0, 0, number(v, step), Qt::AlignHCenter | Qt::AlignVCenter);
            p.restore();
        }
        return true;
    }

    // The terrain's colours against height, beside the relief.
    void height_bar(QPainter& p) {
        const PixelRect& bar = layout_.height_bar;
        if (!heights_.any || bar.height <= 1) return;
        p.setPen(QPen(Qt::black, 1.0));
        p.drawRect(QRectF(bar.x - 0.5, bar.y - 0.5, bar.width + 1.0, bar.height + 1.0));
        text(p, bar.x - 6, bar.y - 16, QStringLiteral("height"));
        const double span = heights_.hi - heights_.lo;
        double step = 0.0;
        for (double v : nice_ticks(heights_.lo, heights_.hi, 6, step)) {
            // Follows the same top-to-bottom run as the painted bar: the highest ground is at its
            // first line and the lowest at its last.
            const double y = bar.y + (bar.height - 1) * (span > 0.0 ? 1.0 - (v - heights_.lo) / span : 0.5);
            p.drawLine(QPointF(bar.x + bar.width, y), QPointF(bar.x + bar.width + 4, y));
            text(p, bar.x + bar.width + 6, y, number(v, step));
        }
    }

    // The first vector is at the bottom of the map, so the share is taken from one. With 10
    // vectors, row index 5 and a map 540 high, the centre lies 243 pixels below the top.
    double row_centre_y(const PixelRect& m) const {
        return double(m.y) + double(m.height) * (1.0 - (double(row_) + 0.5) / double(std::max(1, nv_)));
    }
    double column_centre_x(const PixelRect& m) const {
        return double(m.x) + double(m.width) * (double(column_) + 0.5) / double(std::max(1, ne_));
    }

    // Draws triangles just outside the right and top edges, pointing at the profile row and
    // column. Their blue and magenta match the dashed lines over the relief and are named in the
    // note beside the scale bar, so the three go together.
    void markers(QPainter& p, const PixelRect& m) {
        const double ry = row_centre_y(m), cx = column_centre_x(m);
        p.setPen(Qt::NoPen);
        p.setBrush(QColor(20, 60, 200));
        const double right = m.x + m.width + 2.0;
        p.drawPolygon(QPolygonF({QPointF(right, ry), QPointF(right + 9, ry - 6), QPointF(right + 9, ry + 6)}));
        p.setBrush(QColor(200, 30, 160));
        const double top = m.y - 2.0;
        p.drawPolygon(QPolygonF({QPointF(cx, top), QPointF(cx - 6, top - 9), QPointF(cx + 6, top - 9)}));
        p.setBrush(Qt::NoBrush);
        p.setPen(Qt::black);
    }

    // A bar of a round length in metres or kilometres under the relief map.
    void scale_bar(QPainter& p, const PixelRect& m) {
        if (m.width <= 0 || ne_ <= 0 || !metres_) return;
        const double metres_per_pixel = double(ne_) * spacing_ / double(m.width);
        double step = 0.0;
        // Only the step is wanted here, the ticks are dropped. It is a round length near 30
        // percent of the map's width: 200 cells of 50 m make 10 km, the target is 3000 m and the
        // step 2000 m. On a map 680 pixels wide that bar is 136 pixels long and reads "2 km".
        nice_ticks(0.0, metres_per_pixel * double(m.width) * 0.3, 1, step);
        if (!(step > 0.0)) return;
        const double pixels = step / metres_per_pixel;
        const double x0 = m.x, y0 = m.y + m.height + (r_.placed ? 50.0 : 40.0);
        p.setPen(QPen(Qt::black, 2.0));
        p.drawLine(QPointF(x0, y0), QPointF(x0 + pixels, y0));
        p.drawLine(QPointF(x0, y0 - 5), QPointF(x0, y0 + 5));
        p.drawLine(QPointF(x0 + pixels, y0 - 5), QPointF(x0 + pixels, y0 + 5));
        p.setPen(Qt::black);
        const QString label = step >= 1000.0 ? QStringLiteral("%1 km").arg(number(step / 1000.0, step / 1000.0))
                                             : QStringLiteral("%1 m").arg(number(step, step));
        text(p, x0 + pixels + 10.0, y0, label);
        text(p, x0 + pixels + 80.0, y0,
             QStringLiteral("north up if the vectors run south to north; profile lines: row (blue), column (magenta)"));
    }

    void no_data_key(QPainter& p, double x, double y) {
        p.setPen(QPen(Qt::black, 1.0));
        p.setBrush(QColor::fromRgb(kPreviewNoDataRgb));
        p.drawRect(QRectF(x, y - 8, 22, 16));
        p.setBrush(Qt::NoBrush);
        text(p, x + 30, y, QStringLiteral("no data"));
    }

    void draw_colour_bar(QPainter& p) {
        const PixelRect& bar = layout_.colour_bar;
        p.setPen(QPen(Qt::black, 1.0));
        p.drawRect(QRectF(bar.x - 0.5, bar.y - 0.5, bar.width + 1.0, bar.height + 1.0));
        const double top = raise_top();
        text(p, bar.x - 6, bar.y - 16, QStringLiteral("raise (m)"));
        auto tick = [&](double v, const QString& label) {
            // Zero sits on the last line of the bar and the maximum on the first. With nothing
            // raised, the single tick goes to the bottom.
            const double y = bar.y + (bar.height - 1) * (top > 0.0 ? 1.0 - v / top : 1.0);
            p.drawLine(QPointF(bar.x + bar.width, y), QPointF(bar.x + bar.width + 6, y));
            text(p, bar.x + bar.width + 10, y, label);
        };
        if (!(top > 0.0)) {
            tick(0.0, QStringLiteral("0 m (no cell raised)"));
            return;
        }
        // The maximum gets a label of its own, so a round tick just short of it is left out to
        // keep the two from overlapping. For a maximum of 8.2 the step is 1 and the tick at 8 is
        // dropped; for 8.7 it stays.
        double step = 0.0;
        for (double v : nice_ticks(0.0, top, 8, step))
            if (top - v > step * 0.3 || v == top) tick(v, number(v, step) + QStringLiteral(" m"));
        tick(top, figure(top, step < 1.0 ? 2 : 1) + QStringLiteral(" m (max)"));
    }

    // One profile of the picture: its cells, the plot it is drawn in, and
    // the mapping of distance and height to pixels.
    struct ProfilePlot {
        // `length` and the argument of `px` share a unit, metres or cells. `hi` must be above
        // `lo`, because `py` divides by their difference; profile_plot sees to that.
        bool along_row = true;
        std::int32_t n = 0;
        double length = 0.0, lo = 0.0, hi = 1.0;
        QRectF plot;
        // Held to a band around the plot: the painter gets no infinity or
        // NaN whatever the heights.
        static double held(double v, double fallback) {
            return std::isfinite(v) ? std::clamp(v, -10000.0, 10000.0 + double(kHeight)) : fallback;
        }
        double px(double metres) const {
            return held(plot.left() + plot.width() * (length > 0.0 ? metres / length : 0.5), plot.left());
        }
        double py(double z) const { return held(plot.bottom() - plot.height() * (z - lo) / (hi - lo), plot.bottom()); }
    };

    // `k` counts cells along the profile: elements when it follows a row, vectors when it follows
    // a column. `output` chooses the surface instead of the terrain.
    float profile_value(const ProfilePlot& f, std::int32_t k, bool output) const {
        const std::int32_t i = f.along_row ? row_ : k, j = f.along_row ? k : column_;
        return output ? surface(i, j) : terrain(i, j);
    }

    ProfilePlot profile_plot(const PixelRect& area, bool along_row) const {
        ProfilePlot f;
        f.along_row = along_row;
        f.n = along_row ? ne_ : nv_;
        // The height scale covers only this profile, with terrain and surface together, so the two
        // plots generally have different scales and neither need match the height bar.
        Extent heights;
        for (std::int32_t k = 0; k < f.n; ++k) {
            const float a = profile_value(f, k, false), b = profile_value(f, k, true);
            if (drawable(a)) heights.add(double(a));
            if (drawable(b)) heights.add(double(b));
        }
        // Distance runs from the centre of the first cell to that of the last: 101 cells of 50 m
        // span 5000 m. A profile of one cell is given one spacing, so that the length is above
        // zero.
        f.length = double(std::max(1, f.n - 1)) * spacing_;
        f.lo = heights.any ? heights.lo : 0.0;
        f.hi = heights.any ? heights.hi : 1.0;
        // A level profile has no height range, so one is opened around it before the margin is
        // added. Heights all at 120 give 119 to 121, and with 6 percent added on each side 118.88
        // to 121.12.
        if (!(f.hi > f.lo)) {
            f.lo -= 1.0;
            f.hi += 1.0;
        }
        const double pad = (f.hi - f.lo) * 0.06;
        f.lo -= pad;
        f.hi += pad;
        f.plot = QRectF(area.x, area.y, area.width, area.height);
        return f;
    }

    void draw_profile(QPainter& p, const PixelRect& area, bool along_row) {
        const ProfilePlot f = profile_plot(area, along_row);
        profile_title(p, f);
        double xstep = 0.0, ystep = 0.0;
        const auto xticks = nice_ticks(0.0, f.length, 10, xstep);
        const auto yticks = nice_ticks(f.lo, f.hi, 5, ystep);
        p.setPen(QPen(QColor(225, 225, 225), 1.0));
        for (double v : xticks) p.drawLine(QPointF(f.px(v), f.plot.top()), QPointF(f.px(v), f.plot.bottom()));
        for (double v : yticks) p.drawLine(QPointF(f.plot.left(), f.py(v)), QPointF(f.plot.right(), f.py(v)));
        // The order decides what covers what. The bands hide the grid lines, the terrain fill
        // covers a band where only the surface is missing, and the axes and legend come last so
        // that nothing hides them.
        no_data_bands(p, f);
        terrain_and_surface(p, f);
        profile_axes(p, f, xticks, xstep, yticks, ystep);
        legend(p, f.plot);
    }

    void profile_title(QPainter& p, const ProfilePlot& f) {
        QFont bold = font_;
        bold.setBold(true);
        bold.setPixelSize(16);
        p.setFont(bold);
        p.setPen(Qt::black);
        // Compares with the same middle the constructor falls back to, so a row or column that was
        // asked for and happens to be the middle one is named so too.
        const bool middle = f.along_row ? row_ == nv_ / 2 : column_ == ne_ / 2;
        const QString title = f.along_row ? QStringLiteral("Row profile: vector %1 of %2%3, element 1 at the left")
                                                .arg(row_ + 1)
                                                .arg(nv_)
                                                .arg(middle ? QStringLiteral(" (the middle row)") : QString())
                                          : QStringLiteral("Column profile: element %1 of %2%3, vector 1 at the left")
                                                .arg(column_ + 1)
                                                .arg(ne_)
                                                .arg(middle ? QStringLiteral(" (the middle column)") : QString());
        // How much steeper the plot draws the ground than it is.
        const double exaggeration = (f.plot.height() / (f.hi - f.lo)) / (f.plot.width() / f.length);
        // The exaggeration is vertical over horizontal pixels per metre: 220 pixels for 110 m is
        // 2, 1440 pixels for 14400 m is 0.1, so the title says 20x. It is left out when the
        // distance counts cells, as the ratio would then mix units.
        text(p, f.plot.left(), f.plot.top() - 18,
             metres_ && std::isfinite(exaggeration) && exaggeration > 0.0
                 ? title + QStringLiteral("  |  vertical exaggeration %1x")
                               .arg(figure(exaggeration, exaggeration < 10 ? 1 : 0))
                 : title);
        p.setFont(font_);
    }

    // No-data cells as grey bands, a cell wide each.
    void no_data_bands(QPainter& p, const ProfilePlot& f) {
        p.setPen(Qt::NoPen);
        p.setBrush(QColor::fromRgb(kPreviewNoDataRgb));
        const double half = f.n > 1 ? f.plot.width() / double(f.n - 1) / 2.0 : f.plot.width() / 2.0;
        auto both = [&](std::int32_t k) {
            // A cell counts as no data here when either grid lacks a value.
            return drawable(profile_value(f, k, false)) && drawable(profile_value(f, k, true));
        };
        for (std::int32_t k = 0; k < f.n; ++k) {
            if (both(k)) continue;
            // Neighbouring cells without data are joined into one rectangle, so that no seams show
            // between them. `k` then jumps to the last cell of the run and the loop steps past it.
            std::int32_t e = k;
            while (e + 1 < f.n && !both(e + 1)) ++e;
            // The centres of the first and last cells lie on the plot's edges, so half of such a
            // band would fall outside; it is cut to the plot.
            const double x0 = std::max(f.plot.left(), f.px(double(k) * spacing_) - half);
            const double x1 = std::min(f.plot.right(), f.px(double(e) * spacing_) + half);
            p.drawRect(QRectF(x0, f.plot.top(), x1 - x0, f.plot.height()));
            k = e;
        }
    }

    // The terrain filled from below, the surface as a line, both broken
    // where a cell has no data.
    void terrain_and_surface(QPainter& p, const ProfilePlot& f) {
        for (std::int32_t k = 0; k < f.n;) {
            if (!drawable(profile_value(f, k, false))) {
                ++k;
                continue;
            }
            std::int32_t e = k;
            while (e + 1 < f.n && drawable(profile_value(f, e + 1, false))) ++e;
            QPolygonF ground;
            // Each unbroken run of cells becomes a polygon of its own that starts and ends on the
            // plot's bottom edge. A single polygon for the whole profile would bridge the gaps
            // with ground that is not there.
            ground << QPointF(f.px(double(k) * spacing_), f.plot.bottom());
            for (std::int32_t q = k; q <= e; ++q)
                ground << QPointF(f.px(double(q) * spacing_), f.py(double(profile_value(f, q, false))));
            ground << QPointF(f.px(double(e) * spacing_), f.plot.bottom());
            p.setPen(QPen(QColor(110, 80, 50), 1.0));
            p.setBrush(QColor(196, 170, 128));
            p.drawPolygon(ground);
            k = e + 1;
        }
        // The surface is drawn after all the ground, so that its line stays visible where the two
        // coincide. Its runs are found separately, since it may have gaps where the terrain has
        // none.
        p.setBrush(Qt::NoBrush);
        p.setPen(QPen(QColor(20, 60, 200), 2.0));
        for (std::int32_t k = 0; k < f.n;) {
            if (!drawable(profile_value(f, k, true))) {
                ++k;
                continue;
            }
            std::int32_t e = k;
            while (e + 1 < f.n && drawable(profile_value(f, e + 1, true))) ++e;
            QPolygonF line;
            for (std::int32_t q = k; q <= e; ++q)
                line << QPointF(f.px(double(q) * spacing_), f.py(double(profile_value(f, q, true))));
            // A lone cell between gaps gives a single point, from which no line can be drawn, so a
            // second point one pixel to the right makes it show.
            if (line.size() == 1) line << line.front() + QPointF(1.0, 0.0);
            p.drawPolyline(line);
            k = e + 1;
        }
    }

    // Axes, tick labels and names; long profiles read better in kilometres.
    void profile_axes(QPainter& p, const ProfilePlot& f, const std::vector<double>& xticks, double xstep,
                      const std::vector<double>& yticks, double ystep) {
        p.setPen(QPen(Qt::black, 1.0));
        p.setBrush(Qt::NoBrush);
        p.drawRect(f.plot);
        // Needs a real cell size. From 20000 m on, both the value and the step are divided by
        // 1000, so that the decimals follow the kilometre step: with steps of 2000 m the labels
        // read 0, 2, 4.
        const bool km = metres_ && f.length >= 20000.0;
        for (double v : xticks) {
            p.drawLine(QPointF(f.px(v), f.plot.bottom()), QPointF(f.px(v), f.plot.bottom() + 5));
            text(p, f.px(v), f.plot.bottom() + 16, km ? number(v / 1000.0, xstep / 1000.0) : number(v, xstep),
                 Qt::AlignHCenter | Qt::AlignVCenter);
        }
        for (double v : yticks) {
            p.drawLine(QPointF(f.plot.left() - 5, f.py(v)), QPointF(f.plot.left(), f.py(v)));
            text(p, f.plot.left() - 8, f.py(v), number(v, ystep), Qt::AlignRight | Qt::AlignVCenter);
        }
        text(p, f.plot.center().x(), f.plot.bottom() + 38,
             QStringLiteral("distance along the %1 (%2)")
                 .arg(f.along_row ? QStringLiteral("row") : QStringLiteral("column"), km ? QStringLiteral("km")
                                                                                      : metres_
                                                                                          ? QStringLiteral("m")
                                                                                          : QStringLiteral("cells")),
             Qt::AlignHCenter | Qt::AlignVCenter);
        p.save();
        p.translate(f.plot.left() - 70, f.plot.center().y());
        p.rotate(-90.0);
        text(p, 0, 0, QStringLiteral("height (m)"), Qt::AlignHCenter | Qt::AlignVCenter);
        p.restore();
    }

    // Stands on the same line as the profile's title, in the last 330 pixels of the plot's width,
    // so a longer title would run into it. The colours repeat those in terrain_and_surface and
    // must change together with them.
    void legend(QPainter& p, const QRectF& plot) {
        const double x = plot.right() - 330, y = plot.top() - 18;
        p.setPen(QPen(QColor(110, 80, 50), 1.0));
        p.setBrush(QColor(196, 170, 128));
        p.drawRect(QRectF(x, y - 7, 22, 14));
        p.setPen(Qt::black);
        text(p, x + 28, y, QStringLiteral("terrain"));
        p.setPen(QPen(QColor(20, 60, 200), 2.0));
        p.drawLine(QPointF(x + 100, y), QPointF(x + 122, y));
        p.setPen(Qt::black);
        text(p, x + 128, y, QStringLiteral("surface"));
        p.setBrush(Qt::NoBrush);
        no_data_key(p, x + 210, y);
    }

    // Members are initialised in the order declared here, and each of the first ones is built from
    // those before it: the grids give the sizes, the sizes the layout, the layout the image.
    // Reordering them would read members not yet set.
    const PreviewRequest& r_;
    const GridArray& terrain_;
    const GridArray& surface_;
    std::int32_t nv_, ne_;
    PreviewLayout layout_;
    QImage image_;
    QFont font_;
    std::int32_t row_ = 0, column_ = 0;
    bool metres_ = true;
    double spacing_ = 1.0;
    // Set once by the constructor. These are the ranges of the whole grid that the colours and
    // bars of both maps use; the profiles find their own.
    Extent heights_, raises_;
};

// "45.0°", as the report gives an azimuth to a tenth of a degree.
std::string azimuth_text(double degrees) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f\u00B0", degrees);
    return text;
}

}  // namespace

// Verdicts other than Over pass on the report's own words, and only Within also names the line
// directions that were checked. Over lists what failed, for example: OVER the limits: drops along
// rows (12); second differences along columns (3).
std::string preview_headline(const SurfaceReport& r) {
    switch (verdict_of(r)) {
        case Verdict::Within:
        case Verdict::NoData:
        case Verdict::NotJudged: {
            std::string words = verdict_words(r);
            if (verdict_of(r) == Verdict::Within && !r.lines.empty()) {
                words += ", lines at";
                for (std::size_t k = 0; k < r.lines.size(); ++k)
                    words += (k ? ", " : " ") + azimuth_text(r.lines[k].line.azimuth_degrees);
                words += " included";
            }
            return words;
        }
        case Verdict::Over:
            break;
    }
    // One list per kind of figure, naming each check over its limit.
    std::string kinds[2];
    // Index 0 collects drops and index 1 second differences. A check within its limit adds
    // nothing, and a failed one is named with its count in brackets when that count is above zero.
    // The calls run rows, columns, then lines, which fixes the order of the names.
    auto add = [&kinds](int kind, bool within, const OverCounts& over, const std::string& check) {
        if (within) return;
        std::string& list = kinds[kind];
        list += (list.empty() ? "" : ", ") + check;
        if (over.over() > 0) list += " (" + std::to_string(over.over()) + ")";
    };
    add(0, r.rows.drop.within, r.rows.drops_over, "rows");
    add(0, r.columns.drop.within, r.columns.drops_over, "columns");
    add(1, r.rows.second_difference.within, r.rows.second_differences_over, "rows");
    add(1, r.columns.second_difference.within, r.columns.second_differences_over, "columns");
    for (const LineFigures& l : r.lines) {
        const std::string at = "lines at " + azimuth_text(l.line.azimuth_degrees);
        add(0, l.drop.within, l.drops_over, at);
        add(1, l.second_difference.within, l.second_differences_over, at);
    }
    // The two lists are joined with a semicolon and a space, the mark at which draw_title breaks a
    // long verdict in two. The list names are joined with commas, so the first such mark is the
    // right one.
    std::string words = "OVER the limits: ";
    if (!kinds[0].empty()) words += "drops along " + kinds[0];
    if (!kinds[1].empty())
        words += (kinds[0].empty() ? "" : "; ") + std::string("second differences along ") + kinds[1];
    return words;
}

// Depends on the grid's size alone, so calling it again with the same counts gives the same
// rectangles the picture was drawn with. A grid without cells gives maps of zero size.
PreviewLayout preview_layout(std::int32_t nv, std::int32_t ne) {
    PreviewLayout l;
    l.width = kWidth;
    l.height = kHeight;
    l.relief = fit(kReliefBox, nv, ne);
    l.raise = fit(kRaiseBox, nv, ne);
    // Undoes the centring for this map, so that a narrow grid keeps its left edge at 850. Its
    // colour bar is placed from the map's real width: a square grid is 540 wide and has its bar at
    // 1414.
    l.raise.x = kRaiseBox.x;
    // The bars are as high as their maps but at least one pixel, even when the map is empty.
    l.colour_bar = {l.raise.x + l.raise.width + 24, kMapTop, 22, std::max(1, l.raise.height)};
    l.height_bar = {l.relief.x + l.relief.width + 14, kMapTop, 14, std::max(1, l.relief.height)};
    l.row_plot = kRowPlot;
    l.column_plot = kColumnPlot;
    return l;
}

bool preview_cell_at(const PixelRect& map, std::int32_t nv, std::int32_t ne, int x, int y, std::int32_t& vector,
                     std::int32_t& element) {
    const int dx = x - map.x, dy = y - map.y;
    // The right and bottom edges are exclusive. On false, `vector` and `element` are left as they
    // were, so a caller must not read them.
    if (dx < 0 || dy < 0 || dx >= map.width || dy >= map.height || nv <= 0 || ne <= 0) return false;
    // Pixel centres, in integers: no rounding can send two maps apart.
    const int from_bottom = map.height - 1 - dy;
    // The pixel's centre lies at (2 * dx + 1) / (2 * width) of the map. With 2000 elements over
    // 680 pixels, the first pixel gives element 1 and the last 1998. The numerator stays below
    // twice the width times `ne`, so the index stays below `ne`, and the product is taken in 64
    // bits so that a large grid does not overflow it.
    element = std::int32_t((std::int64_t(2 * dx + 1) * ne) / (2 * std::int64_t(map.width)));
    // Rows are counted from the bottom of the map, because the first vector is drawn there while
    // pixel rows count downwards.
    vector = std::int32_t((std::int64_t(2 * from_bottom + 1) * nv) / (2 * std::int64_t(map.height)));
    return true;
}

// Returns the bytes of the PNG, or an empty vector with `error` set.
std::vector<unsigned char> render_preview_png(const PreviewRequest& request, std::string& error) {
    // These tests come first because Picture dereferences both grids and reads the surface at the
    // terrain's indices.
    if (!request.terrain || !request.surface || request.terrain->nv() != request.surface->nv() ||
        request.terrain->ne() != request.surface->ne()) {
        error = "terrain and surface differ in size";
        return {};
    }
    if (request.terrain->nv() <= 0 || request.terrain->ne() <= 0) {
        error = "the grid has no cells";
        return {};
    }
    // Must come before the Picture is built, as its fonts and text need a GUI application. On
    // failure this call has already filled in `error`.
    if (!ensure_offscreen_application(error)) return {};
    Picture picture(request);
    const QImage image = picture.draw();
    if (image.isNull()) {
        error = "not enough memory for the picture";
        return {};
    }
    QByteArray bytes;
    // The buffer writes into `bytes`, which is declared first so that it outlives the buffer.
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    // Light compression: the picture is mostly flat colour, and the time
    // counts on top of the run.
    if (!image.save(&buffer, "PNG", 80)) {
        error = "the picture could not be encoded as PNG";
        return {};
    }
    return std::vector<unsigned char>(bytes.begin(), bytes.end());
}

}  // namespace vellara
