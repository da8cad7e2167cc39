/*
 * Picks one window's close message out of the raw XCB event stream and turns it into a queued call
 * of a callback. The factory looks up the two atoms that identify the message and hands them to a
 * native event filter, which tests each event against them. Filtering lasts as long as the
 * returned object, so the caller has to keep it.
 */
#include "platform/close_requests.hpp"

#include <QtGui/qguiapplication_platform.h>
#include <QAbstractNativeEventFilter>
#include <QByteArray>
#include <QCoreApplication>
#include <QGuiApplication>
#include <QPointer>
#include <QWidget>

#include <xcb/xcb.h>

#include <cstdlib>
#include <cstring>

namespace vellara::platform {

namespace {

xcb_atom_t intern(xcb_connection_t* connection, const char* name) {
    // The 0 lets the server create an atom that does not exist yet, so XCB_ATOM_NONE comes back
    // only when the request fails.
    const auto cookie = xcb_intern_atom(connection, 0, static_cast<std::uint16_t>(std::strlen(name)), name);
    xcb_intern_atom_reply_t* reply = xcb_intern_atom_reply(connection, cookie, nullptr);
    if (!reply) return XCB_ATOM_NONE;
    const xcb_atom_t atom = reply->atom;
    std::free(reply);
    return atom;
}

// A WM_PROTOCOLS client message carrying WM_DELETE_WINDOW, addressed to the
// watched window, is what a window manager sends for its close box (ICCCM).
class X11CloseRequests final : public QAbstractNativeEventFilter, public CloseRequestWatch {
public:
    X11CloseRequests(QWidget* window, xcb_atom_t protocols, xcb_atom_t delete_window, std::function<void()> on_close)
        : window_(window), protocols_(protocols), delete_window_(delete_window), on_close_(std::move(on_close)) {
        QCoreApplication::instance()->installNativeEventFilter(this);
    }
    ~X11CloseRequests() override {
        // The application object may already be gone at shutdown, and then there is nothing to
        // unregister from.
        if (auto* app = QCoreApplication::instance()) app->removeNativeEventFilter(this);
    }

    bool nativeEventFilter(const QByteArray& type, void* message, qintptr*) override {
        if (type != "xcb_generic_event_t" || !window_) return false;
        const auto* event = static_cast<const xcb_generic_event_t*>(message);
        // The top bit marks an event sent by another client: 161 (0x80 + 33) still has to match
        // XCB_CLIENT_MESSAGE, 33.
        if ((event->response_type & 0x7f) != XCB_CLIENT_MESSAGE) return false;
        const auto* client = reinterpret_cast<const xcb_client_message_event_t*>(event);
        if (client->format != 32 || client->type != protocols_ || client->data.data32[0] != delete_window_)
            return false;
        // internalWinId() gives 0 for a window without a native handle, where winId() would create
        // one.
        if (client->window != static_cast<xcb_window_t>(window_->internalWinId())) return false;
        // Queued: closing deletes windows, which is not done in the middle of
        // the connection's event dispatch.
        QMetaObject::invokeMethod(
            window_.data(), [call = on_close_] { call(); }, Qt::QueuedConnection);
        // True ends the event's processing, so Qt does not handle the same request again.
        return true;
    }

private:
    QPointer<QWidget> window_;
    xcb_atom_t protocols_;
    xcb_atom_t delete_window_;
    // Copied into each queued call, which therefore does not need this object to be alive still.
    std::function<void()> on_close_;
};

}  // namespace

std::unique_ptr<CloseRequestWatch> watch_close_requests(QWidget* window, std::function<void()> on_close) {
    auto* app = qobject_cast<QGuiApplication*>(QCoreApplication::instance());
    if (!app) return nullptr;
    auto* x11 = app->nativeInterface<QNativeInterface::QX11Application>();
    if (!x11 || !x11->connection()) return nullptr;
    xcb_connection_t* connection = x11->connection();
    const xcb_atom_t protocols = intern(connection, "WM_PROTOCOLS");
    const xcb_atom_t delete_window = intern(connection, "WM_DELETE_WINDOW");
    if (protocols == XCB_ATOM_NONE || delete_window == XCB_ATOM_NONE) return nullptr;
    return std::make_unique<X11CloseRequests>(window, protocols, delete_window, std::move(on_close));
}

}  // namespace vellara::platform
