cv_fuzz_target(fuzz_coder cvdb cvos)
