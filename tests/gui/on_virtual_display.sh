#!/bin/sh
# Runs a test program on a virtual X display of its own (Xvfb on a free
# display number, gone when the program ends). The server does not reset
# when its last client leaves (-noreset): it would refuse connections for a
# moment, between two tests of one program. Listing the program's tests
# needs no display.
set -eu
case " $* " in
  *" --gtest_list_tests "*) exec "$@" ;;
esac
exec xvfb-run -a -s "-screen 0 1280x960x24 -dpi 96 -nolisten tcp -noreset" "$@"
