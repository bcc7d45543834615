# The two commands of the README:
#   make demo   install what is missing, build the package, run the demonstration
#   make test   install what is missing, build the package, run every test
SHELL := /bin/bash
LIB := $(CURDIR)/.lib
export R_LIBS := $(LIB)$(if $(R_LIBS),:$(R_LIBS))
RSCRIPT := Rscript --no-init-file

.PHONY: deps install docs check demo test sanitize bench bench-quick clean

deps:
	@mkdir -p $(LIB)
	@$(RSCRIPT) tools/deps.R

# The project's own build (for the tests, the demonstration and the
# benchmarks) has the test suite's fault-injection routines; a package
# built from the tarball does not.
export NORBIPC_TEST_CPPFLAGS := -DNORBIPC_TESTING

# Objects are kept between builds; R's build does not track headers, so a
# header newer than the library makes every object be compiled again.
install: deps
	@if [ -f src/norbIPC.so ] && [ -n "$$(find src \( -name '*.h' -o -name '*.inc' \) -newer src/norbIPC.so)" ]; then \
	  rm -f src/*/*.o src/*.o src/*.so; fi
	@R CMD INSTALL --no-multiarch --library=$(LIB) . > $(LIB)/install.log 2>&1 \
	  || { cat $(LIB)/install.log; exit 1; }

# Help pages and NAMESPACE, generated from the roxygen comments in R/.
docs:
	@mkdir -p $(LIB)
	@$(RSCRIPT) tools/deps.R roxygen2
	@$(RSCRIPT) -e 'roxygen2::roxygenise(load_code = "source")'

# The package as CRAN would check it, built from a clean tarball.
check: install
	@$(RSCRIPT) tools/check.R

demo: install
	@$(RSCRIPT) tools/demo.R

test: install
	@$(RSCRIPT) tools/run_tests.R

# The whole suite with the package built with AddressSanitizer and
# UndefinedBehaviorSanitizer (gcc's runtimes; the package is built from a
# copy of the sources in .lib-asan/, so the normal build's objects stay
# clean). R itself runs with the ASan runtime preloaded, and so do the peer
# processes it starts. Every report is written to .lib-asan/reports/ and
# makes the target fail.
ASAN_DIR := $(CURDIR)/.lib-asan
ASAN_RUNTIME = $(shell $(CXX_FOR_ASAN) -print-file-name=libasan.so)
CXX_FOR_ASAN := $(shell R CMD config CXX17 2>/dev/null | cut -d' ' -f1)
sanitize: deps
	@if [ ! -e "$(ASAN_RUNTIME)" ] || [ "$(ASAN_RUNTIME)" = libasan.so ]; then \
	  echo "installing gcc's sanitizer runtimes"; \
	  apt-get install -y libasan8 libubsan1 >/dev/null 2>&1 || apt-get install -y libasan6 libubsan1 >/dev/null; fi
	@rm -rf $(ASAN_DIR)/src $(ASAN_DIR)/reports && mkdir -p $(ASAN_DIR)/lib $(ASAN_DIR)/src $(ASAN_DIR)/reports
	@git ls-files -z --cached --others --exclude-standard | xargs -0 -I{} cp --parents {} $(ASAN_DIR)/src/
	@printf '%s\n' \
	  'CXX17FLAGS = -g -O1 -fno-omit-frame-pointer -fsanitize=address,undefined -fno-sanitize-recover=undefined' \
	  'LDFLAGS = -fsanitize=address,undefined' > $(ASAN_DIR)/Makevars
	@R_MAKEVARS_USER=$(ASAN_DIR)/Makevars R CMD INSTALL --no-multiarch --no-test-load --library=$(ASAN_DIR)/lib \
	  $(ASAN_DIR)/src > $(ASAN_DIR)/install.log 2>&1 || { cat $(ASAN_DIR)/install.log; exit 1; }
	@LD_PRELOAD="$(ASAN_RUNTIME)" \
	  ASAN_OPTIONS="detect_leaks=0:log_path=$(ASAN_DIR)/reports/asan" \
	  UBSAN_OPTIONS="print_stacktrace=1:log_path=$(ASAN_DIR)/reports/ubsan" \
	  R_LIBS="$(ASAN_DIR)/lib:$(R_LIBS)" $(RSCRIPT) tools/run_tests.R; status=$$?; \
	  if [ -n "$$(ls -A $(ASAN_DIR)/reports)" ]; then \
	    echo "sanitizer reports:"; head -n 60 $(ASAN_DIR)/reports/*; exit 1; fi; \
	  echo "0 sanitizer reports"; exit $$status

bench: install
	@$(RSCRIPT) bench/run.R

bench-quick: install
	@$(RSCRIPT) bench/run.R --quick

clean:
	rm -f src/*.o src/*/*.o src/*.so
	rm -rf .lib-asan
