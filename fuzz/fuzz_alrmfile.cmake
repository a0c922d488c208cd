cv_fuzz_target(fuzz_alrmfile cvdb cvos)
