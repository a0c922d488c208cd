cv_fuzz_target(fuzz_fixedlen cvdb cvos)
