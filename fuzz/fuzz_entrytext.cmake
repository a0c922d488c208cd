cv_fuzz_target(fuzz_entrytext cvdb cvos)
