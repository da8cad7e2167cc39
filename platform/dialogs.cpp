#include "platform/dialogs.hpp"

#include <QAbstractButton>
#include <QCloseEvent>
#include <QDialog>
#include <QFontMetrics>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QWindow>

#include <algorithm>
#include <cstring>

#include "platform/windowed_host.hpp"

namespace vellara {

DialogControl* DIALOG::find(int control_id) {
    for (auto& c : controls)
        if (c.id == control_id) return &c;
    return nullptr;
}

const DialogControl* DIALOG::find(int control_id) const {
    for (const auto& c : controls)
        if (c.id == control_id) return &c;
    return nullptr;
}

namespace platform {

namespace {

constexpr const char* kControlId = "controlId";

// A template's window. Escape and the close box become the Cancel id of a
// modal dialog; a modeless window ignores both and goes only when the
// program destroys it.
class TemplateDialog final : public QDialog {
public:
    explicit TemplateDialog(QWidget* owner) : QDialog(owner) {}
    std::weak_ptr<LiveDialog> live;

    void reject() override {
        if (auto l = live.lock(); l && l->modal) l->push(IDCANCEL);
    }
    void accept() override {}

protected:
    void closeEvent(QCloseEvent* event) override {
        event->ignore();
        reject();
    }
};

// Rounds a x b / c to the nearest whole number, halves away from zero.
int mul_div(int a, int b, int c) {
    const long long p = static_cast<long long>(a) * b;
    const long long q = p >= 0 ? (2 * p + c) / (2 * c) : -((-2 * p + c) / (2 * c));
    return static_cast<int>(q);
}

ControlKind kind_of(QWidget* w) {
    if (qobject_cast<QPushButton*>(w)) return ControlKind::PushButton;
    if (qobject_cast<QLineEdit*>(w)) return ControlKind::Edit;
    if (qobject_cast<QLabel*>(w)) return ControlKind::StaticText;
    if (qobject_cast<QProgressBar*>(w)) return ControlKind::ProgressBar;
    return ControlKind::Other;
}

QList<QWidget*> template_controls(QDialog* dialog) {
    QList<QWidget*> out;
    for (QWidget* w : dialog->findChildren<QWidget*>())
        if (w->property(kControlId).isValid()) out.push_back(w);
    return out;
}

// Converts the template's dialog units to pixels of the dialog's font, then
// lets a static text that would be clipped grow to the right, as far as the
// next control on its line or the window's edge.
void lay_out(QDialog* dialog) {
    const BaseUnits base = base_units(dialog->font());
    const QSize units = dialog->property("dialogSize").toSize();
    const QSize client(dialog_units_to_x(units.width(), base), dialog_units_to_y(units.height(), base));
    const auto controls = template_controls(dialog);
    for (QWidget* w : controls) {
        const QRect r = w->property("dialogRect").toRect();
        w->setGeometry(dialog_units_to_x(r.x(), base), dialog_units_to_y(r.y(), base),
                       dialog_units_to_x(r.width(), base), dialog_units_to_y(r.height(), base));
    }
    for (QWidget* w : controls) {
        auto* label = qobject_cast<QLabel*>(w);
        if (!label) continue;
        const int needed = label->sizeHint().width();
        QRect g = label->geometry();
        if (needed <= g.width()) continue;
        int limit = client.width();
        for (QWidget* other : controls) {
            const QRect o = other->geometry();
            if (other != w && o.left() >= g.right() && o.top() < g.bottom() && o.bottom() > g.top())
                limit = std::min(limit, o.left());
        }
        g.setWidth(std::max(g.width(), std::min(needed, limit - g.left())));
        label->setGeometry(g);
    }
    dialog->setFixedSize(client);
}

void apply_flags(QDialog* dialog) {
    Qt::WindowFlags flags = Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint;
    if (dialog->property("systemMenu").toBool()) flags |= Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint;
    dialog->setWindowFlags(flags);
}

void apply_value(QWidget* w, const DialogControl& c) {
    const QString text = QString::fromUtf8(c.text.data(), qsizetype(c.text.size()));
    if (auto* edit = qobject_cast<QLineEdit*>(w)) {
        edit->setText(text);
        edit->setCursorPosition(0);
    } else if (auto* button = qobject_cast<QAbstractButton*>(w)) {
        button->setText(text);
    } else if (auto* label = qobject_cast<QLabel*>(w)) {
        label->setText(text);
    } else if (auto* bar = qobject_cast<QProgressBar*>(w)) {
        bar->setRange(c.range_min, std::max(c.range_min, c.range_max));
        bar->setValue(c.position);
    }
}

QDialog* instantiate(int template_id, QWidget* owner) {
    const auto setup = template_table().find(template_id);
    if (!setup) return nullptr;
    auto* dialog = new TemplateDialog(owner);
    (*setup)(dialog);
    dialog->setProperty("templateId", template_id);
    apply_flags(dialog);
    lay_out(dialog);
    return dialog;
}

std::vector<DialogControl> enumerate(int template_id) {
    std::vector<DialogControl> out;
    QDialog* dialog = instantiate(template_id, nullptr);
    if (!dialog) return out;
    for (QWidget* w : template_controls(dialog)) {
        DialogControl c;
        c.id = w->property(kControlId).toInt();
        c.kind = kind_of(w);
        QString text;
        if (auto* edit = qobject_cast<QLineEdit*>(w))
            text = edit->text();
        else if (auto* button = qobject_cast<QAbstractButton*>(w))
            text = button->text();
        else if (auto* label = qobject_cast<QLabel*>(w))
            text = label->text();
        else if (auto* bar = qobject_cast<QProgressBar*>(w)) {
            c.range_min = bar->minimum();
            c.range_max = bar->maximum();
            c.position = bar->value();
        }
        c.text = text.toStdString();
        out.push_back(std::move(c));
    }
    delete dialog;
    return out;
}

// Destroys a record's window, if it has one, waiting for it to go.
void destroy_window(DIALOG& dlg) {
    if (!dlg.live) return;
    auto live = std::move(dlg.live);
    live->close();
    gui_call([live] { delete live->widget.data(); });
}

// Leaves nothing behind when a modal run unwinds (the host closing, a
// run-time error in a callback): the window is deleted without waiting.
struct ModalGuard {
    DIALOG& dlg;
    std::shared_ptr<LiveDialog> live;
    ~ModalGuard() {
        if (dlg.live == live) dlg.live.reset();
        live->close();
        if (auto* host = WindowedHost::current()) host->post([l = live] { delete l->widget.data(); });
    }
};

// Keeps a dialog at the template's position, (0, 0) of its owner's client
// area, until the user first presses a key or a mouse button in it. A window
// manager may place (or map) the owner only after the dialog has been shown,
// and the owner's position known then is only a guess; so every move of the
// owner until then takes the dialog along. The dialog is placed once more
// when it first shows on the screen: only then are the window manager's
// frame margins around it known, which turn the position of its outer
// corner into the one of its client area.
class OwnerAnchor final : public QObject {
public:
    OwnerAnchor(QDialog* dialog, QWidget* owner) : QObject(dialog), dialog_(dialog), owner_(owner) {
        owner->installEventFilter(this);
        place();
    }
    ~OwnerAnchor() override { release(); }
    OwnerAnchor(const OwnerAnchor&) = delete;
    OwnerAnchor& operator=(const OwnerAnchor&) = delete;

