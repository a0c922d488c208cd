cv_fuzz_target(fuzz_rebuildscan cvdb cvos)
