cv_fuzz_target(fuzz_index cvdb cvos)
