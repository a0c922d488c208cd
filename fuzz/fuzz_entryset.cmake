cv_fuzz_target(fuzz_entryset cvdb cvos)