    // Once the dialog has its window: input to any of its controls passes
    // through that window first.
    void watch_window() {
        window_ = dialog_->windowHandle();
        if (window_) window_->installEventFilter(this);
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (watched == owner_) {
            if (event->type() == QEvent::Move || event->type() == QEvent::Show) place();
        } else if (watched == window_) {
            if (event->type() == QEvent::Expose && !exposed_ && window_->isExposed()) {
                exposed_ = true;
                place();
            } else if (event->type() == QEvent::MouseButtonPress || event->type() == QEvent::KeyPress) {
                // The user has the dialog now; it stays where it is.
                release();
            }
        }
        return false;
    }

private:
    void place() {
        if (owner_) dialog_->move(owner_->mapToGlobal(QPoint(0, 0)));
    }
    void release() {
        if (owner_) owner_->removeEventFilter(this);
        if (window_) window_->removeEventFilter(this);
        owner_ = nullptr;
        window_ = nullptr;
    }

    QDialog* dialog_;
    QPointer<QWidget> owner_;
    QPointer<QWindow> window_;
    bool exposed_ = false;
};

void show_window(DIALOG& dlg, const std::shared_ptr<LiveDialog>& live) {
    WindowedHost* host = WindowedHost::current();
    if (!host) throw host::HostClosed();
    host->track(live);
    const DIALOG& record = dlg;
    gui_call([&record, live, host] {
        QDialog* dialog = create_dialog(record.template_id, record, host->frame());
        static_cast<TemplateDialog*>(dialog)->live = live;
        for (QWidget* w : template_controls(dialog)) {
            if (auto* button = qobject_cast<QPushButton*>(w)) {
                const int id = w->property(kControlId).toInt();
                QObject::connect(button, &QPushButton::clicked, dialog, [live, id] { live->push(id); });
            }
        }
        OwnerAnchor* anchor = nullptr;
        if (live->modal) {
            dialog->setWindowModality(Qt::ApplicationModal);
            if (!dialog->property("centred").toBool()) anchor = new OwnerAnchor(dialog, host->frame());
        }
        live->widget = dialog;
        dialog->show();
        if (anchor) anchor->watch_window();
        host->announce(dialog);
    });
}

}  // namespace

BaseUnits base_units(const QFont& font) {
    const QFontMetrics metrics(font);
    const int width = metrics.horizontalAdvance(QStringLiteral("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"));
    return {(width / 26 + 1) / 2, metrics.height()};
}

int dialog_units_to_x(int units, BaseUnits base) { return mul_div(units, base.x, 4); }
int dialog_units_to_y(int units, BaseUnits base) { return mul_div(units, base.y, 8); }

QDialog* create_dialog(int template_id, const DIALOG& dlg, QWidget* owner) {
    QDialog* dialog = instantiate(template_id, owner);
    if (!dialog) return nullptr;
    // By position: static texts all carry the same id.
    const auto controls = template_controls(dialog);
    for (qsizetype i = 0; i < controls.size(); ++i) {
        const std::size_t k = static_cast<std::size_t>(i);
        if (k < dlg.controls.size() && dlg.controls[k].id == controls[i]->property(kControlId).toInt())
            apply_value(controls[i], dlg.controls[k]);
    }
    return dialog;
}

QWidget* control(QDialog* dialog, int control_id) {
    for (QWidget* w : template_controls(dialog))
        if (w->property(kControlId).toInt() == control_id) return w;
    return nullptr;
}

}  // namespace platform

using platform::gui_call;

bool DLGLOAD(int template_id, DIALOG& dlg) {
    platform::destroy_window(dlg);
    dlg.template_id = template_id;
    dlg.loaded = false;
    dlg.controls.clear();
    if (!platform::template_table().find(template_id)) return false;
    dlg.controls = gui_call([template_id] { return platform::enumerate(template_id); });
    dlg.loaded = true;
    return true;
}

void DLGPUTTEXT(DIALOG& dlg, int control_id, const char* text, std::size_t length) {
    DialogControl* c = dlg.find(control_id);
    if (!c) return;
    const std::size_t n = text ? static_cast<std::size_t>(std::find(text, text + length, '\0') - text) : 0;
    c->text.assign(text ? text : "", n);
    if (auto live = dlg.live) {
        gui_call([live, control_id, value = *c] {
            if (live->widget)
                if (QWidget* w = platform::control(live->widget, control_id)) platform::apply_value(w, value);
        });
    }
}

void DLGPUTTEXT(DIALOG& dlg, int control_id, std::string_view text) {
    DLGPUTTEXT(dlg, control_id, text.data(), text.size());
}

void DLGPUTINT(DIALOG& dlg, int control_id, std::int32_t value, int index) {
    DialogControl* c = dlg.find(control_id);
    if (!c) return;
    switch (index) {
        case DLG_RANGEMIN:
            c->range_min = value;
            break;
        case DLG_RANGEMAX:
            c->range_max = value;
            break;
        case DLG_POSITION:
            c->position = std::clamp(value, c->range_min, std::max(c->range_min, c->range_max));
            break;
        default:
            return;
    }
    if (auto live = dlg.live) {
        gui_call([live, control_id, state = *c] {
            if (live->widget)
                if (QWidget* w = platform::control(live->widget, control_id)) platform::apply_value(w, state);
        });
    }
}

void DLGBIND(DIALOG& dlg, int control_id, DialogCallback callback) {
    if (DialogControl* c = dlg.find(control_id)) c->callback = callback;
}

int DLGMODAL(DIALOG& dlg) {
    if (!dlg.loaded) return -1;
    platform::destroy_window(dlg);
    auto live = std::make_shared<platform::LiveDialog>();
    live->modal = true;
    live->template_id = dlg.template_id;
    dlg.live = live;
    platform::ModalGuard guard{dlg, live};
    platform::show_window(dlg, live);
    while (!live->exit_requested) {
        const std::optional<int> id = live->wait();
        if (!id) throw host::HostClosed();
        live->exit_id = *id;
        const DialogControl* c = dlg.find(*id);
        if (c && c->callback)
            c->callback(dlg, *id, DLG_CLICKED);
        else if (*id == IDOK || *id == IDCANCEL)
            DLGEXIT(dlg);
    }
    return live->exit_id;
}

void DLGREADTEXT(const DIALOG& dlg, int control_id, char* text, std::size_t length) {
    std::string value;
    if (const DialogControl* c = dlg.find(control_id)) value = c->text;
    if (auto live = dlg.live; live && live->modal) {
        // The user may have typed since the values were last taken back.
        value = gui_call([live, control_id, value] {
            if (live->widget)
                if (auto* edit = qobject_cast<QLineEdit*>(platform::control(live->widget, control_id)))
                    return edit->text().toStdString();
            return value;
        });
    }
    // A fixed-length field, padded with blanks as the dialog procedures
    // define it: there is no NUL to end it, by design.
    const std::size_t n = std::min(value.size(), length);
    std::memcpy(text, value.data(), n);  // NOLINT(bugprone-not-null-terminated-result)
    std::memset(text + n, ' ', length - n);
}

void DLGMODELESS(DIALOG& dlg) {
    if (!dlg.loaded) return;
    platform::destroy_window(dlg);
    auto live = std::make_shared<platform::LiveDialog>();
    live->template_id = dlg.template_id;
    platform::show_window(dlg, live);
    dlg.live = live;
}

void DLGEXIT(DIALOG& dlg) {
    auto live = dlg.live;
    if (!live) return;
    if (live->modal) {
        auto texts = gui_call([live] {
            std::vector<std::pair<int, std::string>> out;
            if (live->widget)
                for (QWidget* w : platform::template_controls(live->widget))
                    if (auto* edit = qobject_cast<QLineEdit*>(w))
                        out.emplace_back(w->property(platform::kControlId).toInt(), edit->text().toStdString());
            return out;
        });
        for (auto& [id, text] : texts)
            if (DialogControl* c = dlg.find(id)) c->text = std::move(text);
        live->exit_requested = true;
    }
    platform::destroy_window(dlg);
}

}  // namespace vellara
