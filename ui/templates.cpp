/*
 * Links each template number to a function that builds its form on a dialog supplied later.
 */
#include "ui/templates.hpp"

#include <QDialog>

#include "platform/templates.hpp"
#include "ui/progress_control.hpp"
#include "ui_dialog_101.h"
#include "ui_dialog_102.h"
#include "ui_dialog_104.h"

namespace vellara::ui {

namespace {
template <class Form>
platform::TemplateSetup setup_of() {
    return [](QDialog* dialog) {
        // May be a local: setupUi makes the controls children of the dialog, which owns them after
        // the form is gone.
        Form form;
        form.setupUi(dialog);
    };
}
}  // namespace

void register_templates() {
    auto& table = platform::template_table();
    table.add(kParameterTemplate, setup_of<Ui::Dialog101>());
    table.add(kSmoothingTemplate, setup_of<Ui::Dialog102>());
    table.add(kValleyTemplate, setup_of<Ui::Dialog104>());
}

}  // namespace vellara::ui
