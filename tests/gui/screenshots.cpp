// Takes screenshots of the windowed program's windows on a real display
// (scripts/screenshots.sh runs it under Xvfb with a window manager): the
// parameter dialog, the open dialog, both progress windows with their bars
// under way, the surface check (both its pages), the end-of-run prompt and the whole screen at
// the end. It drives one whole run over a synthetic grid that it writes into
// the output folder; its cells of 5 m make the default valley width wider
// than the grid, so the surface check shows a warning too.

#include <QAbstractItemView>
#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFileDialog>
#include <QLineEdit>
#include <QMessageBox>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QTabWidget>
#include <QTimer>
#include <QWindow>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <utility>
#include <vector>

#include "grid/grid_header.hpp"
#include "platform/windowed_host.hpp"
#include "support/grid_files.hpp"
#include "support/terrain.hpp"
#include "ui/templates.hpp"
#include "windowed/windowed_program.hpp"

namespace {

using vellara::platform::WindowedHost;

// Set once in main, before the host starts, and made absolute there; the grabs and the names typed
// into the file dialogs are built on it.
std::filesystem::path out_dir;
// Counts what went wrong without stopping the run, so one picture that cannot be written does not
// cost the others. Any count above 0 turns the exit status into 1.
int failures = 0;

// Lets the window manager map and decorate the window and Qt paint it.
void settle(QWidget* window, int ms) {
    // Two conditions must hold: at least `ms` have passed, and the window is exposed and framed.
    // With 400 ms, a framed window is taken after about 400 ms, while one that never gets a frame
    // is taken after about 2500 ms.
    QElapsedTimer timer;
    timer.start();
    auto ready = [window] {
        // Exposed, and framed by the window manager (a window it leaves
        // undecorated is taken after the wait).
        return window->windowHandle() && window->windowHandle()->isExposed() &&
               window->frameGeometry().size() != window->size();
    };
    while (timer.elapsed() < ms || !ready()) {
        if (timer.elapsed() > 2500) break;
        // A nested loop keeps events flowing while waiting. Other handlers can therefore run
        // inside settle(), and so inside every grab(), which the callers must allow for.
        QEventLoop loop;
        QTimer::singleShot(10, &loop, &QEventLoop::quit);
        loop.exec();
    }
}

void grab(QWidget* window, const char* name) {
    settle(window, 400);
    const QRect frame = window->frameGeometry();
    // Copies the area from the screen rather than rendering the widget, so that the window
    // manager's frame is in the picture. Whatever lies on top of the window is in it too.
    const QPixmap shot = window->screen()->grabWindow(0, frame.x(), frame.y(), frame.width(), frame.height());
    const std::string path = (out_dir / name).string();
    // With no format given, Qt picks it from the file name's extension, so `name` has to end in
    // one such as .png.
    if (!shot.save(QString::fromStdString(path))) {
        std::fprintf(stderr, "screenshots: cannot write %s\n", path.c_str());
        ++failures;
        return;
    }
    std::printf("%s  %dx%d (client %dx%d) \"%s\"\n", path.c_str(), frame.width(), frame.height(), window->width(),
                window->height(), window->windowTitle().toLocal8Bit().constData());
}

void grab_screen(const char* name) {
    QScreen* screen = QGuiApplication::primaryScreen();
    const std::string path = (out_dir / name).string();
    if (!screen->grabWindow(0).save(QString::fromStdString(path))) {
        std::fprintf(stderr, "screenshots: cannot write %s\n", path.c_str());
        ++failures;
        return;
    }
    std::printf("%s  the whole screen\n", path.c_str());
}

// With 5 m cells, 400 by 380 values cover about 2000 m by 1900 m. A valley width of 2000 m is 400
// cells, which is what brings up the warning.
void write_grid(const std::filesystem::path& path, std::int32_t nv, std::int32_t ne) {
    vellara::testing::HeaderFields fields;
    fields.NE = ne;
    fields.NV = nv;
    fields.DE = 5.0;
    vellara::testing::write_grid_file(path, fields, vellara::testing::synthetic_terrain(nv, ne, 11));
}

void type_name(QFileDialog* dialog, const QString& name) {
    // A row still selected in one of the file views could compete with the typed name, so the
    // selection goes first and the text is set after it.
    for (auto* view : dialog->findChildren<QAbstractItemView*>()) view->clearSelection();
    // This is the object name inside Qt's own file dialog; a native dialog has no such child.
    dialog->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"))->setText(name);
    // Queued, so the dialog is accepted after the caller's windowShown handler has returned. The
    // cast is needed because accept() is protected in QFileDialog but public in QDialog; being
    // virtual, the file dialog's version still runs.
    QMetaObject::invokeMethod(
        dialog, [dialog] { static_cast<QDialog*>(dialog)->accept(); }, Qt::QueuedConnection);
}

}  // namespace

