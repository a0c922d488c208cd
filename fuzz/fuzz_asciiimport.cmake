cv_fuzz_target(fuzz_asciiimport cvdb cvos)
