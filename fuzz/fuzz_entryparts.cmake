cv_fuzz_target(fuzz_entryparts cvdb cvos)
