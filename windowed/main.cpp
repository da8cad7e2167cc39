// The windowed program: the stored templates, then the host, which runs the
// main program on a thread of its own until the frame window closes.

#include "parameters/run_parameters.hpp"
#include "platform/host.hpp"
#include "ui/templates.hpp"
#include "windowed/windowed_program.hpp"

int main(int argc, char** argv) {
    vellara::ui::register_templates();
    return vellara::host::run(argc, argv, [] {
        static vellara::RUN_PARAMETERS parameters;
        return vellara::windowed_program(parameters);
    });
}
