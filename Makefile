# The two commands of the README:
#   make demo   install what is missing, build the package, run the demonstration
#   make test   install what is missing, build the package, run every test
SHELL := /bin/bash
LIB := $(CURDIR)/.lib
export R_LIBS := $(LIB)$(if $(R_LIBS),:$(R_LIBS))
RSCRIPT := Rscript --no-init-file

.PHONY: deps install docs check demo test bench bench-quick clean

deps:
	@mkdir -p $(LIB)
	@$(RSCRIPT) tools/deps.R

# Objects are kept between builds; R's build does not track headers, so a
# header newer than the library makes every object be compiled again.
install: deps
	@sh tools/makevars.sh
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

bench: install
	@$(RSCRIPT) bench/run.R

bench-quick: install
	@$(RSCRIPT) bench/run.R --quick

clean:
	rm -f src/*.o src/*/*.o src/*.so
