cv_fuzz_target(fuzz_wordindex cvdb cvos)
