cv_fuzz_target(fuzz_opendb cvdb cvos)
