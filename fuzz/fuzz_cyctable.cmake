cv_fuzz_target(fuzz_cyctable cvdb cvos)
