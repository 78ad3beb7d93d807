# Entry points; the work is done by the scripts they call.
.PHONY: setup build test bench demo clean

setup:
	@scripts/setup

build: setup
	@scripts/build release

test: setup
	@scripts/test

bench: setup
	@scripts/bench

demo: setup
	@scripts/demo

clean:
	rm -rf build
