cv_fuzz_target(fuzz_varlen cvdb cvos)