int main(int argc, char** argv) {
    // The three numbers come together or not at all: a folder alone, a folder and a grid, or a
    // folder, a grid and all three values.
    if (argc != 2 && argc != 3 && argc != 6) {
        std::fprintf(stderr, "usage: vellara_screenshots OUTPUT_FOLDER [GRID [SLOPE RATE WIDTH]]\n");
        return 2;
    }
    // Absolute, because names under it are typed into file dialogs, which have a current folder of
    // their own.
    out_dir = std::filesystem::absolute(argv[1]);
    std::filesystem::create_directories(out_dir);
    // A given grid is copied to this same name, so the run below is driven identically in both
    // cases and does not work on the caller's file.
    const std::filesystem::path input = out_dir / "terrain.grd";
    if (argc >= 3)
        std::filesystem::copy_file(argv[2], input, std::filesystem::copy_options::overwrite_existing);
    else
        write_grid(input, 400, 380);
    // The texts typed into the three fields; the defaults stay without them.
    const std::vector<std::pair<int, QString>> fields =
        argc == 6 ? std::vector<std::pair<int, QString>>{{vellara::ui::kSlopeEdit, QString::fromLocal8Bit(argv[3])},
                                                         {vellara::ui::kRateEdit, QString::fromLocal8Bit(argv[4])},
                                                         {vellara::ui::kWidthEdit, QString::fromLocal8Bit(argv[5])}}
                  : std::vector<std::pair<int, QString>>{};

    // Created after the arguments have been read, since QApplication removes the options it
    // recognises from argc and argv.
    QApplication app(argc, argv);
    // Dialogs come and go during the run, and closing one must not end the event loop; the frame
    // window's closing does that instead.
    app.setQuitOnLastWindowClosed(false);
    vellara::ui::register_templates();
    WindowedHost host(QStringLiteral("vellara"));
    QObject::connect(&host, &WindowedHost::frameClosed, &app, &QCoreApplication::quit, Qt::QueuedConnection);

    int file_dialogs = 0;
    int surface_checks = 0;
    QPointer<QWidget> surface_check;
    // Template ids of the progress windows already taken, so each gives one picture.
    std::set<int> bars_taken;
    // Filled when the parameter dialog is shown. The file dialogs open from its buttons, so it is
    // set before their branch uses it.
    QDialog* parameters_dialog = nullptr;
    // Each window the host announces triggers the step that brings up the next: the parameter
    // dialog, the input file dialog, the output file dialog, OK, the progress windows, the surface
    // check, and the prompt whose Yes lets main go on.
    QObject::connect(&host, &WindowedHost::windowShown, &host, [&](QWidget* window) {
        // Windows not built from a template lack the property. They get id 0 and are told apart by
        // their class or object name further down.
        const int id = window->property("templateId").isValid() ? window->property("templateId").toInt() : 0;
        if (id == vellara::ui::kParameterTemplate) {
            parameters_dialog = qobject_cast<QDialog*>(window);
            grab(window, "parameter_dialog.png");
            QMetaObject::invokeMethod(
                window,
                [window] {
                    qobject_cast<QPushButton*>(vellara::platform::control(qobject_cast<QDialog*>(window), 1002))
                        ->click();
                },
                Qt::QueuedConnection);
        } else if (id == vellara::ui::kSmoothingTemplate || id == vellara::ui::kValleyTemplate) {
            auto* bar = window->findChild<QProgressBar*>();
            QObject::connect(bar, &QProgressBar::valueChanged, window, [&bars_taken, window, id](int value) {
                // Takes the first position of 40 or more: a bar going 37, 43, 50 is taken at 43.
                if (value < 40 || bars_taken.count(id)) return;
                // Marked before the grab, not after: grab() runs the event loop, where further bar
                // positions arrive and would start the same picture again.
                bars_taken.insert(id);
                grab(window, id == vellara::ui::kSmoothingTemplate ? "smoothing_progress.png" : "valley_progress.png");
            });
        } else if (auto* files = qobject_cast<QFileDialog*>(window)) {
            ++file_dialogs;
            if (file_dialogs == 1) grab(window, "open_dialog.png");
            // Typed without an extension; the dialog's default suffix completes it to terrain.grd
            // or smoothed.grd.
            const QString name =
                QString::fromStdString((out_dir / (file_dialogs == 1 ? "terrain" : "smoothed")).string());
            type_name(files, name);
            // The pause lets the file dialog close and its path reach the parameter dialog before
            // the next button is pressed.
            if (file_dialogs == 1)
                QTimer::singleShot(300, parameters_dialog, [&] {
                    qobject_cast<QPushButton*>(vellara::platform::control(parameters_dialog, 1003))->click();
                });
            else
                QTimer::singleShot(300, parameters_dialog, [&] {
                    for (const auto& [field, text] : fields)
                        qobject_cast<QLineEdit*>(vellara::platform::control(parameters_dialog, field))->setText(text);
                    // Taken before OK is pressed, while both paths and any typed numbers are in
                    // view.
                    grab(parameters_dialog, "parameter_dialog_filled.png");
                    qobject_cast<QPushButton*>(vellara::platform::control(parameters_dialog, 1))->click();
                });
        } else if (window->objectName() == QLatin1String("surfaceCheck")) {
            // Taken once the end-of-run prompt is up, which comes next: the
            // prompt's Yes ends the program.
            surface_check = window;
        } else if (auto* box = qobject_cast<QMessageBox*>(window)) {
            const bool prompt = box->objectName() == QLatin1String("endOfRunPrompt");
            grab(window, prompt ? "end_of_run_prompt.png" : "confirm_overwrite.png");
            if (prompt) {
                grab(host.frame(), "frame_window.png");
                grab_screen("screen_at_the_end.png");
                // Null when no surface check came or it is already gone. The count then stays 0
                // and main reports it.
                if (surface_check) {
                    // Both of its pages; the prompt lies clear of it.
                    grab(surface_check, "surface_check.png");
                    if (auto* views = surface_check->findChild<QTabWidget*>(QStringLiteral("views"))) {
                        views->setCurrentIndex(1);
                        grab(surface_check, "surface_check_report.png");
                    }
                    ++surface_checks;
                }
            }
            QMetaObject::invokeMethod(
                box,
                [box] {
                    // Yes answers both the overwrite question and the end prompt; a box without
                    // Yes is closed with Ok.
                    box->button(QMessageBox::Yes) ? box->button(QMessageBox::Yes)->click()
                                                  : box->button(QMessageBox::Ok)->click();
                },
                Qt::QueuedConnection);
        }
    });
    // Static, so the program needs no capture to reach it and it stays valid however long the
    // program runs.
    static vellara::RUN_PARAMETERS parameters;
    host.start([] { return vellara::windowed_program(parameters); });
    app.exec();
    const int status = host.finish(vellara::platform::kCloseGrace);
    if (surface_checks != 1) {
        std::fprintf(stderr, "screenshots: the surface check was not caught\n");
        ++failures;
    }
    // Both ids are required, so the run needs a valley width above 0: without a valley stage there
    // is no second progress window.
    if (bars_taken.size() != 2) {
        std::fprintf(stderr, "screenshots: the progress windows were not both caught\n");
        ++failures;
    }
    return failures == 0 && status == 0 ? 0 : 1;
}
