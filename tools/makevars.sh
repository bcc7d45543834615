#!/bin/sh
# Writes src/Makevars with every .cpp file under src/ listed explicitly (R's
# package checks want portable make syntax, without GNU functions such as
# wildcard). Run it again whenever a source file is added or removed; the
# Makefile's install target does.
set -eu
cd "$(dirname "$0")/../src"
objects=$(find . -name '*.cpp' | sed 's|^\./||; s|\.cpp$|.o|' | LC_ALL=C sort)
{
  echo '# Written by tools/makevars.sh from the .cpp files under src/; do not edit.'
  echo 'CXX_STD = CXX17'
  echo 'PKG_CPPFLAGS = -I. -DBOOST_DATE_TIME_NO_LIB -DBOOST_DISABLE_ASSERTS $(NORBIPC_TEST_CPPFLAGS)'
  echo 'PKG_CXXFLAGS = -pthread'
  echo 'PKG_LIBS = -pthread -lrt'
  echo
  printf 'OBJECTS ='
  for o in $objects; do printf ' \\\n  %s' "$o"; done
  echo
} > Makevars.tmp
# Left untouched when nothing changed.
if cmp -s Makevars.tmp Makevars; then rm Makevars.tmp; else mv Makevars.tmp Makevars; fi
