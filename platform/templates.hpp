#pragma once
// The dialog templates stored with the program: each one fills a fresh dialog
// window with the widgets of a compiled Designer form. Control ids are the
// dynamic property "controlId"; positions and sizes in dialog units are the
// properties "dialogRect" (controls) and "dialogSize" (the form).

#include <functional>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

class QDialog;

namespace vellara::platform {

using TemplateSetup = std::function<void(QDialog*)>;

class TemplateTable {
public:
    void add(int id, TemplateSetup setup);
    void remove(int id);
    void clear();
    std::optional<TemplateSetup> find(int id) const;

private:
    mutable std::mutex mutex_;
    std::vector<std::pair<int, TemplateSetup>> entries_;
};

// The templates stored with the program.
TemplateTable& template_table();

}  // namespace vellara::platform
