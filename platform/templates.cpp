/*
 * Keeps dialog setup functions in a list with one entry per id, behind a mutex that each method
 * holds while it touches the list.
 */
#include "platform/templates.hpp"

namespace vellara::platform {

void TemplateTable::add(int id, TemplateSetup setup) {
    std::lock_guard lock(mutex_);
    for (auto& [key, value] : entries_) {
        if (key == id) {
            value = std::move(setup);
            return;
        }
    }
    entries_.emplace_back(id, std::move(setup));
}

void TemplateTable::remove(int id) {
    std::lock_guard lock(mutex_);
    std::erase_if(entries_, [id](const auto& entry) { return entry.first == id; });
}

void TemplateTable::clear() {
    std::lock_guard lock(mutex_);
    entries_.clear();
}

// Hands back a copy, so the caller runs the setup without the lock and a later add() or remove()
// does not affect it.
std::optional<TemplateSetup> TemplateTable::find(int id) const {
    std::lock_guard lock(mutex_);
    for (const auto& [key, value] : entries_)
        if (key == id) return value;
    return std::nullopt;
}

TemplateTable& template_table() {
    static TemplateTable table;
    return table;
}

}  // namespace vellara::platform
