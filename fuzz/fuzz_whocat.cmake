cv_fuzz_target(fuzz_whocat cvdb cvos)
